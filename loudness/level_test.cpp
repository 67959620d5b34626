#include "loudness/level.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <ebur128.h>
#include <gtest/gtest.h>

#include "loudness/true_peak.h"
#include "testing/testing.h"

namespace vantorell_loudness::level {
namespace {

using vantorell_testing::TempDir;

// Our high-pass divides its 1, -2, 1 numerator by a0, which lowers every reading by 20*log10(a0)
// against a meter that does not (about 0.043 dB at 48 kHz).
double a0_offset_db(double rate) {
    const double k = std::tan(119.8061151453059 / rate);
    return 20.0 * std::log10(1.0 + k / 0.5003270373238773 + k * k);
}

struct Reference {
    double integrated;
    double range;
};

// The independent meter.
Reference reference_measure(const std::vector<float>& samples, unsigned rate, unsigned channels) {
    ebur128_state* state = ebur128_init(channels, rate, EBUR128_MODE_I | EBUR128_MODE_LRA);
    EXPECT_NE(state, nullptr);
    EXPECT_EQ(ebur128_add_frames_float(state, samples.data(), samples.size() / channels), EBUR128_SUCCESS);
    Reference out{};
    EXPECT_EQ(ebur128_loudness_global(state, &out.integrated), EBUR128_SUCCESS);
    EXPECT_EQ(ebur128_loudness_range(state, &out.range), EBUR128_SUCCESS);
    ebur128_destroy(&state);
    return out;
}

// Pushes in uneven chunks so block edges fall inside pushes.
std::vector<double> measure_blocks(const std::vector<float>& samples, unsigned rate, unsigned channels) {
    Meter meter(rate, static_cast<std::uint16_t>(channels));
    const std::size_t chunk = 777 * channels;
    for (std::size_t at = 0; at < samples.size(); at += chunk) {
        meter.push(std::span(samples).subspan(at, std::min(chunk, samples.size() - at)));
    }
    return std::move(meter).finish();
}

double amplitude(double dbfs) { return std::pow(10.0, dbfs / 20.0); }

// A tone on every channel (phase shifted per channel), appended to `out`.
void add_tone(std::vector<float>& out, unsigned rate, unsigned channels, double seconds, double hz, double dbfs) {
    const auto frames = static_cast<std::size_t>(std::llround(seconds * rate));
    const double a = amplitude(dbfs);
    for (std::size_t n = 0; n < frames; ++n) {
        for (unsigned c = 0; c < channels; ++c) {
            out.push_back(static_cast<float>(a * std::sin(2 * M_PI * hz * static_cast<double>(n) / rate + c)));
        }
    }
}

void add_noise(std::vector<float>& out, unsigned rate, unsigned channels, double seconds, double dbfs, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    const auto samples = static_cast<std::size_t>(std::llround(seconds * rate)) * channels;
    const auto a = static_cast<float>(amplitude(dbfs));
    for (std::size_t i = 0; i < samples; ++i) out.push_back(a * uniform(random));
}

std::vector<float> read_floats(const std::filesystem::path& path) {
    const std::string bytes = vantorell_testing::read_file(path);
    std::vector<float> out(bytes.size() / sizeof(float));
    std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
    return out;
}

// ---- Against the independent meter ----

struct Signal {
    const char* name;
    unsigned channels;
    void (*make)(std::vector<float>&, unsigned rate, unsigned channels);
};

const Signal signals[] = {
    {"StereoTone", 2, [](std::vector<float>& s, unsigned r, unsigned c) { add_tone(s, r, c, 6.0, 997, -20); }},
    {"MonoLowTone", 1, [](std::vector<float>& s, unsigned r, unsigned c) { add_tone(s, r, c, 6.0, 60, -12); }},
    {"StereoNoise", 2, [](std::vector<float>& s, unsigned r, unsigned c) { add_noise(s, r, c, 6.0, -15, 7); }},
    {"FiveChannelNoise", 5, [](std::vector<float>& s, unsigned r, unsigned c) { add_noise(s, r, c, 4.0, -25, 11); }},
    // Steps far enough apart that the relative gate drops the quiet stretch.
    {"LevelSteps", 2,
     [](std::vector<float>& s, unsigned r, unsigned c) {
         add_tone(s, r, c, 4.0, 440, -12);
         add_tone(s, r, c, 4.0, 440, -40);
         add_noise(s, r, c, 3.0, -25, 3);
         add_tone(s, r, c, 2.0, 3000, -60);
         add_tone(s, r, c, 3.0, 440, -18);
     }},
};

TEST(Meter, IntegratedLoudnessMatchesReference) {
    for (unsigned rate : {22050u, 32000u, 44100u, 48000u, 96000u}) {
        for (const Signal& signal : signals) {
            SCOPED_TRACE(std::string(signal.name) + " at " + std::to_string(rate));
            std::vector<float> samples;
            signal.make(samples, rate, signal.channels);
            const double ours = gated_integrated(measure_blocks(samples, rate, signal.channels));
            const Reference reference = reference_measure(samples, rate, signal.channels);
            EXPECT_NEAR(ours, reference.integrated - a0_offset_db(rate), 0.005);
        }
    }
}

// The loudness test signals of the broadcast recommendation's conformance suite, made with sox:
// a stereo 1 kHz tone at the given levels and durations.
TEST(Meter, ConformanceTonesReadTheirLoudness) {
    if (!vantorell_testing::have_program("sox")) GTEST_SKIP() << "sox not installed";
    struct Case {
        const char* name;
        std::vector<std::pair<double, double>> parts;  // seconds, dBFS
        double expected;
    };
    const Case cases[] = {
        {"Case1", {{20, -23}}, -23.0},
        {"Case2", {{20, -33}}, -33.0},
        {"Case3", {{10, -36}, {60, -23}, {10, -36}}, -23.0},
        {"Case4", {{10, -72}, {10, -36}, {60, -23}, {10, -36}, {10, -72}}, -23.0},
        {"Case5", {{20, -26}, {20.1, -20}, {20, -26}}, -23.0},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> samples;
        for (auto [seconds, dbfs] : c.parts) {
            const auto raw = dir / "part.raw";
            vantorell_testing::must("sox -n -r 48000 -c 2 -e floating-point -b 32 -t raw " +
                                    vantorell_testing::quote(raw.string()) + " synth " + std::to_string(seconds) +
                                    " sine 1000 gain " + std::to_string(dbfs));
            const auto part = read_floats(raw);
            samples.insert(samples.end(), part.begin(), part.end());
        }
        const double ours = gated_integrated(measure_blocks(samples, 48000, 2));
        EXPECT_NEAR(ours + a0_offset_db(48000), c.expected, 0.1);
        EXPECT_NEAR(ours, reference_measure(samples, 48000, 2).integrated - a0_offset_db(48000), 0.005);
    }
}

// On plateaus both ways of taking the percentiles land inside the plateaus.
TEST(Meter, LoudnessRangeOfPlateausMatchesReference) {
    struct Case {
        const char* name;
        std::vector<std::pair<double, double>> parts;  // seconds, dBFS
    };
    const Case cases[] = {
        {"TenDown", {{20, -20}, {20, -30}}},
        {"SixUpThenDown", {{15, -26}, {20, -20}, {15, -24}}},
        {"Flat", {{30, -18}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> samples;
        for (auto [seconds, dbfs] : c.parts) add_tone(samples, 48000, 2, seconds, 1000, dbfs);
        const float ours = loudness_range(short_term(measure_blocks(samples, 48000, 2)));
        EXPECT_NEAR(ours, reference_measure(samples, 48000, 2).range, 0.05);
    }
}

// ---- Meter details ----

TEST(Meter, BlockLengthIsATenthOfTheRate) {
    const std::pair<unsigned, std::size_t> cases[] = {{44100, 4410}, {48000, 4800}, {11025, 1102}, {5, 1}};
    for (auto [rate, expected] : cases) EXPECT_EQ(Meter(rate, 2).block_len(), expected) << rate;
}

TEST(Meter, PartialLastBlockCountsOnlyWhenOverHalf) {
    struct Case {
        std::size_t frames;
        std::size_t blocks;
    };
    // 4800 frames per block at 48 kHz.
    const Case cases[] = {{2400, 0}, {2401, 1}, {7200, 1}, {7201, 2}, {9600, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frames);
        std::vector<float> samples;
        add_tone(samples, 48000, 1, static_cast<double>(c.frames) / 48000, 1000, -20);
        Meter meter(48000, 1);
        meter.push(samples);
        const auto blocks = std::move(meter).finish();
        ASSERT_EQ(blocks.size(), c.blocks);
        if (c.frames == 7201) {
            // The last block is the mean over the 2401 frames it holds, not over a whole block.
            EXPECT_NEAR(blocks[1] / blocks[0], 1.0, 0.01);
        }
    }
}

TEST(Meter, ShortStreamHasNoLoudness) {
    std::vector<float> samples;
    add_tone(samples, 48000, 2, 0.05, 1000, -10);
    const auto blocks = measure_blocks(samples, 48000, 2);
    EXPECT_TRUE(blocks.empty());
    EXPECT_EQ(gated_integrated(blocks), -200.0);
    EXPECT_TRUE(short_term(blocks).empty());
    EXPECT_EQ(loudness_range(short_term(blocks)), 0.0f);
}

TEST(Meter, UsesOnlyWholeFramesOfEachPush) {
    // One frame per block at 10 Hz, so every frame shows.
    const std::vector<float> samples = {0.5f, -0.25f, 0.75f, 0.1f, 0.9f, -0.3f, 0.2f, 0.4f};
    Meter whole(10, 2);
    whole.push(std::span(samples).first(4));
    whole.push(std::span(samples).subspan(4));
    Meter ragged(10, 2);
    ragged.push(std::span(samples).first(5));  // the fifth sample is dropped, not carried over
    ragged.push(std::span(samples).subspan(4));
    EXPECT_EQ(std::move(ragged).finish(), std::move(whole).finish());
}

TEST(Meter, NonFiniteSamplesCountAsSilence) {
    std::vector<float> clean;
    add_tone(clean, 44100, 2, 3.0, 440, -20);
    for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                      -std::numeric_limits<float>::infinity()}) {
        auto poisoned = clean;
        auto zeroed = clean;
        poisoned[20001] = bad;
        zeroed[20001] = 0.0f;
        const auto blocks = measure_blocks(poisoned, 44100, 2);
        EXPECT_EQ(blocks, measure_blocks(zeroed, 44100, 2));
        EXPECT_NEAR(gated_integrated(blocks), gated_integrated(measure_blocks(clean, 44100, 2)), 0.01);
    }
}

// ---- Measures on block lists ----

double power_of(double lufs) { return std::pow(10.0, (lufs + 0.691) / 10.0); }

TEST(GatedIntegrated, FloorsAndGates) {
    const double p = power_of(-20);
    struct Case {
        const char* name;
        std::vector<double> blocks;
        double expected;
    };
    const Case cases[] = {
        {"NoBlocks", {}, -200.0},
        {"SilenceOfThreeBlocks", {0, 0, 0}, -200.0},
        {"SilenceOfFourBlocks", {0, 0, 0, 0}, -70.0},
        {"SilenceOfManyBlocks", std::vector<double>(50, 0.0), -70.0},
        // Fewer than four blocks: the plain mean, even far below the absolute gate.
        {"ThreeBlocksUngated", {p, p, power_of(-90)}, loudness_of((2 * p + power_of(-90)) / 3)},
        {"FourBlocksOneWindow", {p, p, p, power_of(-30)}, loudness_of((3 * p + power_of(-30)) / 4)},
        {"BelowAbsoluteGate", std::vector<double>(10, power_of(-75)), -70.0},
        // Windows: 1, 0.7525, 0.505, 0.2575 and 0.01 of p; the mean is 0.505 p, so the relative
        // threshold is 0.0505 p and only the last window is dropped.
        {"RelativeGate", {p, p, p, p, p / 100, p / 100, p / 100, p / 100}, loudness_of(p * 2.515 / 4)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NEAR(gated_integrated(c.blocks), c.expected, 1e-9);
    }
}

TEST(ShortTerm, WindowIsCentredAndCutAtTheEnds) {
    EXPECT_EQ(short_term(std::vector<double>{1, 1, 1}), (std::vector<float>{-200, -200, -200}));
    EXPECT_EQ(short_term(std::vector<double>{0, 0, 0, 0}), (std::vector<float>(4, -200)));

    // The first block's window holds the first 15 blocks, the last one's the last 16.
    std::vector<double> blocks(40, 1.0);
    blocks[0] = 16.0;
    blocks[39] = 17.0;
    auto curve = short_term(blocks);
    ASSERT_EQ(curve.size(), 40u);
    EXPECT_FLOAT_EQ(curve[0], static_cast<float>(loudness_of(2.0)));
    EXPECT_FLOAT_EQ(curve[39], static_cast<float>(loudness_of(2.0)));

    // Block 20 is in the windows of blocks 6 to 35 (1.5 s either side of their starts).
    std::vector<double> spike(60, 1e-6);
    spike[20] = 1.0;
    curve = short_term(spike);
    EXPECT_LT(curve[5], -50.0f);
    EXPECT_GT(curve[6], -20.0f);
    EXPECT_GT(curve[35], -20.0f);
    EXPECT_LT(curve[36], -50.0f);
    for (float v : short_term(std::vector<double>(8, 0.01))) EXPECT_NE(v, -200.0f);
}

TEST(LoudnessRange, PercentilesWithoutInterpolation) {
    std::vector<float> twenty;
    for (int i = 1; i <= 20; ++i) twenty.push_back(-30.0f + static_cast<float>(i));  // -29 ... -10
    struct Case {
        const char* name;
        std::vector<float> curve;
        float expected;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const Case cases[] = {
        {"FourValuesIsFullSpread", {-20, -30, -25, -21}, 10.0f},
        {"TwentyValues", twenty, -10.0f - -27.0f},
        {"TooFewQualify", {-20, -30, -45, -200}, 0.0f},
        {"MinusFortyFiveExcluded", {-45, -20, -22, -24, -26}, 6.0f},
        {"NonFiniteExcluded", {nan, inf, -20, -22, -24, -30}, 10.0f},
        {"AllEqual", {-20, -20, -20, -20}, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(loudness_range(c.curve), c.expected);
    }
}

// ---- Gain plan ----

std::vector<double> steady(double lufs, std::size_t blocks) { return std::vector<double>(blocks, power_of(lufs)); }

TEST(PlanGains, WantedGainIsClampedToTheLimits) {
    struct Case {
        const char* name;
        double lufs;
        LevelParams params;
        float db;
    };
    const Case cases[] = {
        {"BoostClamped", -30, {}, 8.0f},
        {"CutWithinLimit", -2, {}, -12.0f},
        {"CutClamped", 0, {.max_cut = 6.0f}, -6.0f},
        {"AtTarget", -14, {}, 0.0f},
        {"OtherTarget", -23, {.target_lufs = -20.0f}, 3.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The smoother starts at the first wish, so a steady input gets its gain from block 0.
        const auto gains = plan_gains(steady(c.lufs, 50), c.params);
        ASSERT_EQ(gains.size(), 50u);
        for (float g : gains) EXPECT_NEAR(20 * std::log10(g), c.db, 1e-3);
    }
}

TEST(PlanGains, QuietBlocksWantNothingButMoveTheSmoother) {
    EXPECT_TRUE(plan_gains(std::vector<double>{}, {}).empty());
    for (float g : plan_gains(steady(-55, 40), {})) EXPECT_EQ(g, 1.0f);

    // 40 blocks at -30 (want +8), then quiet ones: the gain falls back towards 0 dB smoothly.
    auto blocks = steady(-30, 40);
    const auto quiet = steady(-80, 100);
    blocks.insert(blocks.end(), quiet.begin(), quiet.end());
    const auto gains = plan_gains(blocks, {});
    EXPECT_NEAR(20 * std::log10(gains[0]), 8.0, 1e-3);
    // Windows reach 1.5 s back: from block 55 on they hold only quiet blocks.
    EXPECT_NEAR(20 * std::log10(gains[54]), 8.0, 1e-3);
    for (std::size_t i = 56; i < gains.size(); ++i) {
        EXPECT_LT(gains[i], gains[i - 1]);
        EXPECT_GT(gains[i], 1.0f);
    }
}

TEST(PlanGains, ShortTimeConstantCountsAsOneBlock) {
    auto blocks = steady(-30, 60);
    const auto loud = steady(-5, 60);
    blocks.insert(blocks.end(), loud.begin(), loud.end());
    const auto reference = plan_gains(blocks, {.tau = 0.05f});
    EXPECT_EQ(plan_gains(blocks, {.tau = 0.01f}), reference);
    EXPECT_EQ(plan_gains(blocks, {.tau = std::numeric_limits<float>::quiet_NaN()}), reference);
    EXPECT_NE(plan_gains(blocks, {.tau = 6.0f}), reference);
}

// ---- Limiter ----

TEST(Limiter, LookaheadIsTenMilliseconds) {
    const std::pair<unsigned, std::size_t> cases[] = {{44100, 441}, {48000, 480}, {22050, 221}, {100, 8}, {1000, 10}};
    for (auto [rate, expected] : cases) EXPECT_EQ(Limiter(rate, 2, -1.0f).lookahead(), expected) << rate;
}

std::vector<float> run_limiter(Limiter& limiter, const std::vector<float>& samples, std::size_t channels) {
    std::vector<float> out;
    for (std::size_t at = 0; at < samples.size(); at += channels) {
        limiter.process_frame(std::span(samples).subspan(at, channels), out);
    }
    limiter.flush(out);
    return out;
}

TEST(Limiter, SpikeDropsGainAheadAndRecoversPerSample) {
    // A 1.0 spike on the left channel of a quiet stereo bed, ceiling -1 dBTP, at 48 kHz: a
    // lookahead of 480 frames, the last 448 of them (all but the interpolator's 32) a ramp.
    std::vector<float> in(2 * 3000, 0.001f);
    in[2 * 1000] = 1.0f;
    Limiter limiter(48000, 2, -1.0f);
    const auto out = run_limiter(limiter, in, 2);
    ASSERT_EQ(out.size(), in.size());
    const float ceiling = std::pow(10.0f, -1.0f / 20.0f);
    const auto gain = [&](std::size_t i) { return out[i] / in[i]; };

    for (std::size_t i = 0; i < 2 * 520; ++i) ASSERT_EQ(out[i], in[i]) << i;  // before the lookahead
    // The gain falls from the moment the spike comes in view, step by step, and has reached the
    // ceiling by the time the frames next to the spike leave.
    for (std::size_t i = 2 * 520; i < 2 * 968; ++i) {
        ASSERT_LT(gain(i), gain(i - 1)) << i;
    }
    for (std::size_t i = 2 * 968; i < 2 * 1000; ++i) ASSERT_NEAR(gain(i), ceiling, 1e-6f) << i;
    EXPECT_NEAR(out[2 * 1000], ceiling, 1e-6f);
    EXPECT_LE(limiter.peak(), ceiling * (1.0f + 1e-6f));
    // Then the gain recovers towards 1, one step per sample (so the right channel is always a
    // step ahead of the left), rising with every sample.
    for (std::size_t i = 2 * 1001; i < 2 * 3000; ++i) {
        ASSERT_GT(gain(i), gain(i - 1)) << i;
        ASSERT_LE(gain(i), 1.0f) << i;
    }
    EXPECT_GT(gain(2 * 3000 - 1), 0.94f);
}

TEST(Limiter, InterSamplePeakCounts) {
    // 0, 1, 1, 0: the band-limited curve halfway between the two ones reaches 2 sinc(1/2) = 4/pi,
    // above every sample, and the limiter holds that point (with its margin) at a 0 dBTP ceiling.
    std::vector<float> in(200, 0.0f);
    in[100] = in[101] = 1.0f;
    Limiter limiter(48000, 1, 0.0f);
    const auto out = run_limiter(limiter, in, 1);
    EXPECT_EQ(out[100], out[101]);
    EXPECT_NEAR(out[100], 1.0 / (4.0 / M_PI * Limiter::point_margin), 0.01);
}

TEST(Limiter, LeavesSignalsUnderTheCeilingAlone) {
    struct Case {
        const char* name;
        float level;
        float ceiling_db;
    };
    const Case cases[] = {
        {"EstimateExactlyAtCeiling", 1.0f, 0.0f},
        {"TinyAgainstTinyCeiling", 1e-9f, -200.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A lone sample: the cubic around it stays under it.
        std::vector<float> in(600, 0.0f);
        in[300] = c.level;
        Limiter limiter(48000, 1, c.ceiling_db);
        EXPECT_EQ(run_limiter(limiter, in, 1), in);
    }
}

TEST(Limiter, ShortStreamComesOutOfTheFlush) {
    std::vector<float> in(2 * 100, 0.5f);
    in[2 * 99] = 2.0f;
    Limiter limiter(48000, 2, -1.0f);
    std::vector<float> out;
    for (std::size_t at = 0; at < in.size(); at += 2) limiter.process_frame(std::span(in).subspan(at, 2), out);
    EXPECT_TRUE(out.empty());
    limiter.flush(out);
    ASSERT_EQ(out.size(), in.size());
    // Every frame sees the last one, loudest of all (with the curve that rings on after it), so
    // all leave at one gain.
    const float gain = out[0] / in[0];
    EXPECT_LE(gain, std::pow(10.0f, -1.0f / 20.0f) / 2.0f);
    EXPECT_GT(gain, std::pow(10.0f, -1.0f / 20.0f) / 2.0f / 1.1f);
    for (std::size_t i = 0; i < in.size(); ++i) EXPECT_EQ(out[i], in[i] * gain) << i;
}

// The limiter as written in its plainest form: every frame looks at every held peak. The peak
// estimates come from the true-peak detector, which has tests of its own.
struct PlainLimiter {
    std::size_t channels, lookahead;
    float release, ceiling, gain = 1.0f, peak = 0.0f;
    std::vector<std::vector<float>> held;
    std::vector<float> held_peaks;
    TruePeak detector;
    std::vector<float> envelope;  // the last values of `gain`, newest last

    PlainLimiter(unsigned rate, std::size_t channels, float ceiling_db)
        : channels(channels),
          lookahead(std::max<std::size_t>(static_cast<std::size_t>(std::round(0.01f * static_cast<float>(rate))), 8)),
          release(std::exp(-1.0f / (0.05f * static_cast<float>(rate)))),
          ceiling(std::pow(10.0f, ceiling_db / 20.0f)),
          detector(static_cast<std::uint16_t>(channels)) {}

    void emit(const std::vector<float>& frame, float b, std::vector<float>& out) {
        const float target = b < 1e-8f || b <= ceiling ? 1.0f : ceiling / b;
        // The gain is the average of the envelope over the lookahead less the interpolator's
        // span; before the stream the envelope stands at the first frame's target.
        const std::size_t smoothing = lookahead > TruePeak::taps ? lookahead - TruePeak::taps : 1;
        if (envelope.empty()) envelope.assign(smoothing * channels, target);
        for (float x : frame) {
            gain = target < gain ? target : target + (gain - target) * release;
            envelope.erase(envelope.begin());
            envelope.push_back(gain);
            double sum = 0;
            for (float e : envelope) sum += e;
            const float y = x * static_cast<float>(sum / static_cast<double>(envelope.size()));
            out.push_back(y);
            peak = std::max(peak, std::fabs(y));
        }
    }
    void push(const float* x, std::vector<float>& out) {
        const TruePeak::Reading reading = detector.push(x);
        held.emplace_back(x, x + channels);
        held_peaks.push_back(std::max(reading.samples, reading.points * Limiter::point_margin));
        if (held.size() > lookahead) {
            emit(held.front(), *std::max_element(held_peaks.begin(), held_peaks.end()), out);
            held.erase(held.begin());
            held_peaks.erase(held_peaks.begin());
        }
    }
    void flush(std::vector<float>& out) {
        if (held.empty()) return;
        held_peaks.back() = std::max(held_peaks.back(), detector.drain() * Limiter::point_margin);
        while (!held.empty()) {
            emit(held.front(), *std::max_element(held_peaks.begin(), held_peaks.end()), out);
            held.erase(held.begin());
            held_peaks.erase(held_peaks.begin());
        }
    }
};

TEST(Limiter, RunningMaximumMatchesPlainScan) {
    struct Case {
        unsigned rate;
        std::size_t channels;
        float ceiling_db;
        std::size_t frames;
    };
    const Case cases[] = {{8000, 1, -1.0f, 20000}, {44100, 2, -1.0f, 30000}, {22050, 3, -6.0f, 10000},
                          {48000, 2, 0.0f, 300},   {100, 2, -3.0f, 5000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        // Bursts of loud noise in quiet noise, so the window's maximum keeps changing hands.
        std::mt19937 random(c.rate);
        std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
        std::vector<float> in(c.frames * c.channels);
        for (std::size_t i = 0; i < in.size(); ++i) {
            const bool burst = (i / c.channels / (c.rate / 60 + 7)) % 3 == 1;
            in[i] = uniform(random) * (burst ? 1.6f : 0.3f);
        }
        Limiter limiter(c.rate, static_cast<std::uint16_t>(c.channels), c.ceiling_db);
        const auto out = run_limiter(limiter, in, c.channels);

        PlainLimiter plain(c.rate, c.channels, c.ceiling_db);
        std::vector<float> expected;
        for (std::size_t at = 0; at < in.size(); at += c.channels) plain.push(in.data() + at, expected);
        plain.flush(expected);

        // The same, but for the rounding of the running sum.
        ASSERT_EQ(out.size(), expected.size());
        for (std::size_t i = 0; i < out.size(); ++i) {
            ASSERT_NEAR(out[i], expected[i], 1e-6f * std::fabs(expected[i])) << i;
        }
        EXPECT_NEAR(limiter.peak(), plain.peak, 1e-6f * plain.peak);
        // x * (ceiling / x) may land one rounding step above the ceiling.
        EXPECT_LE(limiter.peak(), std::pow(10.0f, c.ceiling_db / 20.0f) * (1.0f + 1e-6f));
    }
}

// A stream of a few stretches, each a sine, a naive square, white noise, lone clicks or silence,
// at levels from well under to well over full scale.
std::vector<float> generated_stream(std::mt19937& random, unsigned rate, std::size_t channels, std::size_t frames) {
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<float> out;
    out.reserve(frames * channels);
    while (out.size() < frames * channels) {
        const auto length = std::min<std::size_t>(frames - out.size() / channels, 50 + random() % 2000);
        const int kind = static_cast<int>(random() % 5);
        const double level = std::pow(10.0, (unit(random) * 36.0 - 24.0) / 20.0);  // -24 to +12 dBFS
        const double hz = unit(random) * 0.45 * rate;
        const double phase = unit(random) * 2 * M_PI;
        for (std::size_t n = 0; n < length; ++n) {
            for (std::size_t c = 0; c < channels; ++c) {
                const double t = 2 * M_PI * hz * static_cast<double>(n) / rate + phase + static_cast<double>(c);
                double x = 0;
                switch (kind) {
                case 0: x = std::sin(t); break;
                case 1: x = std::sin(t) >= 0 ? 1.0 : -1.0; break;
                case 2: x = 2 * unit(random) - 1; break;
                case 3: x = random() % 97 == 0 ? (random() % 2 ? 1.0 : -1.0) : 0.0; break;
                default: break;
                }
                out.push_back(static_cast<float>(level * x));
            }
        }
    }
    return out;
}

TEST(Limiter, GeneratedStreamsKeepTheRules) {
    // The rules of the limiter (level.h) over generated streams; a failure names its case.
    std::mt19937 random(60);
    const unsigned rates[] = {8000, 22050, 44100, 48000, 96000};
    for (int n = 0; n < 1000; ++n) {
        const unsigned rate = rates[random() % 5];
        const std::size_t channels = 1 + random() % 3;
        const auto ceiling_db = static_cast<float>(-6.0 * std::uniform_real_distribution<double>(0.0, 1.0)(random));
        const std::size_t frames = 100 + random() % 4000;
        const std::vector<float> in = generated_stream(random, rate, channels, frames);
        SCOPED_TRACE(testing::Message() << "case " << n << ": " << rate << " Hz, " << channels << " channels, " << frames
                                        << " frames, ceiling " << ceiling_db << " dBTP");
        Limiter limiter(rate, static_cast<std::uint16_t>(channels), ceiling_db);
        const auto out = run_limiter(limiter, in, channels);
        ASSERT_EQ(out.size(), in.size());

        const float ceiling = std::pow(10.0f, ceiling_db / 20.0f);
        float sample_peak = 0;
        for (std::size_t i = 0; i < in.size(); ++i) {
            // Each sample scaled by a gain in (0, 1].
            if (in[i] != 0.0f) {
                ASSERT_GT(out[i] / in[i], 0.0f) << i;
                ASSERT_LE(out[i] / in[i], 1.0f) << i;
            } else {
                ASSERT_EQ(out[i], 0.0f) << i;
            }
            sample_peak = std::max(sample_peak, std::fabs(out[i]));
        }
        EXPECT_EQ(limiter.peak(), sample_peak);
        EXPECT_LE(sample_peak, ceiling * (1.0f + 1e-6f));

        // The output's true peak, as the detector reads it, stays under the ceiling: the gain
        // ramps rather than steps, so its changes leave no ripple above the margin.
        TruePeak meter(static_cast<std::uint16_t>(channels));
        float read = 0;
        for (std::size_t at = 0; at < out.size(); at += channels) read = std::max(read, meter.push(out.data() + at).peak());
        read = std::max(read, meter.drain());
        EXPECT_LE(read, ceiling * (1.0f + 1e-6f));

        // A stream under the ceiling throughout passes unchanged.
        if (n % 10 == 0) {
            TruePeak input_meter(static_cast<std::uint16_t>(channels));
            float loudest = 0;
            for (std::size_t at = 0; at < in.size(); at += channels) {
                const TruePeak::Reading r = input_meter.push(in.data() + at);
                loudest = std::max({loudest, r.samples, r.points * Limiter::point_margin});
            }
            loudest = std::max(loudest, input_meter.drain() * Limiter::point_margin);
            const float scale = 0.999f * ceiling / std::max(loudest, 1e-6f);
            std::vector<float> quiet(in);
            for (float& x : quiet) x *= scale;
            Limiter untouched(rate, static_cast<std::uint16_t>(channels), ceiling_db);
            EXPECT_EQ(run_limiter(untouched, quiet, channels), quiet);
        }
    }
}

} // namespace
} // namespace vantorell_loudness::level
