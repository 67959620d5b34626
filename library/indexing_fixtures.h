// Fixtures shared by the indexing tests, the slow length-limit test and the desktop's jobs.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "library/indexing.h"
#include "testing/testing.h"

namespace vantorell_library::fixtures {

// One side of the length limit: a file of `frames` frames at 8000 Hz analysed with `limit`
// seconds, in a container that states its length or (piped FLAC) does not.
struct LimitCase {
    const char* name;
    std::uint64_t limit;
    std::uint64_t frames;
    bool piped;
    bool too_long;
};

inline std::vector<LimitCase> limit_cases(std::uint64_t limit) {
    constexpr std::uint64_t kRate = 8000;
    return {
        {"exact.wav", limit, limit * kRate, false, false},
        {"over.wav", limit, limit * kRate + 1, false, true},
        {"exact-unstated.flac", limit, limit * kRate, true, false},
        {"over-unstated.flac", limit, limit * kRate + 1, true, true},
    };
}

// Two voices hopping between pitches four and eight times a second; `seed` shifts the melody so
// that every seed gives music of its own. `options` go to ffmpeg before the output file.
inline std::string music_command(const std::filesystem::path& out, int seed, double seconds,
                                 const std::string& options = "", int rate = 44100) {
    const std::string s = std::to_string(seed);
    const std::string expr = "0.4*sin(2*PI*t*(220+55*mod(floor(t*4)*7+" + s +
                             "\\,17)))+0.3*sin(2*PI*t*(440+37*mod(floor(t*8)*5+3*" + s + "\\,23)))";
    using vantorell_testing::quote;
    return "ffmpeg -v error -y -f lavfi -i " +
           quote("aevalsrc=" + expr + ":s=" + std::to_string(rate) + ":c=stereo:d=" + std::to_string(seconds)) + " " +
           options + " " + quote(out.string());
}

inline void make_music(const std::filesystem::path& out, int seed, double seconds = 3.0,
                       const std::string& options = "") {
    std::filesystem::create_directories(out.parent_path());
    vantorell_testing::must(music_command(out, seed, seconds, options));
}

// Silence at 8000 Hz: small and quick to fingerprint; only its length matters.
inline void make_silence(const std::filesystem::path& path, std::uint64_t frames, bool piped) {
    using vantorell_testing::must;
    using vantorell_testing::quote;
    const std::string source = "-f lavfi -i anullsrc=r=8000:cl=mono -af atrim=end_sample=" + std::to_string(frames);
    if (piped) {
        must("ffmpeg -v error -y " + source + " -f flac pipe:1 > " + quote(path.string()));
    } else {
        must("ffmpeg -v error -y " + source + " " + quote(path.string()));
    }
    // Whether the header states the length, and what it states, by an independent reader.
    const auto probe = vantorell_testing::run(
        {"ffprobe", "-v", "error", "-show_entries", "stream=duration_ts", "-of", "csv=p=0", path.string()});
    EXPECT_EQ(probe.out, piped ? "N/A\n" : std::to_string(frames) + "\n");
}

// The scan of one file, found through collect_files as an indexing run finds it.
inline Scan analyze_fixture(const std::filesystem::path& path, std::uint64_t max_seconds) {
    const auto files = collect_files(path.parent_path());
    const auto file = std::ranges::find(files, std::filesystem::canonical(path).string(), &DiskFile::key);
    EXPECT_NE(file, files.end());
    return file == files.end() ? Scan{TooLong{}} : analyze(*file, max_seconds, false);
}

// Analyses each case's file and checks the side of the limit it falls on.
inline void check_limit_cases(const std::filesystem::path& dir, std::uint64_t limit) {
    for (const LimitCase& c : limit_cases(limit)) {
        SCOPED_TRACE(c.name);
        const std::filesystem::path path = dir / c.name;
        make_silence(path, c.frames, c.piped);
        const Scan scan = analyze_fixture(path, c.limit);
        if (c.too_long) {
            EXPECT_TRUE(std::holds_alternative<TooLong>(scan));
        } else {
            const auto* indexed = std::get_if<Indexed>(&scan);
            ASSERT_NE(indexed, nullptr);
            EXPECT_EQ(indexed->duration_ms, c.limit * 1000);
        }
    }
}

}  // namespace vantorell_library::fixtures
