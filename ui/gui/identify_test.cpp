// The Identify tab as a user meets it: the naming and index buttons, the folder field, the lines.
#include <gtest/gtest.h>

#include "ui/gui_testing.h"

namespace vantorell_ui::gui_testing {
namespace {

using vantorell_testing::TempDir;

class IdentifyTab : public ::testing::Test {
protected:
    void SetUp() override { VANTORELL_REQUIRE_X(x_); }

    // Opens the program on the Identify tab.
    std::unique_ptr<Desktop> open(std::map<std::string, std::string> env = {}) {
        env.try_emplace("VANTORELL_LIBRARY", library_.string());
        auto app = std::make_unique<Desktop>(x_, dir_.path(), DesktopOptions{.env = env});
        EXPECT_TRUE(app->ready()) << app->log();
        EXPECT_TRUE(app->click("tab:Identify"));
        EXPECT_TRUE(wait_until([&] { return app->widget("Name the tracks").has_value(); }));
        return app;
    }

    // Replaces the music folder field's text.
    static void set_folder(Desktop& app, const std::string& text) {
        ASSERT_TRUE(app.click("library-dir"));
        ASSERT_TRUE(app.key("ctrl+a"));
        ASSERT_TRUE(app.key("BackSpace"));
        if (!text.empty()) {
            ASSERT_TRUE(app.type(text));
        }
        ASSERT_TRUE(app.key("Return"));
    }

    TempDir dir_;
    fs::path library_ = dir_.path() / "library.vantorell";
    Xvfb x_{dir_.path()};
};

TEST_F(IdentifyTab, WithoutATakeNamingAsksForOne) {
    auto app = open();
    const auto name = app->widget("take-name");
    ASSERT_TRUE(name);
    EXPECT_EQ(name->label, "no take yet");
    const auto cost = app->widget("cost");
    ASSERT_TRUE(cost);
    EXPECT_EQ(cost->label, "One request per record. Twelve records is about $0.06 at $5 per 1,000.");
    ASSERT_TRUE(app->click("Name the tracks"));
    ASSERT_TRUE(wait_until([&] { return app->status() == "record a take first"; })) << app->status().value_or("");
    EXPECT_FALSE(app->widget("job-label"));
    const auto database = app->widget("database");
    ASSERT_TRUE(database);
    EXPECT_EQ(database->label, "Database  " + library_.string());
}

TEST_F(IdentifyTab, AFolderOfSpacesIsStoredEmpty) {
    auto app = open();
    set_folder(*app, "   ");
    ASSERT_TRUE(wait_until([&] {
        const auto field = app->widget("library-dir");
        return field && field->value == "";
    }));
    ASSERT_TRUE(app->click("Index"));
    ASSERT_TRUE(wait_until([&] { return app->status() == "choose the folder you play from"; }))
        << app->status().value_or("");
    EXPECT_FALSE(app->widget("job-label"));
}

// A stand-in for zenity on PATH: it writes its arguments (one a line) to "zenity.args", waits until
// the test puts the answer in "zenity.answer" (renamed into place), then prints it and exits.
void install_zenity_stand_in(const fs::path& bin, const fs::path& folder) {
    fs::create_directories(bin);
    const fs::path script = bin / "zenity";
    vantorell_testing::write_file(
        script, fmt::format("#!/bin/sh\n"
                            "printf '%s\\n' \"$@\" > {0}/zenity.args.part && mv {0}/zenity.args.part {0}/zenity.args\n"
                            "while [ ! -e {0}/zenity.answer ]; do sleep 0.05; done\n"
                            "cat {0}/zenity.answer\n",
                            vantorell_testing::quote(folder.string())));
    fs::permissions(script, fs::perms::owner_all);
}

TEST_F(IdentifyTab, ChoosingARecordingNamesItAndLeavesTheStatus) {
    const fs::path bin = dir_.path() / "bin";
    install_zenity_stand_in(bin, dir_.path());
    auto app = open({{"PATH", bin.string() + ":" + std::getenv("PATH")}});
    // A status the dialog must leave alone.
    ASSERT_TRUE(app->click("Name the tracks"));
    ASSERT_TRUE(wait_until([&] { return app->status() == "record a take first"; }));

    ASSERT_TRUE(app->click("Choose recording\u2026"));
    const fs::path args = dir_.path() / "zenity.args";
    ASSERT_TRUE(wait_until([&] { return fs::exists(args); })) << app->log();
    const std::string expected = fmt::format(
        "--file-selection\n--modal\n--attach={}\n"
        "--file-filter=Audio | *.wav *.wave *.aiff *.aif *.mp3 *.flac *.m4a\n"
        "--file-filter=WAV | *.wav *.wave\n--file-filter=AIFF | *.aiff *.aif\n--file-filter=MP3 | *.mp3\n",
        app->window());
    EXPECT_EQ(vantorell_testing::read_file(args), expected);
    // The window takes no input while the dialog is open.
    ASSERT_TRUE(wait_until([&] {
        const auto index = app->widget("Index");
        return index && !index->enabled;
    }));

    const fs::path chosen = dir_.path() / "sets" / "friday night.flac";
    vantorell_testing::write_file(dir_.path() / "answer.part", chosen.string() + "\n");
    fs::rename(dir_.path() / "answer.part", dir_.path() / "zenity.answer");
    // Without any input the window shows the answer and takes input again.
    ASSERT_TRUE(wait_until([&] {
        const auto name = app->widget("take-name");
        const auto index = app->widget("Index");
        return name && name->label == "friday night.flac" && index && index->enabled;
    })) << app->log();
    EXPECT_EQ(app->status(), "record a take first");
}

// The token goes to the keyring as it is typed, never to the preference file, and shows as bullets.
TEST_F(IdentifyTab, TheTokenLivesInTheKeyringOnly) {
    const fs::path home = dir_.path() / "home";
    SessionBus bus(dir_.path(), home, SessionBus::Keyring::Unlocked);
    ASSERT_TRUE(bus.running()) << bus.failure();
    auto app = open({{"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
    ASSERT_TRUE(app->click("audd-token"));
    ASSERT_TRUE(app->type("tok-4711"));
    ASSERT_TRUE(wait_until([&] { return bus.lookup("audd_token") == "tok-4711"; }))
        << bus.lookup("audd_token").value_or("(none)") << "\n" << app->log();
    const auto field = app->widget("audd-token");
    ASSERT_TRUE(field);
    EXPECT_EQ(field->value, "\u2022\u2022\u2022\u2022\u2022\u2022");
    const fs::path prefs = home / ".vantorell" / "ui.json";
    ASSERT_TRUE(wait_until([&] { return fs::exists(prefs); }));
    EXPECT_EQ(vantorell_testing::read_file(prefs).find("tok-"), std::string::npos) << vantorell_testing::read_file(prefs);
}

}  // namespace
}  // namespace vantorell_ui::gui_testing
