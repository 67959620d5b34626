#include "loudness/true_peak.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/testing.h"

namespace vantorell_loudness::level {
namespace {

using vantorell_testing::quote;
using vantorell_testing::TempDir;

// The reading of a whole stream: every push and the drain.
float read_stream(const std::vector<float>& samples, std::size_t channels) {
    TruePeak meter(static_cast<std::uint16_t>(channels));
    float peak = 0.0f;
    for (std::size_t at = 0; at + channels <= samples.size(); at += channels) {
        peak = std::max(peak, meter.push(samples.data() + at).peak());
    }
    return std::max(peak, meter.drain());
}

TEST(TruePeak, SinesReadThePeakOfTheirFourTimesGrid) {
    // A faded sine's curve is known between its samples, so the largest of its points a quarter,
    // a half and three quarters of the way is known too. Generated cases (fixed seed): the
    // reading is within 0.5 % of it up to 0.4 of the rate and within 1 % up to 0.45.
    std::mt19937 random(1770);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const unsigned rates[] = {8000, 44100, 48000, 96000};
    for (int n = 0; n < 1000; ++n) {
        const unsigned rate = rates[random() % 4];
        const double top = n % 2 == 0 ? 0.4 : 0.45;
        const double hz = unit(random) * top * rate;
        const double phase = unit(random) * 2 * M_PI;
        const double amplitude = 0.1 + unit(random);
        SCOPED_TRACE(testing::Message() << "case " << n << ": " << hz << " Hz at " << rate << " Hz, phase " << phase);
        // 2000 frames under a raised-cosine fade of 400 frames at each end.
        const auto curve = [&](double t) {
            const double fade = std::min({1.0, t / 400.0, (1999.0 - t) / 400.0});
            const double window = fade <= 0 ? 0.0 : 0.5 - 0.5 * std::cos(M_PI * fade);
            return amplitude * window * std::sin(2 * M_PI * hz * t / rate + phase);
        };
        std::vector<float> samples(2000);
        double expected = 0;
        for (std::size_t i = 0; i < samples.size(); ++i) {
            samples[i] = static_cast<float>(curve(static_cast<double>(i)));
            for (double q : {0.0, 0.25, 0.5, 0.75}) expected = std::max(expected, std::fabs(curve(static_cast<double>(i) + q)));
        }
        EXPECT_NEAR(read_stream(samples, 1), expected, (top == 0.4 ? 0.005 : 0.01) * expected);
    }
}

TEST(TruePeak, MusicLikeSoundsReadAsSoxReadsThem) {
    if (!vantorell_testing::have_program("sox")) GTEST_SKIP() << "sox not installed";
    // Never more than 0.05 dB under sox's reading. Sox's resampler keeps 95 % of the band: where
    // a sound fills the rest, as the hi-hats' white noise does, this reads a little higher.
    struct Case {
        const char* name;
        unsigned rate;
        std::string recipe;
        double above;  // how far over sox's reading this may read (dB)
    };
    const Case cases[] = {
        {"NoiseUnder18k", 44100, "synth 3 whitenoise lowpass 18000 gain -6", 0.05},
        {"HiHats", 44100, "synth 0.03 whitenoise highpass 7000 fade 0 0.03 0.028 gain -2 pad 0 0.095 repeat 23", 0.15},
        {"SawBass", 48000, "synth 3 sawtooth 55 overdrive 20 gain -4", 0.05},
        {"Chord", 96000, "synth 3 sine 440 sine 554 sine 659 sine 9000 gain -9", 0.05},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto wav = dir / "sound.wav";
        const auto raw = dir / "sound.f32";
        vantorell_testing::must("sox -R -n -r " + std::to_string(c.rate) + " -c 2 -b 32 -e floating-point " +
                                quote(wav.string()) + " " + c.recipe);
        vantorell_testing::must("sox " + quote(wav.string()) + " -t f32 " + quote(raw.string()));
        const std::string bytes = vantorell_testing::read_file(raw);
        std::vector<float> samples(bytes.size() / sizeof(float));
        std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
        const double ours = 20 * std::log10(read_stream(samples, 2));
        const double sox = 20 * std::log10(vantorell_testing::sox_true_peak(wav));
        EXPECT_GE(ours, sox - 0.05);
        EXPECT_LE(ours, sox + c.above);
    }
}

TEST(TruePeak, PointsComeDelayFramesLate) {
    // A lone 1.0 at frame 100 of silence: its own push reads the sample; the points beside it, a
    // quarter of a sample from it, read about 0.90 in the pushes `delay` frames after each gap.
    std::vector<float> samples(300, 0.0f);
    samples[100] = 1.0f;
    TruePeak meter(1);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const TruePeak::Reading r = meter.push(&samples[i]);
        EXPECT_EQ(r.samples, i == 100 ? 1.0f : 0.0f) << i;
        if (i == 99 + TruePeak::delay || i == 100 + TruePeak::delay) {
            EXPECT_NEAR(r.points, 0.90f, 0.01f) << i;
        } else {
            EXPECT_LT(r.points, 0.25f) << i;
        }
        EXPECT_EQ(r.peak(), std::max(r.samples, r.points)) << i;
    }
}

TEST(TruePeak, DrainReadsThePointsAfterTheLastFrame) {
    // The stream starts and ends with a full-scale sample: silence before the start counts, and
    // so does the silence after the end, which only the drain reads.
    std::vector<float> samples(50, 0.0f);
    samples.front() = samples.back() = 1.0f;
    TruePeak meter(1);
    float points = 0.0f;
    for (float& x : samples) points = std::max(points, meter.push(&x).points);
    EXPECT_NEAR(points, 0.90f, 0.01f);  // beside the first sample, both sides
    const float drained = meter.drain();
    EXPECT_NEAR(drained, 0.90f, 0.01f);  // after the last
    EXPECT_EQ(meter.drain(), drained);   // and the detector is as it was
    TruePeak twin(1);
    for (float& x : samples) twin.push(&x);
    const float more[] = {0.5f, -0.25f};
    for (const float& x : more) {
        const TruePeak::Reading a = meter.push(&x);
        const TruePeak::Reading b = twin.push(&x);
        EXPECT_EQ(a.samples, b.samples);
        EXPECT_EQ(a.points, b.points);
    }
}

TEST(TruePeak, LoudestChannelCountsAndNotANumberIsSkipped) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Stereo: a quiet left and a loud right; then a NaN on the left, which neither the samples'
    // reading nor the points beside it take.
    std::vector<float> samples(2 * 200, 0.0f);
    for (std::size_t i = 0; i < 200; ++i) {
        samples[2 * i] = 0.1f * static_cast<float>(std::sin(0.3 * static_cast<double>(i)));
        samples[2 * i + 1] = 0.8f * static_cast<float>(std::sin(0.3 * static_cast<double>(i)));
    }
    const float clean = read_stream(samples, 2);
    EXPECT_GT(clean, 0.79f);
    EXPECT_LT(clean, 0.81f);
    samples[2 * 100] = nan;
    const float poisoned = read_stream(samples, 2);
    EXPECT_FALSE(std::isnan(poisoned));
    EXPECT_LE(poisoned, clean);
    EXPECT_GT(poisoned, 0.79f);
}

} // namespace
} // namespace vantorell_loudness::level
