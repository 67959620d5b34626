/*
 * Checks the absolute scale of the real-input transform on a cosine of known height, and that
 * instances running at once on several threads give exactly the magnitudes one instance gave
 * alone.
 */
#include "fingerprint/fft.h"

#include <cmath>
#include <numbers>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vantorell_fingerprint {
namespace {

TEST(RealFft, IsUnnormalised) {
    RealFft fft(1024);
    for (std::size_t i = 0; i < 1024; ++i) {
        // Exactly 100 cycles fit the 1024 samples, so the energy falls in bin 100 alone and its
        // neighbour reads zero.
        fft.input()[i] = static_cast<float>(std::cos(2.0 * std::numbers::pi * 100.0 * i / 1024.0));
    }
    const auto bins = fft.forward();
    ASSERT_EQ(bins.size(), 513u);
    EXPECT_NEAR(std::abs(bins[100]), 512.0f, 1e-2f);  // N/2 for a unit cosine
    EXPECT_NEAR(std::abs(bins[99]), 0.0f, 1e-2f);
}

TEST(RealFftConcurrency, InstancesOnManyThreadsAgree) {
    std::vector<float> expected;
    {
        RealFft fft(2048);
        for (std::size_t i = 0; i < 2048; ++i) fft.input()[i] = static_cast<float>(i % 7) - 3.0f;
        for (auto c : fft.forward()) expected.push_back(std::abs(c));
    }
    std::vector<std::thread> threads;
    std::vector<int> ok(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            RealFft fft(2048);
            for (std::size_t i = 0; i < 2048; ++i) fft.input()[i] = static_cast<float>(i % 7) - 3.0f;
            const auto bins = fft.forward();
            bool same = true;
            for (std::size_t k = 0; k < bins.size(); ++k) same &= std::abs(bins[k]) == expected[k];
            // Each thread writes its own int; elements of a vector<bool> would share bytes, and
            // these writes would race.
            ok[t] = same;
        });
    }
    for (auto& th : threads) th.join();
    for (int v : ok) EXPECT_TRUE(v);
}

} // namespace
} // namespace vantorell_fingerprint
