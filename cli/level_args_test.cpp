/*
 * Runs level settings through the component's own check and then through loudness_error, so the
 * limits and the wording are tested together. An empty expected text means the settings must pass.
 */
#include "cli/level_args.h"

#include "cli/grammar.h"
#include "loudness/level.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace vantorell_cli {
namespace {

// The component refuses the settings; the console names the option.
TEST(LevelSettings, RefusalsNameTheOption) {
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    constexpr float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        LevelArgs level;
        const char* error;  // empty: accepted
    };
    // Values stand in the order target, boost, cut, time constant, ceiling. Boost -12 with cut 12
    // leaves exactly one gain, -12, and is accepted; -13 is below it and refused. A cut of -2
    // negates to 2, so a boost of 1 is too low.
    const Case cases[] = {
        {"defaults", {}, ""},
        {"boost equal to the negated cut", {-14, -12, 12, 6, -1}, ""},
        {"negative boost inside the range", {-14, -3, 12, 6, -1}, ""},
        {"zero time constant is left to levelling", {-14, 8, 12, 0, -1}, ""},
        {"boost below the negated cut", {-14, -13, 12, 6, -1},
         "--max-boost -13 is below the negated --max-cut 12, so no gain is allowed; the boost has to be at least -12"},
        {"negative cut and boost", {-14, 1, -2, 6, -1},
         "--max-boost 1 is below the negated --max-cut -2, so no gain is allowed; the boost has to be at least 2"},
        {"target not a number", {nan, 8, 12, 6, -1}, "--target-lufs has to be a finite number, not nan"},
        {"infinite boost", {-14, inf, 12, 6, -1}, "--max-boost has to be a finite number, not inf"},
        {"negative infinite cut", {-14, 8, -inf, 6, -1}, "--max-cut has to be a finite number, not -inf"},
        {"time constant not a number", {-14, 8, 12, nan, -1}, "--tau has to be a finite number, not nan"},
        {"infinite ceiling", {-14, 8, 12, 6, inf}, "--true-peak has to be a finite number, not inf"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto refused = vantorell_loudness::level::check_level_params(c.level);
        if (*c.error == '\0') {
            // The streamed text is evaluated only when the check fails, so refused is not
            // dereferenced while it is empty.
            EXPECT_FALSE(refused) << refused->text();
        } else {
            // Has to be an ASSERT, as the next line dereferences refused.
            ASSERT_TRUE(refused);
            EXPECT_EQ(loudness_error(*refused).text(), c.error);
        }
    }
}

} // namespace
} // namespace vantorell_cli
