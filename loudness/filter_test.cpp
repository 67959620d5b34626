#include "loudness/filter.h"

#include <cmath>

#include <gtest/gtest.h>

namespace vantorell_loudness::filter {
namespace {

struct CoefficientCase {
    const char* name;
    double rate;
    bool shelf;
    double b0, b1, b2, a1, a2;
};

// The shelf at 48 kHz is the table of the broadcast loudness recommendation; the high-pass has
// the table's denominator and the table's 1, -2, 1 numerator divided by a0.
const CoefficientCase coefficient_cases[] = {
    {"Shelf48k", 48000, true, 1.53512486, -2.69169619, 1.19839281, -1.69065929, 0.73248077},
    {"HighPass48k", 48000, false, 0.99502993, -1.99005985, 0.99502993, -1.99004745, 0.99007225},
    {"Shelf44k1", 44100, true, 1.53084123, -2.65098000, 1.16907908, -1.66365511, 0.71259543},
};

TEST(KWeight, CoefficientsMatchTheRecommendation) {
    for (const auto& c : coefficient_cases) {
        SCOPED_TRACE(c.name);
        auto [shelf, high_pass] = k_weight(c.rate);
        const Biquad& q = c.shelf ? shelf : high_pass;
        EXPECT_NEAR(q.b0, c.b0, 1e-8);
        EXPECT_NEAR(q.b1, c.b1, 1e-8);
        EXPECT_NEAR(q.b2, c.b2, 1e-8);
        EXPECT_NEAR(q.a1, c.a1, 1e-8);
        EXPECT_NEAR(q.a2, c.a2, 1e-8);
        EXPECT_EQ(q.s1, 0.0);
        EXPECT_EQ(q.s2, 0.0);
    }
}

// A 1 kHz tone gains about 0.69 dB through the pair, which the -0.691 of the loudness formula
// cancels; the high-pass's a0 takes another ~0.04 dB away at 48 kHz.
TEST(KWeight, GainAtOneKilohertz) {
    auto [shelf, high_pass] = k_weight(48000);
    double sum_in = 0, sum_out = 0;
    for (int n = 0; n < 48000; ++n) {
        const double x = std::sin(2 * M_PI * 1000.0 * n / 48000.0);
        const double y = high_pass.process(shelf.process(x));
        if (n >= 4800) {
            sum_in += x * x;
            sum_out += y * y;
        }
    }
    const double gain_db = 10 * std::log10(sum_out / sum_in);
    const double k = std::tan(119.8061151453059 / 48000);
    const double a0 = 1 + k / 0.5003270373238773 + k * k;
    EXPECT_NEAR(gain_db + 20 * std::log10(a0), 0.691, 0.01);
}

TEST(ChannelWeight, SurroundsWeighMore) {
    const double expected[] = {1.0, 1.0, 1.0, 1.41, 1.41, 1.0, 1.0, 1.0};
    for (std::size_t i = 0; i < std::size(expected); ++i) EXPECT_EQ(channel_weight(i), expected[i]) << i;
}

} // namespace
} // namespace vantorell_loudness::filter
