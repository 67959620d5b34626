#include "audio/resample.h"
#include "audio/resample_testing.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <numbers>
#include <random>

#include <gtest/gtest.h>

namespace vantorell_audio {
namespace {

using resample::Resampler;

std::vector<float> noise(std::size_t count, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> v(count);
    for (float& x : v) x = dist(rng);
    return v;
}

std::vector<float> convert(std::uint32_t from, std::uint32_t to, const std::vector<float>& input, std::size_t chunk) {
    auto r = Resampler::create(from, to);
    EXPECT_TRUE(r.has_value());
    std::vector<float> out;
    for (std::size_t i = 0; i < input.size(); i += chunk) {
        const std::size_t n = std::min(chunk, input.size() - i);
        auto part = r->process(std::span<const float>(input).subspan(i, n));
        out.insert(out.end(), part->begin(), part->end());
    }
    auto rest = r->finish();
    out.insert(out.end(), rest->begin(), rest->end());
    return out;
}

using testing::convert_directly;
using testing::expect_within_one_step;

void expect_same_bits(const std::vector<float>& a, const std::vector<float>& b) {
    ASSERT_EQ(a.size(), b.size());
    std::size_t differing = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::bit_cast<std::uint32_t>(a[i]) != std::bit_cast<std::uint32_t>(b[i])) {
            if (differing++ < 5) ADD_FAILURE() << "sample " << i << ": " << a[i] << " vs " << b[i];
        }
    }
    EXPECT_EQ(differing, 0u);
}

TEST(DownmixMono, AveragesWholeFrames) {
    struct Case {
        const char* name;
        std::vector<float> input;
        std::size_t channels;
        std::vector<float> expected;
    };
    const Case cases[] = {
        {"stereo drops the lone trailing sample", {1.0f, 0.0f, 0.5f, 0.5f, 0.25f}, 2, {0.5f, 0.5f}},
        {"mono is unchanged", {1.0f, 0.0f, 0.25f}, 1, {1.0f, 0.0f, 0.25f}},
        {"zero channels is unchanged", {0.75f, -1.0f}, 0, {0.75f, -1.0f}},
        // Summed in order in single precision, then scaled by the single-precision 1/3.
        {"three channels", {0.1f, 0.2f, 0.3f}, 3, {((0.0f + 0.1f) + 0.2f + 0.3f) * (1.0f / 3.0f)}},
        {"fewer samples than a frame", {0.5f}, 2, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(downmix_mono(c.input, c.channels), c.expected);
    }
    // Stereo, bit for bit the running sum from +0 (whatever the way it is computed): signed
    // zeros, infinities, NaN and odd lengths included.
    std::vector<float> stereo = {-0.0f, -0.0f, -0.0f, 0.0f, 1e38f, 1e38f, INFINITY, -INFINITY, NAN, 1.0f};
    for (int i = 0; i < 2001; ++i) stereo.push_back(static_cast<float>(std::sin(i * 0.37)) * (i % 7 == 0 ? -1e-40f : 0.9f));
    const std::vector<float> mono = downmix_mono(stereo, 2);
    ASSERT_EQ(mono.size(), stereo.size() / 2);
    for (std::size_t i = 0; i < mono.size(); ++i) {
        float sum = 0.0f;
        sum += stereo[2 * i];
        sum += stereo[2 * i + 1];
        const float expected = sum * 0.5f;
        EXPECT_EQ(std::memcmp(&mono[i], &expected, sizeof expected), 0) << "frame " << i << ": " << mono[i] << " vs " << expected;
    }
    EXPECT_FALSE(std::signbit(mono[0]));
}

TEST(Resampler, RefusesZeroRate) {
    for (auto [from, to] : {std::pair<std::uint32_t, std::uint32_t>{0, 11025}, {44100, 0}, {0, 0}}) {
        auto r = Resampler::create(from, to);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().text(), "sample rate must be greater than zero");
    }
}

TEST(Resampler, EqualRatesPassThrough) {
    auto r = Resampler::create(48000, 48000);
    ASSERT_TRUE(r.has_value());
    const std::vector<float> input = noise(1000, 1);
    EXPECT_EQ(*r->process(input), input);
    EXPECT_EQ(*r->process(std::span<const float>(input).first(7)), std::vector<float>(input.begin(), input.begin() + 7));
    EXPECT_TRUE(r->finish()->empty());
}

TEST(Resampler, OneSecondAt44100GivesLookAheadThenTail) {
    auto r = Resampler::create(44100, 11025);
    ASSERT_TRUE(r.has_value());
    const std::vector<float> input = noise(44100, 2);
    EXPECT_EQ(r->process(input)->size(), 11017u);
    EXPECT_EQ(r->finish()->size(), 8u);
}

TEST(Resampler, OutputCountIsCeilingOfInputOverStep) {
    struct Case {
        std::uint32_t from, to;
        std::size_t inputs, outputs;
    };
    const Case cases[] = {
        // A running sum of the step 48000/11025 would fall just short of 48000 after 11025 steps
        // (and of 24000 after 33075 steps of 8000/11025) and give one output too many.
        {44100, 11025, 44101, 11026}, {48000, 11025, 48000, 11025}, {48000, 11025, 100, 23},
        {8000, 11025, 24000, 33075},  {11025, 48000, 1000, 4354},   {96000, 48000, 5, 3},
        {44100, 11025, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.from << " -> " << c.to << ", " << c.inputs << " inputs");
        EXPECT_EQ(convert(c.from, c.to, noise(c.inputs, 3), 4096).size(), c.outputs);
    }
}

