/*
 * Checks to_pcm24 in two ways: a table of hand-worked samples pins the clamping, NaN and rounding
 * cases, then a sweep compares it with testing::reference_pcm24 over a spread of bit patterns. The
 * tests share no state and can run in either order.
 */
#include "audio/pcm24.h"

#include <bit>
#include <limits>

#include <gtest/gtest.h>

#include "audio/writer_testing.h"

namespace vantorell_audio {
namespace {

TEST(Pcm24, ConvertsByTheSharedRule) {
    struct Case {
        const char* name;
        float sample;
        std::int32_t expected;
    };
    const float inf = std::numeric_limits<float>::infinity();
    // The tiny samples are fractions of one output step: 0.6f / 8388607 scales back to about 0.6,
    // truncates to 0, and its fraction passes 0.5, giving 1.
    const Case cases[] = {
        {"full scale", 1.0f, 8388607},
        {"negative full scale is symmetric", -1.0f, -8388607},
        {"half", 0.5f, 4194304}, // 4194303.5 rounds away from zero
        {"minus half", -0.5f, -4194304},
        {"above full scale clamps", 1.5f, 8388607},
        {"below full scale clamps", -2.0f, -8388607},
        {"NaN is silence", std::numeric_limits<float>::quiet_NaN(), 0},
        {"infinity clamps", inf, 8388607},
        {"minus infinity clamps", -inf, -8388607},
        {"zero", 0.0f, 0},
        {"negative zero", -0.0f, 0},
        {"below half a step rounds to zero", 0.4f / 8388607.0f, 0},
        {"above half a step rounds up", 0.6f / 8388607.0f, 1},
        {"above half a step rounds down when negative", -0.6f / 8388607.0f, -1},
    };
    for (const Case& c : cases) EXPECT_EQ(to_pcm24(c.sample), c.expected) << c.name;
}

// Every 97th float bit pattern, positive and negative, in and beyond [-1, 1], against the rule
// written plainly with double-precision rounding.
TEST(Pcm24, MatchesThePlainRuleAcrossTheFloats) {
    std::size_t mismatches = 0;
    // The counter is 64-bit because a 32-bit one would wrap and never exceed 0xFFFFFFFF. The odd
    // stride varies the low mantissa bits too.
    for (std::uint64_t bits = 0; bits <= 0xFFFFFFFFu; bits += 97) {
        const float x = std::bit_cast<float>(static_cast<std::uint32_t>(bits));
        // The count rises only on a mismatch; the first nine are printed, the rest just counted.
        if (to_pcm24(x) != testing::reference_pcm24(x) && ++mismatches < 10) {
            ADD_FAILURE() << "sample " << x << " (bits " << bits << "): " << to_pcm24(x) << " vs "
                          << testing::reference_pcm24(x);
        }
    }
    EXPECT_EQ(mismatches, 0u);
}

} // namespace
} // namespace vantorell_audio
