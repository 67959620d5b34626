// Credentials through the real Secret Service: a private session bus with a GNOME keyring that is
// unlocked, locked, or not there at all.
#include <sys/stat.h>

#include "ui/testing/gui_testing.h"

namespace vantorell_ui::gui_testing {
namespace {

using vantorell_testing::read_file;
using vantorell_testing::TempDir;
using vantorell_testing::write_file;

constexpr const char* OLDER_WITH_TOKEN = R"({
  "device_id": "pulse:mixer",
  "pair": 1,
  "sample_rate": 48000,
  "output_dir": "/rec",
  "library_dir": "",
  "level_and_match": true,
  "audd_token": "tok-123",
  "mixcloud_client_secret": "shh"
})";

constexpr const char* KEPT_IN_FILE =
    "The keychain is not available: your tokens are kept in the preference file, readable only by you.";

class Keychain : public ::testing::Test {
protected:
    void SetUp() override {
        VANTORELL_REQUIRE_X(x_);
        fs::create_directories(home() / ".dunrif");
        write_file(home() / ".dunrif" / "ui.json", OLDER_WITH_TOKEN);
    }
    fs::path home() const { return dir_.path() / "home"; }
    fs::path file() const { return home() / ".vantorell" / "ui.json"; }
    fs::path older() const { return home() / ".dunrif" / "ui.json"; }

    TempDir dir_;
    Xvfb x_{dir_.path()};
};

TEST_F(Keychain, AnUnlockedKeyringTakesTheCredentialsOutOfBothFiles) {
    SessionBus bus(dir_.path(), home(), SessionBus::Keyring::Unlocked);
    ASSERT_TRUE(bus.running()) << bus.failure();
    Desktop app(x_, dir_.path(), {.env = {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}}});
    ASSERT_TRUE(app.ready()) << app.log();
    // The keychain is asked off the window thread: its answer comes a little after the window.
    EXPECT_TRUE(wait_until([&] { return bus.lookup("mixcloud_client_secret") == "shh"; }));
    EXPECT_EQ(bus.lookup("audd_token"), "tok-123");
    EXPECT_TRUE(wait_until([&] { return read_file(older()).find("shh") == std::string::npos; }));
    ASSERT_TRUE(fs::exists(file()));
    EXPECT_EQ(read_file(file()).find("tok-123"), std::string::npos) << read_file(file());
    EXPECT_EQ(read_file(older()).find("tok-123"), std::string::npos) << read_file(older());
    EXPECT_EQ(read_file(older()).find("shh"), std::string::npos) << read_file(older());
    EXPECT_NE(read_file(older()).find("pulse:mixer"), std::string::npos);
    EXPECT_EQ(app.status(), std::nullopt);

    // The next start reads them back from the keychain.
    ASSERT_TRUE(app.close_by_window_manager());
    ASSERT_EQ(app.process().wait_for_exit(), 0);
    ASSERT_TRUE(bus.store("mixcloud_token", "from-the-keyring"));
    Desktop again(x_, dir_.path(), {.env = {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}}});
    ASSERT_TRUE(again.ready()) << again.log();
    EXPECT_EQ(again.status(), std::nullopt);
    EXPECT_EQ(read_file(file()).find("from-the-keyring"), std::string::npos);
}

