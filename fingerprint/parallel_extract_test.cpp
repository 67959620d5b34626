#include "fingerprint/parallel_extract.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/testing.h"

namespace vantorell_fingerprint {
namespace {

namespace fs = std::filesystem;
using vantorell_testing::TempDir;
using vantorell_testing::must;
using vantorell_testing::quote;

std::vector<float> read_f32(const fs::path& path) {
    const std::string bytes = vantorell_testing::read_file(path);
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    return samples;
}

// `seconds` of real music (Debian's singularity-music, which scripts/setup installs) as mono
// 11025 Hz floats, converted by sox.
std::vector<float> real_music(const char* track, double seconds) {
    const fs::path file = fs::path("/usr/share/games/singularity/music") / track;
    EXPECT_TRUE(fs::exists(file)) << file << " is missing: run scripts/setup";
    TempDir dir;
    must("sox " + quote(file.string()) + " -r 11025 -c 1 -e float -b 32 -t f32 " + quote((dir / "m.f32").string()) +
         " trim 0 " + std::to_string(seconds));
    return read_f32(dir / "m.f32");
}

// Generated audio: gliding tones with clicks over noise that comes and goes (quiet stretches
// fall below the gate), 11025 Hz.
std::vector<float> generated(std::size_t count, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    std::vector<float> out(count);
    double phase = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        const double t = static_cast<double>(i) / 11025.0;
        phase += 2.0 * 3.141592653589793 * (300.0 + 900.0 * std::fmod(t * 0.37, 1.0)) / 11025.0;
        const float gate = std::fmod(t, 7.3) < 5.9 ? 1.0f : 0.001f;
        const float click = (i % 3001) < 40 ? 0.6f : 0.0f;
        out[i] = gate * (0.4f * static_cast<float>(std::sin(phase)) + noise(rng) + click);
    }
    return out;
}

// Where two lists first differ, or "equal": a readable report instead of two long dumps.
template <class T>
std::string difference(const std::vector<T>& got, const std::vector<T>& want) {
    const auto [a, b] = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
    if (a == got.end() && b == want.end()) return "equal";
    return "first difference at " + std::to_string(a - got.begin()) + " of " + std::to_string(got.size()) + " (expected " +
           std::to_string(want.size()) + ")";
}

template <class F>
void push_in_chunks(F& fingerprinter, const std::vector<float>& samples, std::size_t chunk) {
    for (std::size_t at = 0; at < samples.size(); at += chunk) {
        fingerprinter.push({samples.data() + at, std::min(chunk, samples.size() - at)});
    }
}

std::vector<Fingerprint> one_pass(const std::vector<float>& samples) {
    Fingerprinter fingerprinter;
    fingerprinter.push(samples);
    return std::move(fingerprinter).finish();
}

std::vector<Event> one_pass_peaks(const std::vector<float>& samples) {
    Fingerprinter fingerprinter;
    fingerprinter.push(samples);
    return std::move(fingerprinter).finish_peaks();
}

struct Case {
    std::size_t workers;
    std::uint32_t part_frames;
    std::size_t chunk;
};

// Workers none to several, parts of one tile to the default, chunks from one sample to whole
// parts at once: every combination meets part ends at other places of the chunks.
const Case cases[] = {
    {0, 8, 997},      {1, 8, 1},        {3, 8, 4099},   {3, 16, 2048},  {2, 64, 333},
    {7, 24, 65536},   {4, 1024, 3763},  {3, 1024, 1u << 20}, {5, 40, 256},
};

TEST(ParallelFingerprinter, RealMusicGivesTheOnePassFingerprintsHashForHash) {
    const std::vector<float> music = real_music("Awakening.ogg", 75.0);
    ASSERT_GT(music.size(), 75u * 11025 - 10);
    const auto expected = one_pass(music);
    const auto expected_peaks = one_pass_peaks(music);
    ASSERT_GT(expected.size(), 1000u);
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.workers << " workers, parts of " << c.part_frames << " frames, chunks of " << c.chunk);
        ParallelFingerprinter peaks(c.workers, c.part_frames);
        push_in_chunks(peaks, music, c.chunk);
        EXPECT_EQ(difference(std::move(peaks).finish_peaks(), expected_peaks), "equal");
        ParallelFingerprinter fingerprints(c.workers, c.part_frames);
        push_in_chunks(fingerprints, music, c.chunk);
        EXPECT_EQ(difference(std::move(fingerprints).finish(), expected), "equal");
    }
}

TEST(ParallelFingerprinter, LengthsAroundThePartEndsGiveTheOnePassFingerprints) {
    // The first part of 64 frames ends with frame 64, after 64 * 256 + 2048 samples; every later
    // one 64 * 256 on.
    const std::size_t first = 64 * 256 + 2048;
    const std::size_t later = 64 * 256;  // what each later part adds
    const std::vector<float> long_signal = generated(1'234'567, 7);
    std::vector<std::size_t> lengths = {0, 1, 2047, 2048, 2049, 2303, 2304, first - 1, first, first + 1,
                                        first + later - 1, first + later, first + later + 1, first + 5 * later + 255,
                                        1'234'567};
    for (const std::size_t length : lengths) {
        SCOPED_TRACE(::testing::Message() << length << " samples");
        const std::vector<float> samples(long_signal.begin(), long_signal.begin() + static_cast<std::ptrdiff_t>(length));
        const auto expected = one_pass(samples);
        for (const std::size_t workers : {0u, 3u}) {
            ParallelFingerprinter parallel(workers, 64);
            push_in_chunks(parallel, samples, 1000);
            EXPECT_EQ(difference(std::move(parallel).finish(), expected), "equal") << workers << " workers";
        }
    }
    EXPECT_GT(one_pass(long_signal).size(), 500u);  // the signal is not silent
}

TEST(ParallelFingerprinter, DroppedUnfinishedStopsItsWorkers) {
    const std::vector<float> signal = generated(400'000, 3);
    ParallelFingerprinter parallel(4, 8);
    push_in_chunks(parallel, signal, 5000);
    // Going out of scope with parts still queued must neither hang nor touch freed parts.
}

} // namespace
} // namespace vantorell_fingerprint