// The count a converted stream promises, ceil(inputs * to / from) in integers, is the count it
// gives, for every common rate and for lengths that make the last position fall on the end.
TEST(Resampler, GivesExactlyTheCountItPromises) {
    const std::uint32_t rates[] = {8000, 11025, 16000, 22050, 32000, 37800, 44100, 48000, 88200, 96000, 192000};
    for (const std::uint32_t from : rates) {
        for (const std::uint32_t to : {11025u, 48000u}) {
            if (from == to) continue;
            for (const std::size_t inputs : {std::size_t{1}, std::size_t{from}, std::size_t{3} * from + 7}) {
                SCOPED_TRACE(::testing::Message() << from << " -> " << to << ", " << inputs << " inputs");
                const std::uint64_t promised = (std::uint64_t{inputs} * to + from - 1) / from;
                EXPECT_EQ(convert(from, to, std::vector<float>(inputs, 0.25f), 65536).size(), promised);
            }
        }
    }
}

// Streaming (chunks of any size, held input trimmed as it goes) and the cached weights of a whole
// ratio give the very numbers of the formula evaluated tap by tap over the whole input.
TEST(Resampler, WholeRatiosMatchTheDirectFormulaBitForBit) {
    struct Case {
        std::uint32_t from, to;
        std::size_t chunk;
    };
    const Case cases[] = {{44100, 11025, 8192}, {22050, 11025, 1000}, {96000, 48000, 4096}, {88200, 11025, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.from << " -> " << c.to << " in chunks of " << c.chunk);
        // Long enough for the held input to be trimmed several times.
        std::vector<float> input = noise(40000, c.from + c.to);
        expect_same_bits(convert(c.from, c.to, input, c.chunk), convert_directly(c.from, c.to, input));
    }
}

// Other ratios compute their weights by angle addition: an output may differ from the formula's
// by one float step, at most once in 100,000 outputs.
TEST(Resampler, OtherRatiosStayWithinOneStepOfTheDirectFormula) {
    struct Case {
        std::uint32_t from, to;
        std::size_t chunk;
    };
    const Case cases[] = {
        {48000, 11025, 16384}, {32000, 11025, 777}, {96000, 11025, 4096}, {88200, 48000, 1152},
        {8000, 48000, 333},    {44100, 48000, 1},   {11025, 44100, 5000}, {7, 3, 100},
        // Rates that share no large factor: too many offsets to keep their weights.
        {44056, 11025, 4096},  {11025, 47999, 700},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.from << " -> " << c.to << " in chunks of " << c.chunk);
        std::vector<float> input = noise(c.from < 20000 ? 12000 : 40000, c.from + c.to);
        expect_within_one_step(convert(c.from, c.to, input, c.chunk), convert_directly(c.from, c.to, input));
    }
}

TEST(Resampler, ChunkSizeDoesNotChangeTheOutput) {
    const std::vector<float> input = noise(30000, 4);
    for (auto [from, to] : {std::pair<std::uint32_t, std::uint32_t>{44100, 11025}, {48000, 11025}, {44100, 48000}}) {
        SCOPED_TRACE(::testing::Message() << from << " -> " << to);
        const std::vector<float> whole = convert(from, to, input, input.size());
        expect_same_bits(convert(from, to, input, 1), whole);
        expect_same_bits(convert(from, to, input, 8191), whole);
    }
}

TEST(Resampler, NonFiniteInputReachesOnlyNearbyOutputs) {
    std::vector<float> input(4000, 0.25f);
    input[2000] = std::numeric_limits<float>::infinity();
    const std::vector<float> out = convert(44100, 11025, input, 512);
    expect_same_bits(out, convert_directly(44100, 11025, input));
    EXPECT_FALSE(std::isfinite(out[500]));
    EXPECT_TRUE(std::isfinite(out[400]));
    EXPECT_TRUE(std::isfinite(out[600]));
}

// Taps before the start and after the end read silence but keep their weights, so an output
// centred on the first or the last input sample sees about half the signal (half the window,
// plus half of the centre tap).
TEST(Resampler, ConstantInputIsHalvedOnlyAtTheEnds) {
    const std::vector<float> out = convert(44100, 11025, std::vector<float>(44097, 0.8f), 4096);
    ASSERT_EQ(out.size(), 11025u); // the last output sits on input 44096, the last sample
    EXPECT_GT(out.front(), 0.8f * 0.5f);
    EXPECT_LT(out.front(), 0.8f * 0.7f);
    EXPECT_NEAR(out.back(), out.front(), 1e-6f);
    for (std::size_t i = 20; i < out.size() - 20; ++i) ASSERT_NEAR(out[i], 0.8f, 1e-5f) << i;
}

// A tone well inside the new band keeps its level; one above the new Nyquist frequency is removed.
TEST(Resampler, KeepsThePassBandAndRemovesWhatWouldAlias) {
    auto rms_after = [](double hz) {
        std::vector<float> input(44100);
        for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * hz * i / 44100.0));
        const std::vector<float> out = convert(44100, 11025, input, 4096);
        double sum = 0.0;
        for (std::size_t i = 1000; i < 10000; ++i) sum += static_cast<double>(out[i]) * out[i];
        return std::sqrt(sum / 9000.0);
    };
    EXPECT_NEAR(rms_after(1000.0), 0.5 / std::numbers::sqrt2, 0.005);
    EXPECT_LT(rms_after(9000.0), 0.5 / std::numbers::sqrt2 * 1e-3);
}

} // namespace
} // namespace vantorell_audio
