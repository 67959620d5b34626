/*
 * Checks the tone control against an outside reference and against rules it must keep at every
 * rate. Sample-by-sample comparison with sox covers the curves, while measured sine gains show
 * that they stay at their frequencies when the rate changes. Further tests cover the switching
 * thresholds, bounded output under loud noise, and the clearing of memories. Each test calls `set`
 * before `process`, since the coefficients and switches come from there, and `process` overwrites
 * its input, so the tests keep a copy when they need to compare.
 */
#include "ui/player/tone.h"

#include <cmath>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/testing.h"

namespace vantorell_ui::play {
namespace {

using vantorell_testing::TempDir;

// Takes the bytes as floats in the machine's own byte order, with no header to skip. The division
// drops a trailing piece shorter than one float, and copying the bytes avoids reading a string's
// buffer through a float pointer.
std::vector<float> read_raw_floats(const std::filesystem::path& path) {
    const std::string bytes = vantorell_testing::read_file(path);
    std::vector<float> out(bytes.size() / sizeof(float));
    std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
    return out;
}

// Runs mono samples through the tone on both sides of a stereo stream (the right side inverted,
// so the two channels' filters cannot share state unnoticed) and returns the left side; checks
// the right side mirrors it.
std::vector<float> through_tone(Tone& tone, const std::vector<float>& mono) {
    std::vector<float> stereo(mono.size() * 2);
    for (std::size_t i = 0; i < mono.size(); ++i) {
        stereo[2 * i] = mono[i];
        stereo[2 * i + 1] = -mono[i];
    }
    tone.process(stereo);
    std::vector<float> left(mono.size());
    for (std::size_t i = 0; i < mono.size(); ++i) {
        left[i] = stereo[2 * i];
        // Exact equality is fair here: with equal coefficients, negating the input only flips the
        // sign of every product and sum, so rounding falls the same way on both sides. A section
        // fed by both channels, or set differently on one, breaks the mirror.
        EXPECT_EQ(stereo[2 * i + 1], -stereo[2 * i]) << "frame " << i;
    }
    return left;
}

// sox's own shelving and peaking filters are the same cookbook sections; they are the oracle.
TEST(Tone, MatchesSoxOnWhiteNoise) {
    if (!vantorell_testing::have_program("sox")) GTEST_SKIP() << "sox is not installed";
    struct Case {
        std::uint32_t rate;
        ToneSettings settings;
        std::string effects;
    };
    // The effects string must name the same gains as the settings beside it, in the order low,
    // mid, high. Single-band cases come first, so a failure there points at one section before the
    // chained cases run.
    const Case cases[] = {
        {44100, {6, 0, 0}, "bass 6 120 1s"},
        {48000, {-6, 0, 0}, "bass -6 120 1s"},
        {44100, {0, 6, 0}, "equalizer 1000 1q 6"},
        {48000, {0, -4.5f, 0}, "equalizer 1000 1q -4.5"},
        {44100, {0, 0, -6}, "treble -6 8000 1s"},
        {48000, {0, 0, 6}, "treble 6 8000 1s"},
        {44100, {3, -2, 5}, "bass 3 120 1s equalizer 1000 1q -2 treble 5 8000 1s"},
        {48000, {-6, 6, -6}, "bass -6 120 1s equalizer 1000 1q 6 treble -6 8000 1s"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} Hz: {}", c.rate, c.effects));
        const auto noise = dir / "noise.f32";
        const auto filtered = dir / "filtered.f32";
        // Quiet enough that +6 dB in every band never clips inside sox.
        vantorell_testing::must(fmt::format(
            "sox -D -R -n -r {0} -c 1 -t raw -e floating-point -b 32 {1} synth 1 whitenoise vol 0.2", c.rate,
            noise.string()));
        // Raw files carry no header, so rate, channels and sample type are spelled out again for
        // the input. -D keeps sox from adding dither, which would show up as a difference.
        vantorell_testing::must(fmt::format(
            "sox -D -R -r {0} -c 1 -t raw -e floating-point -b 32 {1} -t raw -e floating-point -b 32 {2} {3}", c.rate,
            noise.string(), filtered.string(), c.effects));
        const auto input = read_raw_floats(noise);
        const auto expected = read_raw_floats(filtered);
        // One second of noise is exactly `rate` samples. Together with the next check this also
        // keeps the index into `expected` in range below.
        ASSERT_EQ(input.size(), c.rate);
        ASSERT_EQ(expected.size(), input.size());

        Tone tone;
        tone.set(c.settings, c.rate);
        const auto got = through_tone(tone, input);
        double worst = 0;
        for (std::size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::fabs(double(got[i]) - expected[i]));
        // Floats between 0.25 and 0.5 lie about 3e-8 apart, so this allows a few rounding steps
        // and no real difference in the curve.
        EXPECT_LE(worst, 1e-7);
    }
}

TEST(Tone, GainsBelowTheThresholdPassSamplesBitForBit) {
    struct Case {
        ToneSettings settings;
        bool active;
    };
    // The threshold itself counts as on: 0.04 is off and 0.05 is on, for either sign and in each
    // band. The last row shows that gains that are not finite switch their band off instead of
    // reaching the coefficients.
    const Case cases[] = {
        {{0, 0, 0}, false},
        {{0.04f, -0.04f, 0.04f}, false},
        {{0.05f, 0, 0}, true},
        {{0, -0.05f, 0}, true},
        {{0, 0, 0.05f}, true},
        {{NAN, INFINITY, -INFINITY}, false},
    };
    std::vector<float> input(4096);
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<float>(std::sin(0.37 * i) * 0.9);
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} {} {}", c.settings.low, c.settings.mid, c.settings.high));
        Tone tone;
        tone.set(c.settings, 44100);
        EXPECT_EQ(tone.active(), c.active);
        std::vector<float> out = input;
        tone.process(out);
        if (c.active) {
            // Even 0.05 dB is a factor of about 1.006, far more than float rounding can hide.
            EXPECT_NE(out, input);
        } else {
            // Compares bytes because == would accept -0.0 for 0.0, and the first input sample is
            // exactly 0.
            EXPECT_EQ(std::memcmp(out.data(), input.data(), input.size() * sizeof(float)), 0);
        }
    }
}

