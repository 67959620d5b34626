// The desktop program as a user meets it: opening, its first frame, the tabs, and every way out.
#include <signal.h>

#include "capture/pulse_testing.h"
#include "ui/testing/gui_testing.h"

namespace vantorell_ui::gui_testing {
namespace {

using vantorell_testing::TempDir;

// Runs the real desktop program against a private X server and checks what a user would see of it.
// Each fixture test builds a Desktop on the fixture's x_ and a temporary folder, and must see
// ready() succeed before it reads widgets or pixels, sends keys or ends the program. State is read
// back through widgets, the screen, files under the app's home, or the exit code and log. The last
// test stands outside the fixture because it needs no display.
class Start : public ::testing::Test {
protected:
    void SetUp() override { VANTORELL_REQUIRE_X(x_); }

    TempDir dir_;
    // Declared after dir_ because its initializer uses that path; it is also destroyed first,
    // while the folder still exists.
    Xvfb x_{dir_.path()};
};

TEST_F(Start, OpensAtItsSizeWithTheWordmarkTheVersionAndTheRecordTab) {
    Desktop app(x_, dir_.path());
    ASSERT_TRUE(app.ready()) << app.log();
    EXPECT_EQ(app.size(), std::make_pair(980, 820));
    EXPECT_EQ(app.wm_class(), "vantorell/Vantorell");
    EXPECT_EQ(app.tab(), "Record");
    EXPECT_EQ(app.status(), std::nullopt);
    const auto version = app.widget("version");
    ASSERT_TRUE(version);
    EXPECT_EQ(version->label, "Version " VANTORELL_VERSION);

    // The frame is drawn by now: the background shows in the margin, and the wordmark's two
    // colours in its letters.
    EXPECT_EQ(app.pixel(4, 4), (Pixel{5, 6, 13}));
    // In a 980 by 820 window the last pixel is (979, 819), so this point lies four pixels in from
    // the far corner, mirroring (4, 4).
    EXPECT_EQ(app.pixel(975, 815), (Pixel{5, 6, 13}));
    int width = 0, height = 0;
    const auto pixels = app.pixels(width, height);
    int bright = 0, sky = 0;
    for (int y = 40; y < 110 && y < height; ++y) {
        for (int x = 0; x < 400 && x < width; ++x) {
            // Pixels are stored row by row: with a width of 980, x = 10 and y = 40 give index
            // 39210.
            const Pixel p = pixels[static_cast<std::size_t>(y) * width + x];
            // Each comparison adds 0 or 1. Only exact colours count, so letter edges blended with
            // the background are left out of both totals.
            bright += p == Pixel{241, 245, 249};
            sky += p == Pixel{110, 231, 255};
        }
    }
    EXPECT_GT(bright, 200) << "the first letters of the wordmark";
    EXPECT_GT(sky, 100) << "the last letters of the wordmark";
}

TEST_F(Start, TabsChangeByClickAndByKeyboard) {
    Desktop app(x_, dir_.path());
    ASSERT_TRUE(app.ready()) << app.log();
    // Record comes last so that the keyboard part below starts from it; its final check only asks
    // for a tab other than Record.
    for (const std::string name : {"Tracks", "Sets", "Identify", "Record"}) {
        ASSERT_TRUE(show_tab(app, name));
        EXPECT_TRUE(wait_until([&] {
            const auto button = app.widget("tab:" + name);
            return app.tab() == name && button && button->selected;
        })) << name;
    }
    // Keyboard: the arrows move the focus along the tab row, space presses the focused tab.
    ASSERT_TRUE(app.key("Right"));
    ASSERT_TRUE(app.key("Right"));
    ASSERT_TRUE(app.key("space"));
    EXPECT_TRUE(wait_until([&] { return app.tab() != "Record"; })) << "still on " << app.tab();
}

TEST_F(Start, WithoutInputDevicesTheFirstFrameWritesNoPreferences) {
    Desktop app(x_, dir_.path());
    ASSERT_TRUE(app.ready()) << app.log();
    EXPECT_FALSE(fs::exists(app.home() / ".vantorell" / "ui.json"));
}

// A sound server with no sink and no source: the window opens and its Record card says there
// is no input.
TEST_F(Start, WithASoundServerWithoutDevicesTheWindowOpensWithNoInput) {
    vantorell_capture::virtual_devices::PulseServer pulse(vantorell_capture::virtual_devices::PulseServer::Devices::NoDevices);
    VANTORELL_REQUIRE_PULSE(pulse);
    const char* server = std::getenv("PULSE_SERVER");
    // Stops the test before a null pointer can go into the app's environment below.
    ASSERT_NE(server, nullptr);
    Desktop app(x_, dir_.path(), {.env = {{"PULSE_SERVER", server}}});
    ASSERT_TRUE(app.ready()) << app.log();
    EXPECT_EQ(app.tab(), "Record");
    EXPECT_EQ(label_of(app, "input-device"), "no input");
    EXPECT_FALSE(app.widget("devices-error")) << label_of(app, "devices-error");
}

TEST_F(Start, WithAnInputDeviceTheFirstFrameWritesThePreferences) {
    vantorell_capture::virtual_devices::PulseServer pulse;
    VANTORELL_REQUIRE_PULSE(pulse);
    const char* server = std::getenv("PULSE_SERVER");
    ASSERT_NE(server, nullptr);
    Desktop app(x_, dir_.path(), {.env = {{"PULSE_SERVER", server}}});
    ASSERT_TRUE(app.ready()) << app.log();
    const fs::path file = app.home() / ".vantorell" / "ui.json";
    ASSERT_TRUE(wait_until([&] { return fs::exists(file); }));
    // keys_unsorted keeps the order in the file, where jq's keys would sort it, so the comparison
    // also fixes the order in which the fields are written.
    const auto keys = vantorell_testing::run({"jq", "-r", "keys_unsorted | join(\",\")", file.string()});
    EXPECT_EQ(keys.out,
              "device_id,pair,sample_rate,output_dir,library_dir,level_and_match,online,listen_every_secs,raw_format,"
              "leveled_format,mixcloud_client_id\n");
    // With -e, jq exits with 0 only if its last result is neither false nor null, so the exit code
    // carries the answer.
    EXPECT_EQ(vantorell_testing::run({"jq", "-e", ".device_id | startswith(\"pulse:\")", file.string()}).exit_code, 0)
        << vantorell_testing::read_file(file);
    // perms::all also covers the set-id and sticky bits, so the mode must be exactly 0600, and
    // 0700 for the folder below.
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(file.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(Start, ClosesByTheWindowManager) {
    Desktop app(x_, dir_.path());
    ASSERT_TRUE(app.ready()) << app.log();
    ASSERT_TRUE(app.close_by_window_manager());
    EXPECT_EQ(app.process().wait_for_exit(), 0) << app.log();
}

TEST_F(Start, ClosesOnStopSignals) {
    for (int number : {SIGTERM, SIGINT, SIGHUP}) {
        // A new folder each round keeps one run's preferences and files from reaching the next.
        TempDir folder;
        Desktop app(x_, folder.path());
        ASSERT_TRUE(app.ready()) << app.log();
        app.process().signal(number);
        EXPECT_EQ(app.process().wait_for_exit(), 0) << strsignal(number) << "\n" << app.log();
    }
}

TEST_F(Start, EndsWithAnErrorWhenTheXServerIsKilled) {
    Desktop app(x_, dir_.path());
    ASSERT_TRUE(app.ready()) << app.log();
    // Each test has its own fixture, so killing this server touches no other test.
    x_.kill();
    EXPECT_EQ(app.process().wait_for_exit(), 1) << app.log();
    EXPECT_NE(app.log().find("Error: "), std::string::npos) << app.log();
}

TEST(StartWithoutDisplay, EndsWithStatusOneAndSaysWhy) {
    TempDir dir;
    Helper app;
    // Both display variables are removed, since either could lead the program to a desktop session
    // that is already running.
    ASSERT_TRUE(app.start(helper_options({VANTORELL_DESKTOP},
                                         {{"DISPLAY", UNSET}, {"WAYLAND_DISPLAY", UNSET}, {"HOME", dir.path().string()}})))
        << app.failure();
    EXPECT_EQ(app.wait_for_exit(), 1);
    EXPECT_TRUE(app.err().starts_with("Error: ")) << printed(app);
}

} // namespace
} // namespace vantorell_ui::gui_testing
