// The native file dialogs: a helper program that cannot be started is named in the status line's
// words, and no dialog is left open.
#include "ui/platform/dialogs.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "testing/testing.h"

namespace vantorell_ui {
namespace {

using vantorell_testing::EnvOverride;
using vantorell_testing::TempDir;

TEST(ZenityDialog, AMissingProgramIsNamedAndNothingIsLeftOpen) {
    TempDir empty;
    EnvOverride path("PATH", empty.path().c_str());
    ZenityDialog dialog;
    const auto started = dialog.start(DialogRequest{}, 0);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "The file dialog needs zenity, which is not installed.");
    EXPECT_FALSE(dialog.open());
    EXPECT_FALSE(dialog.poll());
    EXPECT_EQ(start_failure("Opening the browser", "xdg-open (xdg-utils)", EACCES),
              "Opening the browser could not start xdg-open (xdg-utils): Permission denied (os error 13)");
}

} // namespace
} // namespace vantorell_ui