// A band whose centre lies near or above Nyquist would be unstable: it is off instead, and no
// setting at any rate turns loud noise into anything but bounded samples.
TEST(Tone, BandsNearNyquistAreOffAndNothingBlowsUp) {
    // With the limit at 0.45 times the rate, 11025 Hz gives 4961 and 16000 Hz gives 7200, both
    // below the 8 kHz centre, while 22050 Hz gives 9922. Reusing one object also shows that `set`
    // turns a switch on again.
    Tone tone;
    tone.set({0, 0, 6}, 11025);
    EXPECT_FALSE(tone.high_on);
    tone.set({0, 0, 6}, 16000);
    EXPECT_FALSE(tone.high_on);
    tone.set({0, 0, 6}, 22050);
    EXPECT_TRUE(tone.high_on);

    std::vector<float> noise(2 * 20000);
    std::uint32_t seed = 1;
    for (float& s : noise) {
        // Unsigned arithmetic wraps modulo 2^32, so the noise is the same on every run. The next
        // line maps it to -1..1: the first seed, 1015568748, becomes about -0.527.
        seed = seed * 1664525u + 1013904223u;
        s = static_cast<float>(seed) / 4294967296.0f * 2.0f - 1.0f;
    }
    // The rates straddle the band limits: at 250 Hz all bands are off (limit 112.5), at 2000 Hz
    // only the low one is on (limit 900), and 17000 and 17800 Hz put the limit at 7650 and 8010,
    // just either side of the high band.
    for (std::uint32_t rate : {1u, 250u, 2000u, 8000u, 11025u, 16000u, 17000u, 17800u, 22050u, 44100u, 384000u}) {
        for (float gain : {-6.0f, 6.0f, 12.0f}) {
            SCOPED_TRACE(fmt::format("{} Hz, {} dB", rate, gain));
            tone.set({gain, gain, gain}, rate);
            std::vector<float> out = noise;
            tone.process(out);
            float peak = 0;
            // std::max would silently drop a NaN, so any sample that is not finite sets the peak
            // to infinity, and it stays there for the rest of the loop.
            for (float s : out) peak = std::isfinite(s) ? std::max(peak, std::fabs(s)) : INFINITY;
            EXPECT_LT(peak, 20.0f);
        }
    }
}

// The response sits at the same frequencies whatever the rate.
TEST(Tone, SineGainsAtBothRates) {
    struct Case {
        ToneSettings settings;
        double hz;
        double gain_db;
        double tolerance_db;
    };
    // The peak reaches its full gain exactly at its centre, hence the tight 0.01 dB. Shelves only
    // approach theirs, so the points at 30 Hz and 18 kHz get wider tolerances.
    const Case cases[] = {
        {{0, 6, 0}, 1000, 6.0, 0.01},  {{0, 6, 0}, 50, 0.0, 0.1},     {{0, 6, 0}, 15000, 0.0, 0.2},
        {{-6, 0, 0}, 30, -6.0, 0.5},   {{-6, 0, 0}, 1000, 0.0, 0.2},  {{0, 0, 6}, 18000, 6.0, 0.7},
    };
    for (std::uint32_t rate : {44100u, 48000u}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(fmt::format("{} Hz rate, {} Hz sine", rate, c.hz));
            Tone tone;
            tone.set(c.settings, rate);
            const std::size_t frames = rate * 2;
            std::vector<float> mono(frames);
            for (std::size_t i = 0; i < frames; ++i) {
                mono[i] = static_cast<float>(0.25 * std::sin(2 * std::numbers::pi * c.hz * i / rate));
            }
            const auto out = through_tone(tone, mono);
            // RMS over the second half, after the filters have settled.
            double in_sum = 0, out_sum = 0;
            // The second half lasts one second and every test frequency is a whole number of
            // hertz, so both sums cover complete periods.
            for (std::size_t i = frames / 2; i < frames; ++i) {
                in_sum += double(mono[i]) * mono[i];
                out_sum += double(out[i]) * out[i];
            }
            // The sums are of squares, hence 10 and not 20 before the logarithm: doubling the
            // amplitude gives a ratio of 4, or 6.02 dB.
            EXPECT_NEAR(10 * std::log10(out_sum / in_sum), c.gain_db, c.tolerance_db);
        }
    }
}

TEST(Tone, SetClearsTheFilterMemories) {
    Tone tone;
    tone.set({6, 6, 6}, 48000);
    std::vector<float> burst(512, 0.5f);
    tone.process(burst);
    // The same gains and rate on purpose: the memories must be cleared even when no coefficient
    // changes. Otherwise the burst would ring on into the silence.
    tone.set({6, 6, 6}, 48000);
    std::vector<float> silence(512, 0.0f);
    tone.process(silence);
    for (float s : silence) ASSERT_EQ(s, 0.0f);
}

} // namespace
} // namespace vantorell_ui::play
