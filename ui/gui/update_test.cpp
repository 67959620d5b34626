// The release notice as a user meets it: the program asks a local release server for its
// manifest at start, draws the notice in place of the version line (read back from the screen),
// and its "Open" button hands the release page to xdg-open, here a stand-in on PATH that records
// its argument vector.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "online/server_testing.h"
#include "ui/testing/gui_testing.h"

namespace vantorell_ui::gui_testing {
namespace {

using nlohmann::json;
using vantorell_online::testing::ReplyServer;
using vantorell_testing::read_file;
using vantorell_testing::TempDir;
using vantorell_testing::write_file;

json manifest(const std::string& version, const std::string& page) {
    return {{"status", 200}, {"body", json{{"version", version}, {"notes", "Faster meters."}, {"page", page}}.dump()}};
}

class UpdateNotice : public ::testing::Test {
protected:
    void SetUp() override {
        VANTORELL_REQUIRE_X(x_);
        // The system's opener: records its arguments, one a line, under a name that appears whole.
        fs::create_directories(bin());
        write_file(bin() / "xdg-open",
                   "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args.part\" && mv \"$0.args.part\" \"$0.args\"\n");
        ::chmod((bin() / "xdg-open").c_str(), 0755);
    }

    fs::path bin() const { return dir_.path() / "bin"; }
    fs::path opener_args() const { return bin() / "xdg-open.args"; }

    std::unique_ptr<Desktop> open(const std::string& manifest_url) {
        const char* path = std::getenv("PATH");
        auto app = std::make_unique<Desktop>(
            x_, dir_.path(),
            DesktopOptions{.env = {{"DUNRIF_UPDATE_URL", manifest_url},
                                   {"PATH", bin().string() + ":" + (path ? path : "/usr/bin:/bin")}}});
        EXPECT_TRUE(app->ready()) << app->log();
        return app;
    }

    // What tesseract reads in a widget's rectangle, grown or shrunk by `margin` pixels.
    std::string read_screen(const Desktop& app, const Widget& w, int margin, int psm) const {
        return gui_testing::read_screen(app, w, margin, psm, dir_.path());
    }

    TempDir dir_;
    Xvfb x_{dir_.path()};
};

TEST_F(UpdateNotice, ANewerReleaseIsAnnouncedAndOpenHandsItsPageToTheSystem) {
    if (!vantorell_testing::have_program("tesseract")) {
        if (std::getenv("CI") != nullptr) FAIL() << "tesseract is not installed";
        GTEST_SKIP() << "tesseract is not installed";
    }
    ReplyServer server(json::array({manifest("v0.3.0", "https://vantorell.example/releases/0.3.0")}));
    auto app = open(server.url() + "vantorell/manifest.json");

    // The notice takes the version line's place once the check has answered.
    const auto notice = app->wait_widget("release");
    ASSERT_TRUE(notice) << app->log();
    EXPECT_EQ(notice->label, "Vantorell v0.3.0 is out. Faster meters.");
    EXPECT_EQ(server.request(1)["path"], "/vantorell/manifest.json");
    const auto button = app->settled_widget("Open");
    ASSERT_TRUE(button);
    EXPECT_TRUE(button->enabled);
    EXPECT_FALSE(app->widget("Version " VANTORELL_VERSION));

    // On the screen: the notice and its button, as drawn. The button is read inside its border.
    std::string line, label;
    EXPECT_TRUE(wait_until([&] {
        const auto now = app->settled_widget("release");
        const auto open = app->settled_widget("Open");
        if (!now || !open) return false;
        line = read_screen(*app, *now, 4, 7);
        label = read_screen(*app, *open, -5, 8);
        return line.starts_with("Vantorell v0.3.0 is out. Faster meters.") && label.find("Open") != std::string::npos;
    })) << "tesseract read: " << line << " / " << label;

    // Open: the page, and nothing else, in xdg-open's argument vector; the status line untouched.
    ASSERT_TRUE(app->click("Open"));
    ASSERT_TRUE(wait_until([&] { return fs::exists(opener_args()); })) << app->log();
    EXPECT_EQ(read_file(opener_args()), "https://vantorell.example/releases/0.3.0\n");
    EXPECT_FALSE(app->status());
    // The button stays; a second click opens the page again.
    fs::remove(opener_args());
    ASSERT_TRUE(app->click("Open"));
    ASSERT_TRUE(wait_until([&] { return fs::exists(opener_args()); })) << app->log();
    EXPECT_EQ(read_file(opener_args()), "https://vantorell.example/releases/0.3.0\n");
}

// Notes of megabytes with control characters in them become one short line, and the notice's
// button stays inside the window.
TEST_F(UpdateNotice, LongNotesShowAsOneShortLine) {
    const std::string notes = std::string("Faster\x1b[2J meters.\r\n\u202E") + std::string(9'000'000, 'n');
    ReplyServer server(json::array(
        {{{"status", 200},
          {"body", json{{"version", "v0.3.0"}, {"notes", notes}, {"page", "https://vantorell.example/releases/0.3.0"}}.dump()}}}));
    auto app = open(server.url() + "vantorell/manifest.json");
    const auto notice = app->wait_widget("release");
    ASSERT_TRUE(notice) << app->log();
    // A control character shows as a blank; a mark that reorders text is left out.
    const std::string shown = "Faster [2J meters.  ";
    EXPECT_EQ(notice->label, "Vantorell v0.3.0 is out. " + shown + std::string(100 - shown.size(), 'n') + "\u2026");
    const auto button = app->settled_widget("Open");
    ASSERT_TRUE(button);
    EXPECT_LE(button->x + button->w, app->size().first);
}

}  // namespace
}  // namespace vantorell_ui::gui_testing
