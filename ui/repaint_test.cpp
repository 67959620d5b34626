/*
 * Checks the chosen delay for single needs and mixtures, through a table run in one loop without a
 * window or clock.
 */
#include "ui/repaint.h"

#include <gtest/gtest.h>

namespace vantorell_ui {
namespace {

using std::chrono::milliseconds;

TEST(Repaint, FollowsWhatIsShownAndWhatIsAwaited) {
    struct Case {
        const char* name;
        // Fields a row leaves out stay false; those it names must follow their declaration order.
        RepaintNeeds needs;
        std::optional<milliseconds> within;
    };
    // Mixed rows pin the minimum: a job during a take proposes 100 and 250 ms, so 100 is expected.
    const Case cases[] = {
        {"idle: input only", {}, std::nullopt},
        {"meters or take clock on screen", {.moving_on_screen = true}, milliseconds(16)},
        {"a job's bar", {.job = true}, milliseconds(100)},
        {"a take off-tab", {.take_live = true}, milliseconds(250)},
        {"a take on the Record tab", {.moving_on_screen = true, .take_live = true}, milliseconds(16)},
        {"a job during a take off-tab", {.job = true, .take_live = true}, milliseconds(100)},
        {"iconified during a take", {.moving_on_screen = true, .take_live = true, .iconified = true}, milliseconds(250)},
        {"iconified with a job", {.job = true, .iconified = true}, milliseconds(250)},
        {"iconified and idle", {.iconified = true}, std::nullopt},
        {"an answer awaited", {.awaiting_answer = true}, milliseconds(500)},
        {"an answer awaited while iconified", {.iconified = true, .awaiting_answer = true}, milliseconds(500)},
        {"an answer awaited during a job", {.job = true, .awaiting_answer = true}, milliseconds(100)},
    };
    for (const Case& c : cases) {
        // EXPECT_EQ carries on after a mismatch, so one run reports every failing row by name.
        EXPECT_EQ(repaint_within(c.needs), c.within) << c.name;
    }
}

} // namespace
} // namespace vantorell_ui
