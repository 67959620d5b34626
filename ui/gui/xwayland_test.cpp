// The window on Xwayland, the X server of a Wayland desktop (weston's headless backend here). Only
// keyboard input goes in: pointer clicks through XTEST have crashed this Xwayland.
#include "ui/testing/gui_testing.h"

namespace vantorell_ui::gui_testing {
namespace {

using vantorell_testing::TempDir;

TEST(Xwayland, OpensDrawsAndTakesKeys) {
    if (!vantorell_testing::have_program("weston") || !vantorell_testing::have_program("xdotool")) {
        if (std::getenv("CI") != nullptr) FAIL() << "weston or xdotool is not installed";
        GTEST_SKIP() << "weston or xdotool is not installed";
    }
    TempDir dir;
    WestonXwayland x(dir.path());
    ASSERT_TRUE(x.running()) << x.failure();
    Desktop app(x, dir.path(), {.env = {{"WAYLAND_DISPLAY", UNSET}}});
    ASSERT_TRUE(app.ready()) << app.log();
    EXPECT_EQ(app.tab(), "Record");
    EXPECT_TRUE(wait_until([&] { return app.pixel(4, 4) == Pixel{5, 6, 13}; })) << app.pixel(4, 4);

    ASSERT_TRUE(app.xdotool(fmt::format("key --window {} --delay 30 Right Right space", app.window())).exit_code == 0);
    EXPECT_TRUE(wait_until([&] { return app.tab() != "Record"; })) << "still on " << app.tab();

    ASSERT_TRUE(app.close_by_window_manager());
    EXPECT_EQ(app.process().wait_for_exit(), 0) << app.log();
}

} // namespace
} // namespace vantorell_ui::gui_testing
