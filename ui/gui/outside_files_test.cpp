// Files the program reads from outside, as a user meets them when something else stands under
// their names: a FIFO (which would wait for a writer for ever) or a link to an endless device.
// The window must come up and keep answering, and the one place that reports a read names the
// file.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "ui/testing/gui_testing.h"

namespace vantorell_ui::gui_testing {
namespace {

using vantorell_testing::quote;
using vantorell_testing::TempDir;

class OutsideFiles : public ::testing::Test {
protected:
    void SetUp() override {
        VANTORELL_REQUIRE_X(x_);
        fs::create_directories(takes_);
    }

    std::unique_ptr<Desktop> open() {
        auto app = std::make_unique<Desktop>(x_, dir_.path());
        EXPECT_TRUE(app->ready()) << app->log();
        return app;
    }

    static void fifo(const fs::path& path) {
        fs::create_directories(path.parent_path());
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
    }

    TempDir dir_;
    fs::path home_ = dir_.path() / "home";
    fs::path takes_ = home_ / "Music" / "Vantorell";
    Xvfb x_{dir_.path()};
};

TEST_F(OutsideFiles, APreferenceFileThatIsNoFileStillGivesTheWindow) {
    const fs::path prefs = home_ / ".vantorell" / "ui.json";
    for (const bool endless : {false, true}) {
        SCOPED_TRACE(endless ? "a link to /dev/zero" : "a FIFO");
        fs::remove(prefs);
        if (endless) {
            fs::create_directories(prefs.parent_path());
            fs::create_symlink("/dev/zero", prefs);
        } else {
            fifo(prefs);
        }
        auto app = open();
        EXPECT_TRUE(show_tab(*app, "Sets")) << app->log();
        EXPECT_TRUE(app->close_by_window_manager());
        const auto ended = app->process().wait_for_exit();
        ASSERT_TRUE(ended);
        EXPECT_EQ(*ended, 0) << app->log();
    }
}

TEST_F(OutsideFiles, TheSetsTabListsAndOpensATakeWhoseCompanionsAreFifos) {
    vantorell_testing::must(fmt::format("sox -n -r 8000 -c 1 -t wav {} synth 0.5 sine 440", quote((takes_ / "set.wav").string())));
    fifo(takes_ / "set.json");
    fifo(takes_ / "set.clip");
    auto app = open();
    ASSERT_TRUE(show_tab(*app, "Sets"));
    const auto details = app->wait_widget("set-details:0");
    ASSERT_TRUE(details) << app->log();
    // The length comes from the take's header; the FIFOs give nothing.
    EXPECT_TRUE(details->label.ends_with("00:00:00")) << details->label;
    EXPECT_TRUE(open_take(*app)) << app->log();
    EXPECT_TRUE(show_tab(*app, "Record")) << app->log();
}

TEST_F(OutsideFiles, ASeratoSessionThatIsAFifoIsRefusedByName) {
    const fs::path session = home_ / "Music" / "_Serato_" / "History" / "Sessions" / "1.session";
    fifo(session);
    auto app = open();
    ASSERT_TRUE(show_tab(*app, "Tracks"));
    // The player says once that there is no sound output here; that note must not land on the
    // answer looked for below.
    ASSERT_TRUE(wait_until([&] { return app->status() == "this computer has no output for playback"; }));
    ASSERT_TRUE(app->click("Import history"));
    ASSERT_TRUE(app->wait_widget("history-session:0"));
    ASSERT_TRUE(app->click("history-session:0"));
    const std::string refused = fmt::format("could not read {}: it is not a regular file", session.string());
    EXPECT_TRUE(wait_until([&] { return app->status() == refused; })) << app->status().value_or("(none)");
    EXPECT_TRUE(show_tab(*app, "Sets")) << app->log();
}

// A companion that is a link to a character device: "Add track" saves the list, and the link
// is refused by name rather than followed, so the device stays a device. The device is one made
// here (as /dev/null is) where the system allows it, else a FIFO: never a system device, which a
// fault here could replace.
TEST_F(OutsideFiles, AListIsNeverSavedOverADeviceALinkLeadsTo) {
    vantorell_testing::must(fmt::format("sox -n -r 8000 -c 1 -t wav {} synth 2 sine 440", quote((takes_ / "set.wav").string())));
    vantorell_testing::write_file(takes_ / "set.json", R"({
  "mix_duration_ms": 2000,
  "segments": [
    {
      "start_ms": 0,
      "end_ms": 2000,
      "artist": "Arlo Venn",
      "title": "Night Ferry"
    }
  ]
})");
    fs::path device = dir_.path() / "devices" / "null";
    fs::create_directories(device.parent_path());
    mode_t kind = S_IFCHR;
    if (::mknod(device.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) != 0) {
        kind = S_IFIFO;
        fifo(device);
    }
    fs::create_symlink(device, takes_ / "set.cue");
    const auto is_device = [&] {
        struct stat info {};
        return ::lstat(device.c_str(), &info) == 0 && (info.st_mode & S_IFMT) == kind;
    };
    ASSERT_TRUE(is_device());

    auto app = open();
    ASSERT_TRUE(open_take(*app)) << app->log();
    ASSERT_TRUE(app->wait_widget("row0:title")) << app->log();
    // The player's one note that there is no sound output here must not land on the answer.
    ASSERT_TRUE(wait_until([&] { return app->status() == "this computer has no output for playback"; }))
        << app->status().value_or("(none)");
    ASSERT_TRUE(click_when_still(*app, "Add track"));
    const std::string refused = fmt::format(
        "the list changed, but the files were not written: {} is a link to {}, which is not a regular file, so it was not "
        "replaced",
        (takes_ / "set.cue").string(), device.string());
    EXPECT_TRUE(wait_until([&] { return app->status() == refused; })) << app->status().value_or("(none)");
    EXPECT_TRUE(is_device());
    EXPECT_TRUE(fs::is_symlink(takes_ / "set.cue"));
    EXPECT_EQ(std::distance(fs::directory_iterator(device.parent_path()), fs::directory_iterator()), 1);
    // The three files are written as one or not at all: the list on disk is still the one of one row.
    const auto rows = vantorell_testing::run({"jq", ".segments | length", (takes_ / "set.json").string()});
    EXPECT_EQ(rows.out, "1\n") << rows.err;
}

}  // namespace
}  // namespace vantorell_ui::gui_testing