TEST_F(Keychain, ALockedKeyringLeavesTheCredentialsInThePrivateFileAndSaysSoOnce) {
    SessionBus bus(dir_.path(), home(), SessionBus::Keyring::Locked);
    ASSERT_TRUE(bus.running()) << bus.failure();
    Desktop app(x_, dir_.path(), {.env = {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}}});
    ASSERT_TRUE(app.ready()) << app.log();
    EXPECT_TRUE(wait_until([&] { return app.status() == KEPT_IN_FILE; })) << app.status().value_or("(none)");
    EXPECT_EQ(bus.lookup("audd_token"), std::nullopt);
    EXPECT_NE(read_file(file()).find("\"audd_token\": \"tok-123\""), std::string::npos) << read_file(file());
    EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(Keychain, WithoutASecretServiceTheCredentialsStayInTheFileAcrossRestarts) {
    {
        Desktop app(x_, dir_.path());
        ASSERT_TRUE(app.ready()) << app.log();
        EXPECT_TRUE(wait_until([&] { return app.status() == KEPT_IN_FILE; })) << app.status().value_or("(none)");
        ASSERT_TRUE(app.close_by_window_manager());
        ASSERT_EQ(app.process().wait_for_exit(), 0);
    }
    // The file the first run left behind still holds them, and a second run keeps them.
    EXPECT_NE(read_file(file()).find("tok-123"), std::string::npos) << read_file(file());
    Desktop again(x_, dir_.path());
    ASSERT_TRUE(again.ready()) << again.log();
    EXPECT_TRUE(wait_until([&] { return again.status() == KEPT_IN_FILE; }));
    EXPECT_NE(read_file(file()).find("\"mixcloud_client_secret\": \"shh\""), std::string::npos);

    // Once a keyring answers, they move there and leave the file.
    ASSERT_TRUE(again.close_by_window_manager());
    ASSERT_EQ(again.process().wait_for_exit(), 0);
    SessionBus bus(dir_.path(), home(), SessionBus::Keyring::Unlocked);
    ASSERT_TRUE(bus.running()) << bus.failure();
    Desktop third(x_, dir_.path(), {.env = {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}}});
    ASSERT_TRUE(third.ready()) << third.log();
    EXPECT_TRUE(wait_until([&] { return bus.lookup("audd_token") == "tok-123"; }));
    EXPECT_TRUE(wait_until([&] { return read_file(file()).find("tok-123") == std::string::npos; })) << read_file(file());
    EXPECT_EQ(third.status(), std::nullopt);
}

// A locked keyring whose unlock prompt nobody answers (it shows on a screen of its own): the
// window comes up, says that it waits for the keyring, and goes on answering; the credentials
// stay in the private file meanwhile, and nothing more asks while the first question is out.
TEST_F(Keychain, ALockedKeyringWhosePromptIsNeverAnsweredLeavesTheWindowAnswering) {
    // The keyring's prompt is shown by GCR's prompter, which the bus starts on demand.
    if (!fs::exists("/usr/libexec/gcr-prompter")) {
        if (std::getenv("CI") != nullptr) FAIL() << "gcr-prompter is not installed";
        GTEST_SKIP() << "gcr-prompter is not installed";
    }
    Xvfb prompt_screen(dir_.path());
    ASSERT_TRUE(prompt_screen.running()) << prompt_screen.failure();
    SessionBus bus(dir_.path(), home(), SessionBus::Keyring::Locked, prompt_screen.display());
    ASSERT_TRUE(bus.running()) << bus.failure();
    Desktop app(x_, dir_.path(), {.env = {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}}});
    ASSERT_TRUE(app.ready()) << app.log();
    EXPECT_TRUE(wait_until([&] { return app.status() == "Waiting for the keyring\u2026"; }))
        << app.status().value_or("(none)");
    ASSERT_TRUE(click_when_still(app, "tab:Identify"));
    EXPECT_TRUE(wait_until([&] { return app.tab() == "Identify"; }));
    EXPECT_EQ(app.status(), "Waiting for the keyring\u2026");
    EXPECT_NE(read_file(file()).find("tok-123"), std::string::npos) << read_file(file());
    // Closing leaves the credentials where they were: nothing is lost.
    ASSERT_TRUE(app.close_by_window_manager());
    ASSERT_EQ(app.process().wait_for_exit(), 0);
    EXPECT_NE(read_file(file()).find("\"audd_token\": \"tok-123\""), std::string::npos) << read_file(file());
    EXPECT_NE(read_file(file()).find("\"mixcloud_client_secret\": \"shh\""), std::string::npos) << read_file(file());
}

} // namespace
} // namespace vantorell_ui::gui_testing
