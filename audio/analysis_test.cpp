#include "audio/analysis.h"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/testing.h"

namespace vantorell_audio::analysis {
namespace {

using vantorell_testing::must;
using vantorell_testing::quote;
using vantorell_testing::TempDir;

double rms(const std::vector<float>& samples) {
    double sum = 0;
    for (const float s : samples) sum += double(s) * s;
    return samples.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(samples.size()));
}

// A stereo file whose channels cancel and one whose channels agree: the mono signal is their
// average, at the rate asked for, whatever the source's rate; the fraction read climbs by whole
// percents to 1.
TEST(ReadMono, MixesDownConvertsAndTellsHowFarItGot) {
    TempDir dir;
    struct Case {
        const char* name;
        const char* recipe;
        double rms;
    };
    const Case cases[] = {
        {"agreeing channels at 44100 Hz", "-r 44100 -c 2 {} synth 3 sine 440 vol 0.5", 0.5 / std::sqrt(2.0)},
        {"opposite channels at 48000 Hz", "-r 48000 -c 2 {} synth 3 sine 440 sine 440 remix 1 2i", 0.0},
        {"mono at 8000 Hz", "-r 8000 -c 1 {} synth 3 sine 440 vol 0.5", 0.5 / std::sqrt(2.0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir / "source.wav";
        std::string recipe = c.recipe;
        recipe.replace(recipe.find("{}"), 2, quote(path.string()));
        must("sox -n -b 16 " + recipe);

        std::vector<float> mono;
        std::vector<float> fractions;
        const auto read = read_mono(
            path, 11025, [&](std::span<const float> chunk) { mono.insert(mono.end(), chunk.begin(), chunk.end()); },
            {.progress = [&](float f) { fractions.push_back(f); }});
        ASSERT_TRUE(read) << read.error().text();
        EXPECT_FALSE(read->too_long);
        EXPECT_EQ(read->duration_ms(), 3000u);
        EXPECT_EQ(mono.size(), 3u * 11025);
        // The middle, away from the converter's edges.
        const std::vector<float> middle(mono.begin() + 11025, mono.end() - 11025);
        EXPECT_NEAR(rms(middle), c.rms, 0.01);

        ASSERT_FALSE(fractions.empty());
        EXPECT_LE(fractions.size(), 102u);
        for (std::size_t i = 1; i < fractions.size(); ++i) EXPECT_GE(fractions[i], fractions[i - 1]);
        EXPECT_EQ(fractions.back(), 1.0f);
        for (const float f : fractions) EXPECT_EQ(std::round(f * 100.0f), f * 100.0f) << f;
    }
}

TEST(ReadMono, StopsAtTheLengthLimitAndFailsWithTheAudioError) {
    TempDir dir;
    const auto path = dir / "long.flac";
    must("sox -n -r 44100 -c 2 " + quote(path.string()) + " synth 3 sine 440");
    std::size_t handed = 0;
    const auto consume = [&](std::span<const float> chunk) { handed += chunk.size(); };

    // The file states its length: refused before decoding.
    const auto limited = read_mono(path, 11025, consume, {.max_seconds = 2, .progress = {}});
    ASSERT_TRUE(limited) << limited.error().text();
    EXPECT_TRUE(limited->too_long);
    EXPECT_EQ(handed, 0u);
    const auto whole = read_mono(path, 11025, consume, {.max_seconds = 3, .progress = {}});
    ASSERT_TRUE(whole) << whole.error().text();
    EXPECT_FALSE(whole->too_long);

    const auto missing = read_mono(dir / "missing.wav", 11025, consume);
    ASSERT_FALSE(missing);
    ASSERT_NE(missing.error().get<AudioError::Open>(), nullptr);
    EXPECT_EQ(missing.error().get<AudioError::Open>()->path, dir / "missing.wav");
}

// Everything a read hands on and ends with.
struct Heard {
    std::vector<float> mono;
    std::vector<float> fractions;
    std::size_t calls = 0;
    std::string outcome;

    bool operator==(const Heard&) const = default;
};

Heard hear(const std::filesystem::path& path, std::uint64_t max_seconds, bool read_ahead) {
    Heard heard;
    const auto read = read_mono(
        path, 11025,
        [&](std::span<const float> chunk) {
            heard.mono.insert(heard.mono.end(), chunk.begin(), chunk.end());
            ++heard.calls;
        },
        {.max_seconds = max_seconds, .progress = [&](float f) { heard.fractions.push_back(f); }, .read_ahead = read_ahead});
    heard.outcome = read ? "frames " + std::to_string(read->frames) + " at " + std::to_string(read->sample_rate) +
                               (read->too_long ? ", too long" : "")
                         : read.error().text();
    return heard;
}

// Decoding on a thread of its own changes nothing a caller can see: the same signal in the same
// chunks, the same fractions and the same outcome, also when the read stops at the length limit
// in mid-stream (an MP3 states no length) and before the thread is done, or cannot begin.
TEST(ReadAheadThreads, HandsOnWhatAPlainReadDoes) {
    TempDir dir;
    must("sox -n -b 16 -r 48000 -c 2 " + quote((dir / "long.wav").string()) + " synth 40 pinknoise vol 0.3 synth 40 sine mix 300-3000");
    must("ffmpeg -v error -f lavfi -i sine=frequency=440:duration=20 -ac 2 " + quote((dir / "set.mp3").string()));
    must("sox -n -r 8000 -c 1 " + quote((dir / "short.flac").string()) + " synth 3 sine 440");
    struct Case {
        const char* file;
        std::uint64_t max_seconds;
        const char* outcome;
    };
    const Case cases[] = {
        {"long.wav", 3600, "frames 1920000 at 48000"},
        {"set.mp3", 3600, nullptr},
        {"set.mp3", 7, nullptr},
        {"short.flac", 3600, "frames 24000 at 8000"},
        {"short.flac", 2, "frames 0 at 8000, too long"},
        {"missing.wav", 3600, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.file << " up to " << c.max_seconds << " s");
        const Heard plain = hear(dir / c.file, c.max_seconds, false);
        const Heard ahead = hear(dir / c.file, c.max_seconds, true);
        if (c.outcome) {
            EXPECT_EQ(plain.outcome, c.outcome);
        }
        EXPECT_EQ(ahead.outcome, plain.outcome);
        EXPECT_EQ(ahead.calls, plain.calls);
        EXPECT_EQ(ahead.fractions, plain.fractions);
        EXPECT_TRUE(ahead.mono == plain.mono);
    }
    EXPECT_NE(hear(dir / "set.mp3", 7, false).outcome.find("too long"), std::string::npos);
    EXPECT_GT(hear(dir / "long.wav", 3600, false).calls, 100u);
}

} // namespace
} // namespace vantorell_audio::analysis
