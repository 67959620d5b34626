// For tests: the resampler's formula written out tap by tap with its three trigonometric calls,
// over the whole input at once, and the comparison that the streaming converter has to pass.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

namespace vantorell_audio::testing {

inline std::vector<float> convert_directly(std::uint32_t from, std::uint32_t to, const std::vector<float>& input) {
    const double cutoff = std::min(static_cast<double>(to) / from, 1.0);
    const auto total = static_cast<std::int64_t>(input.size());
    std::vector<float> out;
    // Output n lies at n * from / to = whole + residue / phases, for every such position below the
    // input's length; c is the nearest input sample (halves go up) and d = k - position is taken as
    // (k - c) - fraction, the fraction rounded once.
    const std::uint64_t phases = to / std::gcd(from, to), step = from / std::gcd(from, to);
    for (std::uint64_t n = 0; n * step / phases < static_cast<std::uint64_t>(total); ++n) {
        const std::uint64_t whole = n * step / phases, residue = n * step % phases;
        const bool up = 2 * residue >= phases;
        const auto c = static_cast<std::int64_t>(whole + (up ? 1 : 0));
        const double fraction = static_cast<double>(static_cast<std::int64_t>(residue) - (up ? static_cast<std::int64_t>(phases) : 0)) /
                                static_cast<double>(phases);
        double sum_w = 0.0, sum = 0.0;
        for (std::int64_t k = c - 32; k <= c + 32; ++k) {
            const double d = static_cast<double>(k - c) - fraction;
            double w = 0.0;
            if (std::abs(d) < 32.0) {
                const double x = cutoff * d;
                const double sinc = std::abs(x) < 1e-8 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
                const double theta = ((d * 0.03125 + 1.0) * 0.5) * (2.0 * std::numbers::pi);
                const double window = 0.42 - 0.5 * std::cos(theta) + 0.08 * std::cos(2.0 * theta);
                w = window * sinc * cutoff;
            }
            const double s = (k >= 0 && k < total) ? static_cast<double>(input[static_cast<std::size_t>(k)]) : 0.0;
            sum_w += w;
            sum += s * w;
        }
        out.push_back(std::abs(sum_w) < 1e-12 ? 0.0f : static_cast<float>(sum / sum_w));
    }
    return out;
}

// The number of outputs that differ from the formula's; fails the test when one differs by more
// than one float step or more than one in 100,000 differ (rounded up).
inline std::size_t expect_within_one_step(const std::vector<float>& ours, const std::vector<float>& formula) {
    EXPECT_EQ(ours.size(), formula.size());
    const std::size_t n = std::min(ours.size(), formula.size());
    std::size_t differing = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const auto a = std::bit_cast<std::int32_t>(ours[i]);
        const auto b = std::bit_cast<std::int32_t>(formula[i]);
        if (a == b) continue;
        ++differing;
        // Neighbouring floats of one sign have neighbouring bit patterns.
        const bool one_step = (a < 0) == (b < 0) && (a - b == 1 || b - a == 1);
        EXPECT_TRUE(one_step) << "output " << i << ": " << ours[i] << " vs " << formula[i];
    }
    EXPECT_LE(differing, (n + 99999) / 100000) << "outputs that differ from the formula, of " << n;
    return differing;
}

} // namespace vantorell_audio::testing
