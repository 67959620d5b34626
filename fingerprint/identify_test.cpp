#include "fingerprint/identify.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <oneapi/tbb/task_arena.h>

#include "base/numeric.h"
#include "fingerprint/parallel_testing.h"
#include "testing/testing.h"

namespace vantorell_fingerprint {
namespace {

using vantorell_testing::must;
using vantorell_testing::quote;
using vantorell_testing::TempDir;

std::uint32_t hash_of(std::uint32_t a, std::uint32_t b, std::uint32_t q) { return a | b << 7 | q << 14; }

Track track(std::uint32_t id, std::uint32_t duration_ms = 300000) {
    return {id, "/music/" + std::to_string(id) + ".flac", "Artist " + std::to_string(id),
            "Title " + std::to_string(id), "Release", 0, 0, duration_ms};
}

IdentifyParams params(std::uint32_t min_run = 2) {
    IdentifyParams p;
    p.min_run = min_run;
    return p;
}

// `count` fingerprints far apart in hash space (no probe of one reaches another), one every
// `step_ms` from `from_ms`; `family` keeps the sets of different tracks apart.
std::vector<Fingerprint> distinct_prints(std::uint32_t family, std::size_t count, std::uint32_t from_ms,
                                         std::uint32_t step_ms, std::uint16_t span = 300) {
    std::vector<Fingerprint> out;
    for (std::uint32_t i = 0; i < count; ++i) {
        out.push_back({hash_of(4 + 4 * (i % 30), 4 + 4 * (family * 8 + i / 30), 2 + 4 * (family % 3)),
                       from_ms + i * step_ms, 10, span});
    }
    return out;
}

// The same fingerprints heard at another place: in the recording at `at_ms` onwards.
std::vector<Fingerprint> heard_at(std::vector<Fingerprint> prints, std::int64_t shift_ms) {
    for (auto& f : prints) f.t_ms = static_cast<std::uint32_t>(static_cast<std::int64_t>(f.t_ms) + shift_ms);
    return prints;
}

std::vector<Fingerprint> sorted(std::vector<Fingerprint> prints) {
    std::stable_sort(prints.begin(), prints.end(), [](const auto& a, const auto& b) { return a.t_ms < b.t_ms; });
    return prints;
}

// The windowed vote written out plainly (below).
Tracklist plain_identify(const Index& index, const std::vector<Fingerprint>& prints, std::uint64_t duration,
                         const IdentifyParams& p);

TEST(ProbeHashes, NeighboursInFixedOrder) {
    std::array<std::uint32_t, 27> out;
    ASSERT_EQ(identify::probe_hashes(hash_of(10, 20, 5), out), 27u);
    EXPECT_EQ(out[0], hash_of(9, 19, 4));
    EXPECT_EQ(out[1], hash_of(9, 19, 5));
    EXPECT_EQ(out[13], hash_of(10, 20, 5));
    EXPECT_EQ(out[26], hash_of(11, 21, 6));

    struct Case {
        std::uint32_t hash;
        std::size_t count;
        std::uint32_t self_at;
    };
    const Case cases[] = {
        {hash_of(10, 20, 1), 18, 8},   // q cannot go below 1
        {hash_of(10, 20, 15), 18, 9},
        {hash_of(0, 20, 5), 18, 4},    // a cannot go below 0
        {hash_of(127, 127, 8), 12, 10},
        {hash_of(10, 20, 5) | 0xFFFC0000u, 27, 13},  // bits above 17 are ignored
    };
    for (const auto& c : cases) {
        const std::size_t n = identify::probe_hashes(c.hash, out);
        EXPECT_EQ(n, c.count) << c.hash;
        EXPECT_EQ(out[c.self_at], c.hash & 0x3FFFF) << c.hash;
    }
}

TEST(Identify, NothingToMatchGivesAnEmptyTracklist) {
    Index index;
    const auto prints = distinct_prints(0, 20, 0, 500);
    index.insert(track(1), prints);
    IdentifyParams no_window = params();
    no_window.window_ms = 0;
    struct Case {
        const char* name;
        std::vector<Fingerprint> prints;
        std::uint64_t duration_ms;
        IdentifyParams params;
    };
    const Case cases[] = {
        {"no fingerprints", {}, 10000, params()},
        {"zero duration", prints, 0, params()},
        {"zero window", prints, 10000, no_window},
    };
    for (const auto& c : cases) {
        const Tracklist list = identify::identify(index, c.prints, c.duration_ms, c.params);
        EXPECT_TRUE(list.segments.empty()) << c.name;
        EXPECT_EQ(list.mix_duration_ms, c.duration_ms) << c.name;
    }
    // An empty index matches nothing.
    EXPECT_TRUE(identify::identify(Index{}, prints, 10000, params(1)).segments.empty());
}

TEST(Identify, WindowsCoverTheRecording) {
    // A track heard all through: with a run of one window allowed, the segment reaches from the
    // first window's start to the last window's end.
    struct Case {
        std::uint64_t duration_ms;
        std::uint64_t end_ms;
    };
    for (const Case c : {Case{5000, 5000}, Case{30000, 30000}, Case{12000, 12000}, Case{13000, 13000}}) {
        Index index;
        const auto prints = distinct_prints(0, 120, 0, 250);
        index.insert(track(1), prints);
        const Tracklist list = identify::identify(index, heard_at(prints, 0), c.duration_ms, params(1));
        ASSERT_EQ(list.segments.size(), 1u) << c.duration_ms;
        EXPECT_EQ(list.segments[0].start_ms, 0u);
        EXPECT_EQ(list.segments[0].end_ms, c.end_ms);
    }
    // Thirty seconds: windows start at 0, 4000, ..., 20000; a track heard only from 25 s on is
    // labelled in the last two windows (16000 to 28000 and 20000 to 30000).
    Index index;
    const auto prints = distinct_prints(0, 20, 0, 250);
    index.insert(track(1), prints);
    const Tracklist list = identify::identify(index, heard_at(prints, 25000), 30000, params(1));
    ASSERT_EQ(list.segments.size(), 1u);
    EXPECT_EQ(list.segments[0].start_ms, 16000u);
    EXPECT_EQ(list.segments[0].end_ms, 30000u);
}

TEST(Identify, LabelNeedsVotesAndAClearLead) {
    struct Case {
        std::size_t top, second;
        bool labelled;
        float confidence;
    };
    const Case cases[] = {
        {10, 6, false, 0},         // 1.67 is below 1.7
        {12, 7, true, 12.0f / 19}, // 1.71
        {8, 0, true, 1.0f},        // alone: the ratio test passes
        {7, 0, false, 0},          // below min_votes
        {9, 9, false, 0},          // a tie
    };
    for (const auto& c : cases) {
        Index index;
        const auto a = distinct_prints(0, c.top, 0, 500);
        const auto b = distinct_prints(1, c.second, 0, 500);
        index.insert(track(1), a);
        index.insert(track(2, 240000), b);  // a copy of track 1 would be no rival
        auto recording = heard_at(a, 100);
        const auto other = heard_at(b, 200);
        recording.insert(recording.end(), other.begin(), other.end());
        const Tracklist list = identify::identify(index, sorted(recording), 12000, params(1));
        SCOPED_TRACE(std::to_string(c.top) + " vs " + std::to_string(c.second));
        ASSERT_EQ(list.segments.size(), c.labelled ? 1u : 0u);
        if (c.labelled) {
            EXPECT_EQ(list.segments[0].index, 1u);
            EXPECT_EQ(list.segments[0].votes, c.top);
            EXPECT_FLOAT_EQ(list.segments[0].confidence, c.confidence);
        }
    }
}

TEST(Identify, EqualVotesFavourTheLowerId) {
    Index index;
    const auto a = distinct_prints(0, 10, 0, 500);
    const auto b = distinct_prints(1, 10, 0, 500);
    index.insert(track(9), a);
    index.insert(track(4, 240000), b);
    auto recording = heard_at(a, 0);
    const auto other = heard_at(b, 0);
    recording.insert(recording.end(), other.begin(), other.end());
    IdentifyParams p = params(1);
    p.min_ratio = 1.0f;
    const Tracklist list = identify::identify(index, sorted(recording), 12000, p);
    ASSERT_EQ(list.segments.size(), 1u);
    EXPECT_EQ(list.segments[0].index, 4u);
    EXPECT_FLOAT_EQ(list.segments[0].confidence, 0.5f);
}

TEST(Identify, ACopyOfTheLeaderIsNoRival) {
    // A track filed twice (another crate, an MP3 beside the WAV) ties with itself in every
    // window. A copy at the same offset and tempo whose length is within a second of the
    // leader's is passed over when the lead is tested, and so is a version of it: the same
    // audio at another length, place or tempo. A track that merely shares some of the
    // leader's fingerprints is not.
    struct Case {
        const char* name;
        std::uint32_t copy_ms;     // the copy's length (the leader lasts 300000 ms)
        std::int64_t copy_shift;   // where the copy's fingerprints sit against the leader's
        double copy_speed;         // the copy is the leader slowed down by this factor
        std::size_t third;         // votes of a different track in the same windows
        bool labelled;
        float confidence;
        std::uint32_t named = 1;
    };
    const Case cases[] = {
        {"identical copy", 300000, 0, 1.0, 0, true, 1.0f},
        {"copy a second longer", 301000, 0, 1.0, 0, true, 1.0f},
        {"copy shifted by less than a bucket", 300000, 150, 1.0, 0, true, 1.0f},
        {"copy and a weak rival", 300000, 0, 1.0, 5, true, 20.0f / 25},
        {"copy and a close rival", 300000, 0, 1.0, 15, false, 0},
        // Versions tying with the leader: the longer track is named, then the smaller id.
        {"length differs by more than a second", 301001, 0, 1.0, 0, true, 1.0f, 7},
        {"another place in the track", 300000, 5000, 1.0, 0, true, 1.0f},
        {"another tempo", 300000, 0, 1.1, 0, true, 1.0f},
        {"a shorter version", 270000, 30000, 1.0, 0, true, 1.0f},
        {"a version and a close rival", 330000, 30000, 1.0, 15, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Index index;
        const auto a = distinct_prints(0, 20, 0, 500);
        index.insert(track(1), a);
        auto copy = heard_at(a, c.copy_shift);
        for (auto& f : copy) {
            f.t_ms = static_cast<std::uint32_t>(std::lround(f.t_ms * c.copy_speed));
            f.span = static_cast<std::uint16_t>(std::lround(f.span * c.copy_speed));
        }
        index.insert(track(7, c.copy_ms), copy);
        const auto b = distinct_prints(1, c.third, 0, 500);
        index.insert(track(3, 240000), b);  // another record that starts with the leader
        auto recording = heard_at(a, 0);
        const auto other = heard_at(b, 100);
        recording.insert(recording.end(), other.begin(), other.end());
        const Tracklist list = identify::identify(index, sorted(recording), 12000, params(1));
        ASSERT_EQ(list.segments.size(), c.labelled ? 1u : 0u);
        if (c.labelled) {
            EXPECT_EQ(list.segments[0].index, c.named);
            EXPECT_EQ(list.segments[0].votes, 20u);
            EXPECT_FLOAT_EQ(list.segments[0].confidence, c.confidence);
        }
    }
}

TEST(Identify, ATrackSharingSomeSoundsWithTheLeaderStaysARival) {
    // Another track holds 12 of the leader's 20 fingerprints at the same spacing (a loop both
    // records use) and fingerprints of its own elsewhere. All of its votes come from the
    // leader's fingerprints; it is a version of the leader (no rival) when the leader holds
    // 60 % of its fingerprints or more.
    struct Case {
        std::size_t own;  // the other track's fingerprints of its own
        bool labelled;
    };
    for (const Case c : {Case{30, false}, Case{9, false}, Case{8, true}, Case{0, true}}) {
        SCOPED_TRACE(c.own);
        Index index;
        const auto a = distinct_prints(0, 20, 0, 500);
        index.insert(track(1), a);
        auto other = heard_at(std::vector<Fingerprint>(a.begin(), a.begin() + 12), 60000);
        const auto own = distinct_prints(1, c.own, 120000, 500);
        other.insert(other.end(), own.begin(), own.end());
        index.insert(track(2, 200000), other);
        const Tracklist list = identify::identify(index, a, 12000, params(1));
        EXPECT_EQ(list, plain_identify(index, a, 12000, params(1)));
        ASSERT_EQ(list.segments.size(), c.labelled ? 1u : 0u);
        if (c.labelled) {
            EXPECT_EQ(list.segments[0].index, 1u);
            EXPECT_FLOAT_EQ(list.segments[0].confidence, 1.0f);
        }
    }
}

TEST(Identify, SeveralCopiesOfTheLeader) {
    // Nine copies of one track, more than the ranking keeps: the leader is still named, the
    // last kept copy standing in for the unknown rival behind them keeps the label unsure.
    for (const std::uint32_t copies : {3u, 12u}) {
        SCOPED_TRACE(copies);
        Index index;
        const auto a = distinct_prints(0, 20, 0, 500);
        for (std::uint32_t i = 0; i < copies; ++i) index.insert(track(10 + i), a);
        const Tracklist list = identify::identify(index, a, 12000, params(1));
        if (copies < 8) {
            ASSERT_EQ(list.segments.size(), 1u);
            EXPECT_EQ(list.segments[0].index, 10u);
        } else {
            EXPECT_TRUE(list.segments.empty());
        }
    }
}

TEST(Identify, SpanRatioLimitsAndTempo) {
    struct Case {
        std::uint16_t stored_span;
        bool votes;
    };
    // The recording's spans are 100 ms; the ratio is stored / heard.
    for (const Case c : {Case{85, false}, Case{86, true}, Case{100, true}, Case{116, true}, Case{117, false}}) {
        Index index;
        index.insert(track(1), distinct_prints(0, 10, 1000, 400, c.stored_span));
        const Tracklist list =
            identify::identify(index, distinct_prints(0, 10, 0, 400, 100), 12000, params(1));
        ASSERT_EQ(list.segments.size(), c.votes ? 1u : 0u) << c.stored_span;
        if (c.votes) {
            const float ratio = c.stored_span / 100.0f;
            EXPECT_FLOAT_EQ(list.segments[0].tempo_ratio, ratio);
            // Offset at the window start: 1000 - ratio x 0 for the first fingerprint, and each
            // later one at 1000 + 400 i - ratio x 400 i; their mean over the peak buckets.
            EXPECT_NEAR(list.segments[0].track_position_ms, 1000, 400 * 9 * std::abs(1 - ratio));
        }
    }
}

TEST(Identify, AFingerprintCountsOncePerTrackAndBucket) {
    // Every stored moment is filed under a hash and two of its neighbours, twice each: the
    // recording's fingerprint reaches it through several probes and postings.
    Index index;
    std::vector<Fingerprint> stored;
    for (const auto& f : distinct_prints(0, 10, 2000, 500)) {
        for (std::uint32_t dq : {0u, 1u}) {
            for (std::uint32_t copy = 0; copy < 2; ++copy) {
                Fingerprint g = f;
                g.hash = f.hash + (dq << 14);
                g.t_ms += copy * 10;
                stored.push_back(g);
            }
        }
    }
    index.insert(track(1), stored);
    const Tracklist list = identify::identify(index, distinct_prints(0, 10, 0, 500), 12000, params(1));
    ASSERT_EQ(list.segments.size(), 1u);
    EXPECT_EQ(list.segments[0].votes, 10u);
    EXPECT_EQ(list.segments[0].track_position_ms, 2000u);  // the first posting of each pair counts
    EXPECT_FLOAT_EQ(list.segments[0].confidence, 1.0f);
}

TEST(Identify, PeakBucketTieTakesTheLowerBucket) {
    // Track 1 gets three votes at offset 1000 (bucket 2) and three at 3000 (bucket 7): the
    // lower bucket is the peak, so its mean offset is 1000.
    Index index;
    auto near = distinct_prints(0, 3, 1000, 500);
    auto far = heard_at(distinct_prints(0, 6, 1000, 500), 2000);
    far.erase(far.begin(), far.begin() + 3);
    std::vector<Fingerprint> stored = near;
    stored.insert(stored.end(), far.begin(), far.end());
    index.insert(track(1), stored);
    const Tracklist list = identify::identify(index, distinct_prints(0, 6, 0, 500), 12000, [] {
        IdentifyParams p = params(1);
        p.min_votes = 3;
        return p;
    }());
    ASSERT_EQ(list.segments.size(), 1u);
    EXPECT_EQ(list.segments[0].votes, 3u);
    EXPECT_EQ(list.segments[0].track_position_ms, 1000u);
}

TEST(Identify, GapFillingAndRuns) {
    // Windows of 4 s without overlap; in each, track A (id 1) or B (id 2) gets the given votes.
    struct Window {
        char track;  // 'A', 'B' or '-' for nothing
        std::size_t votes;
    };
    struct Expected {
        std::uint32_t id;
        std::uint64_t start_ms, end_ms;
    };
    struct Case {
        const char* name;
        std::vector<Window> windows;
        std::uint32_t min_run;
        std::vector<Expected> segments;
    };
    const Case cases[] = {
        {"A - A is filled", {{'A', 10}, {'-', 0}, {'A', 10}}, 3, {{1, 0, 12000}}},
        {"A B A with weaker B is filled", {{'A', 10}, {'B', 9}, {'A', 10}}, 3, {{1, 0, 12000}}},
        {"A B A with stronger B stays", {{'A', 10}, {'B', 11}, {'A', 10}}, 1,
         {{1, 0, 4000}, {2, 4000, 8000}, {1, 8000, 12000}}},
        {"A - - A stays", {{'A', 10}, {'-', 0}, {'-', 0}, {'A', 10}}, 1, {{1, 0, 4000}, {1, 12000, 16000}}},
        {"a run of one is too short", {{'A', 10}, {'-', 0}, {'-', 0}, {'B', 10}, {'B', 10}}, 2,
         {{2, 12000, 20000}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Index index;
        std::vector<Fingerprint> a_stored, b_stored, recording;
        for (std::size_t w = 0; w < c.windows.size(); ++w) {
            if (c.windows[w].track == '-') continue;
            const bool is_a = c.windows[w].track == 'A';
            // Each window's fingerprints come from its own stretch of the track.
            auto prints = distinct_prints(is_a ? 0 : 1, c.windows[w].votes, 0, 300);
            for (auto& f : prints) f.hash += static_cast<std::uint32_t>(w) << 7;  // new hashes per window
            auto& stored = is_a ? a_stored : b_stored;
            const auto kept = heard_at(prints, 50000 + 4000 * static_cast<std::int64_t>(w));
            stored.insert(stored.end(), kept.begin(), kept.end());
            const auto heard = heard_at(prints, 4000 * static_cast<std::int64_t>(w) + 100);
            recording.insert(recording.end(), heard.begin(), heard.end());
        }
        index.insert(track(1), a_stored);
        index.insert(track(2), b_stored);
        IdentifyParams p = params(c.min_run);
        p.window_ms = 4000;
        p.hop_ms = 4000;
        const Tracklist list = identify::identify(index, sorted(recording), 4000 * c.windows.size(), p);
        ASSERT_EQ(list.segments.size(), c.segments.size());
        for (std::size_t i = 0; i < c.segments.size(); ++i) {
            EXPECT_EQ(list.segments[i].index, c.segments[i].id) << i;
            EXPECT_EQ(list.segments[i].start_ms, c.segments[i].start_ms) << i;
            EXPECT_EQ(list.segments[i].end_ms, c.segments[i].end_ms) << i;
        }
    }
}

TEST(Identify, FilledWindowCarriesTheOffsetOn) {
    // A (10 votes), nothing, A: the middle window takes the first one's offset plus 4000 ms.
    Index index;
    std::vector<Fingerprint> stored, recording;
    for (int w : {0, 2}) {
        auto prints = distinct_prints(0, 10, 0, 300);
        for (auto& f : prints) f.hash += static_cast<std::uint32_t>(w) << 7;
        const auto kept = heard_at(prints, 60000 + 4000 * w);
        stored.insert(stored.end(), kept.begin(), kept.end());
        const auto heard = heard_at(prints, 4000 * w);
        recording.insert(recording.end(), heard.begin(), heard.end());
    }
    index.insert(track(1), stored);
    IdentifyParams p = params(3);
    p.window_ms = 4000;
    p.hop_ms = 4000;
    const Tracklist list = identify::identify(index, sorted(recording), 12000, p);
    ASSERT_EQ(list.segments.size(), 1u);
    EXPECT_EQ(list.segments[0].track_position_ms, 60000u);
    EXPECT_EQ(list.segments[0].votes, 10u);
    EXPECT_FLOAT_EQ(list.segments[0].tempo_ratio, 1.0f);
}

TEST(Identify, SegmentCarriesTheTrackAndItsRecord) {
    Index index;
    const auto prints = distinct_prints(0, 80, 0, 250);
    Track t = track(5);
    t.artist = "Ånna";
    t.title = "Fast";
    t.release = "";
    index.insert(t, prints);
    const Tracklist list = identify::identify(index, heard_at(prints, 3000), 25000, params());
    ASSERT_EQ(list.segments.size(), 1u);
    const Segment& s = list.segments[0];
    EXPECT_EQ(s.artist, "Ånna");
    EXPECT_EQ(s.title, "Fast");
    EXPECT_EQ(s.release, "");
    EXPECT_EQ(s.path, t.path);
    EXPECT_EQ(s.index, 5u);
    EXPECT_EQ(s.track_position_ms, 0u);  // the window at 0 heard the track's start at 3 s: clamped
    EXPECT_EQ(s.start_ms, 0u);
    EXPECT_EQ(list.mix_duration_ms, 25000u);
}

// Mono 11025 Hz float samples of an audio file, converted by sox.
std::vector<float> samples_of(const TempDir& dir, const std::string& file) {
    const auto raw = dir / "samples.raw";
    must("sox " + quote(file) + " -r 11025 -c 1 -e floating-point -b 32 -t raw " + quote(raw.string()));
    const std::string bytes = vantorell_testing::read_file(raw);
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    return samples;
}

std::vector<Fingerprint> fingerprints_of(const std::vector<float>& samples) {
    Fingerprinter fingerprinter;
    for (std::size_t at = 0; at < samples.size(); at += 4096) {
        fingerprinter.push(std::span(samples).subspan(at, std::min<std::size_t>(4096, samples.size() - at)));
    }
    return std::move(fingerprinter).finish();
}

TEST(IdentifyMix, FindsGeneratedTracksInAMixWithOneSpedUp) {
    TempDir dir;
    const char* recipes[] = {
        "synth 40 square 110-880 sine 2500-300 pinknoise remix - tremolo 5 60",
        "synth 40 sawtooth 220-1760 sine 900-3000 brownnoise remix - tremolo 3 70",
        "synth 40 sine 150-1200 triangle 2000-500 pinknoise remix - tremolo 7 50",
    };
    Index index;
    for (std::uint32_t id = 1; id <= 3; ++id) {
        const auto file = (dir / ("track" + std::to_string(id) + ".wav")).string();
        must("sox -R -n -r 11025 -c 3 -b 16 " + quote(file) + " " + recipes[id - 1]);  // -R: fixed noise
        Track t = track(id, 40000);
        t.path = file;
        index.insert(t, fingerprints_of(samples_of(dir, file)));
    }

    // 20 s of track 1 from 5 s, 20 s of track 2 from 10 s played 4 % fast, 20 s of track 3 from 8 s.
    struct Excerpt {
        std::uint32_t id;
        double from_s;
        double speed;
    };
    const Excerpt excerpts[] = {{1, 5, 1.0}, {2, 10, 1.04}, {3, 8, 1.0}};
    std::string parts;
    for (const auto& e : excerpts) {
        const auto part = (dir / ("part" + std::to_string(e.id) + ".wav")).string();
        must("sox " + quote((dir / ("track" + std::to_string(e.id) + ".wav")).string()) + " " + quote(part) +
             " trim " + std::to_string(e.from_s) + " 20" +
             (e.speed != 1.0 ? " speed " + std::to_string(e.speed) + " rate 11025" : std::string()));
        parts += " " + quote(part);
    }
    must("sox" + parts + " " + quote((dir / "mix.wav").string()));
    const auto mix = samples_of(dir, (dir / "mix.wav").string());
    const std::uint64_t duration_ms = mix.size() * 1000 / 11025;

    const Tracklist list = identify::identify(index, fingerprints_of(mix), duration_ms, IdentifyParams{});
    EXPECT_EQ(list.mix_duration_ms, duration_ms);
    ASSERT_EQ(list.segments.size(), 3u);
    double splice_ms = 0;
    for (std::size_t i = 0; i < 3; ++i) {
        const Segment& s = list.segments[i];
        const Excerpt& e = excerpts[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(s.index, e.id);
        EXPECT_EQ(s.path, (dir / ("track" + std::to_string(e.id) + ".wav")).string());
        // Each vote's ratio comes from spans quantised to analysis frames: the mean is near the
        // speed, and tells the sped-up excerpt from the others.
        EXPECT_NEAR(s.tempo_ratio, e.speed, 0.025);
        if (e.speed > 1.0) { EXPECT_GT(s.tempo_ratio, 1.015f); }
        // The segment holds its excerpt's middle and stays within a window of its edges.
        const double excerpt_end_ms = splice_ms + 20000 / e.speed;
        EXPECT_LT(static_cast<double>(s.start_ms), splice_ms + 8000);
        EXPECT_GT(static_cast<double>(s.end_ms), excerpt_end_ms - 8000);
        EXPECT_GT(static_cast<double>(s.start_ms), splice_ms - 12000);
        EXPECT_LT(static_cast<double>(s.end_ms), excerpt_end_ms + 12000);
        // The position in the track that the segment's start corresponds to.
        const double position = e.from_s * 1000 + (static_cast<double>(s.start_ms) - splice_ms) * e.speed;
        if (position > 2000) { EXPECT_NEAR(s.track_position_ms, position, 2000); }
        EXPECT_GT(s.confidence, 0.5f);
        EXPECT_GE(s.votes, 8u);
        splice_ms = excerpt_end_ms;
    }
}

// A track of generated music in `dir`: three voices (frequency sweeps, noise) mixed down to
// mono 22.05 kHz, each recipe its own (-R: the same noise every time).
std::string generated_track(const TempDir& dir, const std::string& name, int seconds, const std::string& voices) {
    const std::string file = (dir / (name + ".wav")).string();
    must("sox -R -r 22050 -c 3 -n -c 1 -b 16 " + quote(file) + " synth " + std::to_string(seconds) + " " + voices);
    return file;
}

// The track's record in a library, fingerprinted from its file.
void file_track(Index& index, const TempDir& dir, std::uint32_t id, const std::string& file) {
    const auto samples = samples_of(dir, file);
    Track t = track(id, static_cast<std::uint32_t>(samples.size() * 1000 / 11025));
    t.path = file;
    index.insert(t, fingerprints_of(samples));
}

// The files joined end to end into the mix; its samples.
std::vector<float> mix_of(const TempDir& dir, const std::vector<std::string>& parts) {
    std::string files;
    for (const auto& part : parts) files += " " + quote(part);
    must("sox" + files + " " + quote((dir / "mix.wav").string()));
    return samples_of(dir, (dir / "mix.wav").string());
}

// Where segments naming any of `ids` cover [from_ms, to_ms] without a gap.
bool covered(const Tracklist& list, const std::set<std::uint32_t>& ids, std::uint64_t from_ms, std::uint64_t to_ms) {
    std::uint64_t reached = from_ms;
    for (const Segment& s : list.segments) {
        if (ids.contains(s.index) && s.start_ms <= reached) reached = std::max(reached, s.end_ms);
    }
    return reached >= to_ms;
}

TEST(IdentifyMix, AVersionBesideTheOriginalDoesNotHideIt) {
    // The library holds a record and one version of it, made from the record's file; the mix
    // plays 40 s of the record (from 32 s on) between two others. Over the whole play the record
    // or its version is named.
    struct Case {
        const char* name;
        std::function<void(const std::string& original, const std::string& version, const TempDir& dir)> make;
        const char* extension;
    };
    const Case cases[] = {
        {"an intro edit", [](const auto& original, const auto& version, const auto&) {
             must("sox " + quote(original) + " " + quote(version) + " trim 30");
         }, ".wav"},
        {"an extended version", [](const auto& original, const auto& version, const TempDir& dir) {
             // 25 s to 45 s played twice.
             const std::string head = (dir / "head.wav").string(), again = (dir / "again.wav").string(),
                               tail = (dir / "tail.wav").string();
             must("sox " + quote(original) + " " + quote(head) + " trim 0 45");
             must("sox " + quote(original) + " " + quote(again) + " trim 25 20");
             must("sox " + quote(original) + " " + quote(tail) + " trim 45");
             must("sox " + quote(head) + " " + quote(again) + " " + quote(tail) + " " + quote(version));
         }, ".wav"},
        {"a copy 6 % fast", [](const auto& original, const auto& version, const auto&) {
             must("sox " + quote(original) + " " + quote(version) + " speed 1.06 rate 22050");
         }, ".wav"},
        {"a copy at 128 kbps", [](const auto& original, const auto& version, const auto&) {
             must("lame --quiet -b 128 " + quote(original) + " " + quote(version));
         }, ".mp3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        Index index;
        const std::string first =
            generated_track(dir, "first", 40, "square 110-880 sine 2500-300 pinknoise remix - tremolo 5 60");
        const std::string last =
            generated_track(dir, "last", 40, "sine 150-1200 triangle 2000-500 pinknoise remix - tremolo 7 50");
        const std::string original =
            generated_track(dir, "original", 75, "sawtooth 220-1760 sine 900-3000 brownnoise remix - tremolo 3 70");
        const std::string version = (dir / (std::string("version") + c.extension)).string();
        c.make(original, version, dir);
        file_track(index, dir, 1, first);
        file_track(index, dir, 2, last);
        file_track(index, dir, 3, version);  // filed before the original: ids decide nothing here
        file_track(index, dir, 4, original);

        const auto part = [&](const std::string& file, int from_s, int seconds) {
            const std::string out = (dir / ("part" + std::to_string(from_s) + ".wav")).string();
            must("sox " + quote(file) + " " + quote(out) + " trim " + std::to_string(from_s) + " " +
                 std::to_string(seconds));
            return out;
        };
        const auto mix = mix_of(dir, {part(first, 5, 20), part(original, 32, 40), part(last, 8, 20)});
        const Tracklist list =
            identify::identify(index, fingerprints_of(mix), mix.size() * 1000 / 11025, IdentifyParams{});
        // The play is 20 s to 60 s: named throughout but for the windows that reach over its
        // edges, and by nothing else.
        EXPECT_TRUE(covered(list, {3, 4}, 28000, 52000));
        for (const Segment& s : list.segments) {
            if (s.index == 3 || s.index == 4) continue;
            EXPECT_TRUE(s.end_ms <= 20000 + 8000 || s.start_ms >= 60000 - 8000) << s.index << " at " << s.start_ms;
        }
        EXPECT_TRUE(covered(list, {1}, 8000, 12000));
        EXPECT_TRUE(covered(list, {2}, 68000, 72000));
    }
}

TEST(IdentifyMix, RecordsSharingADrumLoopAreNamedOnlyByTheirOwnSounds) {
    // Records built on one drum loop (a bar of kick, snare and hi-hats, repeated): 8 s of the
    // bare loop, then 32 s of the loop under a melody of their own; two of them are filed, of
    // equal length. The mix plays a third record on the same loop (not in the library), the
    // bare loop, then the body of the second record. Where only the loop is heard nothing is
    // named, and nothing but the second record is named anywhere.
    TempDir dir;
    const auto file = [&](const std::string& name) { return (dir / (name + ".wav")).string(); };
    const std::string sound = "sox -R -r 22050 -c 1 -n -b 16 ";
    must(sound + quote(file("kick")) + " synth 0.2 sine 150-45 fade q 0 0.2 0.15 pad 0 0.8");
    must(sound + quote(file("snare")) + " synth 0.15 whitenoise band 1800 1200 fade q 0 0.15 0.12 pad 0.5 0.35");
    must(sound + quote(file("hat")) + " synth 0.04 whitenoise highpass 7000 fade q 0 0.04 0.03 pad 0 0.21");
    must("sox " + quote(file("kick")) + " " + quote(file("kicks")) + " repeat 1");
    must("sox " + quote(file("snare")) + " " + quote(file("snares")) + " repeat 1");
    must("sox " + quote(file("hat")) + " " + quote(file("hats")) + " repeat 7");
    must("sox -m -v 1 " + quote(file("kicks")) + " -v 0.6 " + quote(file("snares")) + " -v 0.4 " + quote(file("hats")) +
         " " + quote(file("bar")));
    must("sox " + quote(file("bar")) + " " + quote(file("loop")) + " repeat 15");  // 32 s
    must("sox " + quote(file("loop")) + " " + quote(file("bare")) + " trim 0 8");

    const char* melodies[] = {
        "square 110-880 sine 2500-300 pinknoise remix - tremolo 5 60",
        "sawtooth 220-1760 sine 900-3000 brownnoise remix - tremolo 3 70",
        "triangle 880-110 square 330-340 brownnoise remix - tremolo 8 50",  // the record not filed
    };
    Index index;
    std::vector<std::string> bodies;
    for (std::uint32_t i = 0; i < 3; ++i) {
        const std::string name = "record" + std::to_string(i + 1);
        const std::string melody = generated_track(dir, name + "-melody", 32, melodies[i]);
        const std::string body = file(name + "-body");
        must("sox -m -v 0.8 " + quote(file("loop")) + " -v 0.6 " + quote(melody) + " " + quote(body));
        bodies.push_back(body);
        if (i < 2) {
            must("sox " + quote(file("bare")) + " " + quote(body) + " " + quote(file(name)));
            file_track(index, dir, i + 1, file(name));
        }
    }
    const auto part = [&](const std::string& from, const std::string& name, int seconds) {
        must("sox " + quote(from) + " " + quote(file(name)) + " trim 0 " + std::to_string(seconds));
        return file(name);
    };
    // 0 to 30 s the unfiled record, 30 s to 46 s the bare loop, 46 s to 76 s the second record.
    const auto mix = mix_of(dir, {part(bodies[2], "unfiled", 30), part(file("loop"), "loop16", 16),
                                  part(bodies[1], "second", 30)});
    const Tracklist list = identify::identify(index, fingerprints_of(mix), mix.size() * 1000 / 11025, IdentifyParams{});
    for (const Segment& s : list.segments) {
        EXPECT_EQ(s.index, 2u) << "at " << s.start_ms;
        EXPECT_GE(s.end_ms, 46000u + 12000) << s.index << " at " << s.start_ms;
    }
}

// --- The windowed vote, written out plainly: one window after another, a map of votes per
// window, every posting read in list order. The fast implementation must agree exactly.

// Whether two tracks hold the same audio, plainly: of the shorter track's fingerprints (the
// smaller id of two equally long), the share that the other holds under the same hash or a
// neighbour at one of two shifts (each taken half a second either way), where a time t of the
// shorter track lies at ratio x t + shift in the other, the ratio being the tempo relation the
// window shows. The same audio when that share is at least 0.6.
bool plain_same_audio(const Index& index, std::uint32_t x, double x_ratio, std::uint32_t y, double y_ratio) {
    const Track* tx = index.track(x);
    const Track* ty = index.track(y);
    if (!(x_ratio > 0) || !(y_ratio > 0)) return false;
    const bool x_first = tx->duration_ms < ty->duration_ms || (tx->duration_ms == ty->duration_ms && x < y);
    const std::uint32_t a = x_first ? x : y, b = x_first ? y : x;
    const double rho = x_first ? y_ratio / x_ratio : x_ratio / y_ratio;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> a_prints;  // hash, time
    std::multimap<std::uint32_t, std::uint32_t> b_prints;           // hash -> time
    for (std::uint32_t hash = 0; hash < (1u << 18); ++hash) {
        for (const Posting& post : index.postings(hash)) {
            if (post.track == a) a_prints.emplace_back(hash, post.t_ms);
            if (post.track == b) b_prints.emplace(hash, post.t_ms);
        }
    }
    if (a_prints.empty()) return false;
    std::map<std::int64_t, std::set<std::size_t>> found_at;  // shift in seconds -> fingerprints of a
    for (std::size_t i = 0; i < a_prints.size(); ++i) {
        std::array<std::uint32_t, 27> probes;
        const std::size_t n = identify::probe_hashes(a_prints[i].first, probes);
        for (std::size_t k = 0; k < n; ++k) {
            const auto [from, to] = b_prints.equal_range(probes[k]);
            for (auto it = from; it != to; ++it) {
                const double shift = double(it->second) - rho * double(a_prints[i].second);
                const auto at = static_cast<std::int64_t>(std::floor(shift / 500.0));
                for (std::int64_t d = -1; d <= 1; ++d) found_at[at + d].insert(i);
            }
        }
    }
    std::set<std::size_t> found;
    for (int round = 0; round < 2; ++round) {
        std::size_t best = 0;
        std::int64_t best_shift = 0;
        for (const auto& [shift, prints] : found_at) {
            std::size_t n = 0;
            for (std::size_t i : prints) n += !found.contains(i);
            if (n > best) {
                best = n;
                best_shift = shift;
            }
        }
        if (best == 0) break;
        found.insert(found_at[best_shift].begin(), found_at[best_shift].end());
    }
    return double(found.size()) / double(a_prints.size()) >= 0.6;
}

Tracklist plain_identify(const Index& index, const std::vector<Fingerprint>& prints, std::uint64_t duration,
                         const IdentifyParams& p) {
    Tracklist result;
    result.mix_duration_ms = duration;
    if (prints.empty() || duration == 0 || p.window_ms == 0) return result;
    const std::uint64_t hop = std::max<std::uint64_t>(p.hop_ms, 1);
    struct Label {
        bool present = false;
        std::uint32_t track = 0;
        std::uint64_t start = 0, end = 0;
        double offset = 0, ratio = 1;
        std::uint32_t votes = 0;
        float confidence = 0;
    };
    std::vector<Label> labels;
    std::map<std::pair<std::uint32_t, std::uint32_t>, bool> version_verdicts;
    for (std::uint64_t w = 0;;) {
        const std::uint64_t end = std::min(w + p.window_ms, duration);
        Label label;
        label.start = w;
        label.end = end;
        struct Vote {
            std::uint32_t count = 0;
            double offset = 0, ratio = 0;
        };
        std::map<std::uint32_t, std::map<std::int64_t, Vote>> table;
        std::vector<std::set<std::pair<std::uint32_t, std::int64_t>>> cast;  // each fingerprint's votes
        for (const Fingerprint& f : prints) {
            if (f.t_ms < w || f.t_ms >= end || f.span == 0) continue;
            const double rel = static_cast<double>(f.t_ms - w);
            std::set<std::pair<std::uint32_t, std::int64_t>>& seen = cast.emplace_back();
            std::array<std::uint32_t, 27> probes;
            const std::size_t n = identify::probe_hashes(f.hash, probes);
            for (std::size_t i = 0; i < n; ++i) {
                for (const Posting& post : index.postings(probes[i])) {
                    if (post.span == 0) continue;
                    const double ratio = static_cast<double>(post.span) / static_cast<double>(f.span);
                    if (!(ratio >= 0.86 && ratio <= 1.16)) continue;
                    const double offset = static_cast<double>(post.t_ms) - ratio * rel;
                    const auto bucket = vantorell_base::saturating_cast<std::int64_t>(std::floor(offset / 400.0));
                    if (!seen.insert({post.track, bucket}).second) continue;
                    Vote& v = table[post.track][bucket];
                    ++v.count;
                    v.offset += offset;
                    v.ratio += ratio;
                }
            }
        }
        struct Scored {
            std::uint32_t track;
            std::uint32_t votes;
            double offset, ratio;
            std::int64_t peak;
        };
        std::vector<Scored> scored;
        for (const auto& [id, buckets] : table) {
            auto peak = buckets.begin();
            for (auto it = buckets.begin(); it != buckets.end(); ++it) {
                if (it->second.count > peak->second.count) peak = it;
            }
            double sums[2][3] = {};
            std::uint32_t votes = 0;
            for (int d = -1; d <= 1; ++d) {
                const auto it = buckets.find(peak->first + d);
                if (it == buckets.end()) continue;
                votes += it->second.count;
                sums[0][d + 1] = it->second.offset;
                sums[1][d + 1] = it->second.ratio;
            }
            scored.push_back({id, votes, (sums[0][0] + sums[0][1] + sums[0][2]) / votes,
                              (sums[1][0] + sums[1][1] + sums[1][2]) / votes, peak->first});
        }
        std::sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) {
            return a.votes > b.votes || (a.votes == b.votes && a.track < b.track);
        });
        if (!scored.empty()) {
            // A runner-up that looks like the leader filed twice (same offset bucket or the next,
            // same tempo within 0.02, lengths within a second) is no rival when it is a version.
            const auto same_recording = [&](const Scored& a, const Scored& b) {
                const Track* ta = index.track(a.track);
                const Track* tb = index.track(b.track);
                return ta && tb && std::abs(double(ta->duration_ms) - double(tb->duration_ms)) <= 1000 &&
                       std::abs(double(a.peak) - double(b.peak)) <= 1 &&
                       std::abs(a.ratio - b.ratio) <= 0.02;
            };
            // A copy, or a runner-up that would hold the label back, is passed over when it is a
            // version of the leader: most of its votes near its peak come from fingerprints that voted near
            // the leader's, and the library holds the same audio in both.
            const auto near = [](const Scored& s, std::int64_t bucket) {
                return bucket >= s.peak - 1 && bucket <= s.peak + 1;
            };
            const auto is_version = [&](const Scored& leader, const Scored& other) {
                if (!index.track(leader.track) || !index.track(other.track)) return false;
                std::uint32_t shared = 0;
                for (const auto& votes : cast) {
                    const bool for_leader = std::any_of(votes.begin(), votes.end(), [&](const auto& v) {
                        return v.first == leader.track && near(leader, v.second);
                    });
                    if (!for_leader) continue;
                    for (const auto& v : votes) shared += v.first == other.track && near(other, v.second);
                }
                if (!(shared >= 0.7 * other.votes)) return false;
                const auto key = std::minmax(leader.track, other.track);
                if (!version_verdicts.contains(key)) {
                    version_verdicts[key] =
                        plain_same_audio(index, leader.track, leader.ratio, other.track, other.ratio);
                }
                return version_verdicts[key];
            };
            const std::uint32_t top = scored[0].votes;
            const auto clears = [&](std::uint32_t second) {
                return second == 0 || float(top) / float(second) >= p.min_ratio;
            };
            const Scored* named = &scored[0];
            std::uint32_t second = 0;
            for (std::size_t i = 1; i < scored.size(); ++i) {
                const bool copy = same_recording(scored[0], scored[i]);
                if (copy && clears(scored[i].votes)) continue;
                if (top >= p.min_votes && !clears(scored[i].votes) && is_version(scored[0], scored[i])) {
                    // Of copies the leader stays named; of versions tying in votes, the longer
                    // track, then the smaller id.
                    const auto length = [&](const Scored& s) { return index.track(s.track)->duration_ms; };
                    const bool longer = length(scored[i]) > length(*named) ||
                                        (length(scored[i]) == length(*named) && scored[i].track < named->track);
                    if (!copy && scored[i].votes == top && longer) {
                        named = &scored[i];
                    }
                    continue;
                }
                second = scored[i].votes;
                break;
            }
            if (top >= p.min_votes && clears(second)) {
                label.present = true;
                label.track = named->track;
                label.votes = top;
                label.confidence = float(top) / float(top + second);
                label.offset = named->offset;
                label.ratio = named->ratio;
            }
        }
        labels.push_back(label);
        if (w + p.window_ms >= duration) break;
        w += hop;
        if (w >= duration) break;
    }
    for (std::size_t i = 1; i + 1 < labels.size(); ++i) {
        const Label &a = labels[i - 1], &c = labels[i + 1];
        Label& b = labels[i];
        if (a.present && c.present && a.track == c.track && !(b.present && b.track == a.track) &&
            b.votes < a.votes) {
            b.present = true;
            b.track = a.track;
            b.votes = a.votes;
            b.confidence = a.confidence;
            b.ratio = a.ratio;
            b.offset = a.offset + static_cast<double>(b.start - a.start) * a.ratio;
        }
    }
    for (std::size_t v = 0; v < labels.size();) {
        std::size_t u = v;
        if (!labels[v].present) {
            ++v;
            continue;
        }
        while (u + 1 < labels.size() && labels[u + 1].present && labels[u + 1].track == labels[v].track) ++u;
        const Track* t = index.track(labels[v].track);
        if (u - v + 1 >= p.min_run && t) {
            Segment s;
            s.artist = t->artist;
            s.title = t->title;
            s.release = t->release;
            s.path = t->path;
            s.start_ms = labels[v].start;
            s.end_ms = labels[u].end;
            s.index = t->id;
            float sum = 0;
            for (std::size_t i = v; i <= u; ++i) {
                s.votes = std::max(s.votes, labels[i].votes);
                sum += labels[i].confidence;
            }
            s.confidence = sum / float(u - v + 1);
            s.track_position_ms = vantorell_base::round_to<std::uint32_t>(labels[v].offset);
            s.tempo_ratio = static_cast<float>(labels[v].ratio);
            result.segments.push_back(s);
        }
        v = u + 1;
    }
    return result;
}

// A library file written by hand, so that postings may name tracks that the track table lacks
// and lists may be in any order.
std::string library_bytes(const std::vector<Track>& tracks,
                          const std::map<std::uint32_t, std::vector<Posting>>& postings) {
    std::string out = "DUNRIF02";
    const auto u16 = [&](std::uint16_t v) { out.append(reinterpret_cast<const char*>(&v), 2); };
    const auto u32 = [&](std::uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); };
    const auto u64 = [&](std::uint64_t v) { out.append(reinterpret_cast<const char*>(&v), 8); };
    const auto text = [&](const std::string& s) {
        u32(static_cast<std::uint32_t>(s.size()));
        out += s;
    };
    u32(2);
    u32(static_cast<std::uint32_t>(tracks.size()));
    for (const Track& t : tracks) {
        u32(t.id);
        u32(t.duration_ms);
        u64(t.modified_ms);
        u64(t.size);
        text(t.path);
        text(t.artist);
        text(t.title);
        text(t.release);
    }
    u32(static_cast<std::uint32_t>(postings.size()));
    for (const auto& [hash, list] : postings) {
        u32(hash);
        u32(static_cast<std::uint32_t>(list.size()));
        for (const Posting& p : list) {
            u32(p.track);
            u32(p.t_ms);
            u16(p.band);
            u16(p.span);
        }
    }
    return out;
}

// A crowded random library: few distinct hashes so that probes collide, tracks that repeat
// themselves, postings of ids without a track, lists out of track order, and a recording made of
// excerpts played at several speeds over noise.
struct RandomCase {
    Index index;
    std::vector<Fingerprint> recording;
    std::uint64_t duration_ms;
    std::string library;  // the library file's bytes
};

// The tracklist of a random case through a read-only view of its library file.
Tracklist identify_in_view(const RandomCase& r, const IdentifyParams& params) {
    TempDir dir;
    vantorell_testing::write_file(dir / "library", r.library);
    const auto view = IndexView::open(dir / "library");
    EXPECT_TRUE(view.has_value());
    if (!view) return {};
    return identify::identify(*view, r.recording, r.duration_ms, params);
}

RandomCase random_case(std::uint32_t seed, std::size_t track_count, std::uint32_t track_ms,
                       std::uint32_t declared_ms, bool with_copies = false, int parts = 6) {
    std::mt19937 random(seed);
    const auto pick = [&](std::uint32_t lo, std::uint32_t hi) {
        return std::uniform_int_distribution<std::uint32_t>(lo, hi)(random);
    };
    const auto random_hash = [&] { return hash_of(pick(60, 66), pick(60, 66), pick(1, 15)); };

    std::vector<Track> tracks;
    std::map<std::uint32_t, std::vector<Posting>> postings;
    std::map<std::uint32_t, std::vector<Fingerprint>> by_track;
    for (std::size_t i = 0; i < track_count; ++i) {
        const std::uint32_t id = static_cast<std::uint32_t>(3 + 2 * i);
        // The first track's stated length may differ from its fingerprints' reach.
        tracks.push_back(track(id, i == 0 ? declared_ms : track_ms));
        for (std::uint32_t t = 0; t < track_ms; t += pick(20, 120)) {
            const Fingerprint f{random_hash(), t, 0, static_cast<std::uint16_t>(pick(80, 600))};
            by_track[id].push_back(f);
        }
    }
    // Copies of the second track: one the same, one a little later in its file.
    if (with_copies && track_count > 1) {
        const std::uint32_t source = tracks[1].id;
        for (const std::uint32_t shift : {0u, 250u}) {
            const std::uint32_t id = static_cast<std::uint32_t>(3 + 2 * tracks.size());
            tracks.push_back(track(id, track_ms + shift));
            for (Fingerprint f : by_track[source]) {
                f.t_ms += shift;
                by_track[id].push_back(f);
            }
        }
    }
    for (const auto& [id, prints] : by_track) {
        for (const auto& f : prints) postings[f.hash].push_back({id, f.t_ms, f.band, f.span});
    }
    // Ids 1 and 100000 have postings but no track.
    for (std::uint32_t ghost : {1u, 100000u}) {
        for (int k = 0; k < 400; ++k) {
            postings[random_hash()].push_back({ghost, pick(0, track_ms), 0, static_cast<std::uint16_t>(pick(0, 600))});
        }
    }
    // Some lists out of track order.
    for (auto& [hash, list] : postings) {
        if (hash % 3 == 0) std::shuffle(list.begin(), list.end(), random);
    }

    TempDir dir;
    std::string library = library_bytes(tracks, postings);
    vantorell_testing::write_file(dir / "library", library);
    auto loaded = Index::load(dir / "library");
    EXPECT_TRUE(loaded.has_value());

    RandomCase c{loaded ? std::move(*loaded) : Index{}, {}, 0, std::move(library)};
    std::uint64_t at = 0;
    for (int part = 0; part < parts; ++part) {
        const std::uint32_t id = tracks[pick(0, static_cast<std::uint32_t>(tracks.size() - 1))].id;
        const double speed = std::array{1.0, 0.9, 1.1, 1.04}[pick(0, 3)];
        const std::uint32_t from = pick(0, track_ms / 2), length = pick(5000, 30000);
        for (const auto& f : by_track[id]) {
            if (f.t_ms < from || f.t_ms >= from + length || pick(0, 3) == 0) continue;
            Fingerprint g = f;
            g.t_ms = static_cast<std::uint32_t>(at + (f.t_ms - from) / speed);
            g.span = static_cast<std::uint16_t>(std::max(0.0, std::round(f.span / speed)));
            if (pick(0, 9) == 0) g.hash += 1u << 14;  // a ratio step off by one
            c.recording.push_back(g);
        }
        for (std::uint32_t t = 0; t < length; t += pick(50, 400)) {
            c.recording.push_back({random_hash(), static_cast<std::uint32_t>(at + t), 0,
                                   static_cast<std::uint16_t>(pick(0, 600))});
        }
        at += static_cast<std::uint64_t>(length / speed);
    }
    c.recording = sorted(c.recording);
    c.duration_ms = at + pick(0, 3000);
    return c;
}

TEST(Identify, AgreesWithThePlainVoteOnCrowdedLibraries) {
    struct Case {
        std::uint32_t seed;
        std::size_t tracks;
        std::uint32_t track_ms;
        std::uint32_t declared_ms;  // the first track's duration in the track table
        IdentifyParams params;
        bool copies = false;  // the library files one track three times
    };
    const auto with = [](std::uint64_t window, std::uint64_t hop, std::uint32_t votes, float ratio,
                         std::uint32_t run) {
        IdentifyParams p;
        p.window_ms = window;
        p.hop_ms = hop;
        p.min_votes = votes;
        p.min_ratio = ratio;
        p.min_run = run;
        return p;
    };
    const Case cases[] = {
        {1, 6, 60000, 60000, with(12000, 4000, 8, 1.7f, 2)},
        {2, 6, 60000, 60000, with(12000, 4000, 3, 1.1f, 1)},
        {3, 12, 40000, 40000, with(5000, 0, 2, 1.0f, 1)},  // a window every millisecond
        {4, 8, 60000, 10000, with(7000, 3000, 4, 1.3f, 1)},  // windows that do not divide evenly
        {5, 8, 60000, 60000, with(4000, 9000, 2, 1.2f, 1)},  // gaps between windows
        // A track stated to last days: each track's votes get a pass of their own.
        {6, 8, 60000, 400'000'000, with(12000, 4000, 3, 1.2f, 1)},
        {7, 4, 60000, 60000, with(std::uint64_t{1} << 62, 4000, 2, 1.0f, 1)},  // one window over all
        {8, 6, 60000, 60000, with(12000, 4000, 8, 1.7f, 2), true},
        {9, 3, 60000, 60000, with(12000, 4000, 3, 1.2f, 1), true},
        // Enough tracks that their vote tables are counted in several blocks.
        {10, 130, 60000, 60000, with(12000, 4000, 8, 1.7f, 2), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seed);
        RandomCase r = random_case(c.seed, c.tracks, c.track_ms, c.declared_ms, c.copies);
        if (c.params.hop_ms == 0) r.duration_ms = std::min<std::uint64_t>(r.duration_ms, 2000);
        const Tracklist fast = identify::identify(r.index, r.recording, r.duration_ms, c.params);
        const Tracklist plain = plain_identify(r.index, r.recording, r.duration_ms, c.params);
        EXPECT_EQ(fast, plain);
        EXPECT_EQ(fast.mix_duration_ms, r.duration_ms);
        EXPECT_EQ(identify_in_view(r, c.params), fast);
    }
}

}  // namespace
}  // namespace vantorell_fingerprint

namespace vantorell_fingerprint {
namespace {

// Long recordings are ranked in many chunks of windows, spread over the pool's threads: the
// result is the plain vote's, and the same on one thread as on all of them.
TEST(IdentifyThreads, ManyChunksAgreeWithThePlainVote) {
    IdentifyParams params;
    params.min_votes = 3;
    params.min_ratio = 1.2f;
    params.min_run = 1;
    for (std::uint32_t seed : {11u, 12u}) {
        SCOPED_TRACE(seed);
        const RandomCase r = random_case(seed, 10, 60000, 60000, true, 40);
        ASSERT_GT(r.duration_ms, 10u * 8 * 4000);  // over ten chunks of eight windows
        const Tracklist all = identify::identify(r.index, r.recording, r.duration_ms, params);
        Tracklist one;
        tbb::task_arena(1).execute([&] { one = identify::identify(r.index, r.recording, r.duration_ms, params); });
        EXPECT_GT(all.segments.size(), 10u);
        EXPECT_EQ(all, one);
        EXPECT_EQ(all, plain_identify(r.index, r.recording, r.duration_ms, params));
        EXPECT_EQ(identify_in_view(r, params), all);
    }
}

// Each fingerprint's visit to a window is stamped on the cells it counts. Small cells run out of
// stamps after some tens of thousands of visits and start their tables again, and a window
// holding more fingerprints than small cells can count is counted in wide ones: both agree with
// the plain vote.
TEST(IdentifyThreads, LongAndCrowdedRecordingsAgreeWithThePlainVote) {
    IdentifyParams params;
    params.min_votes = 3;
    params.min_ratio = 1.2f;
    params.min_run = 1;

    const RandomCase long_one = random_case(13, 6, 60000, 60000, false, 240);
    ASSERT_GT(long_one.recording.size(), 60000u);
    Tracklist one;
    tbb::task_arena(1).execute(
        [&] { one = identify::identify(long_one.index, long_one.recording, long_one.duration_ms, params); });
    EXPECT_GT(one.segments.size(), 50u);
    EXPECT_EQ(one, plain_identify(long_one.index, long_one.recording, long_one.duration_ms, params));

    RandomCase crowded = random_case(14, 6, 60000, 60000, false, 4);
    std::mt19937 random(14);
    std::uniform_int_distribution<std::uint32_t> near(60, 66), step(1, 15), at(0, 9999), span(80, 600);
    for (int k = 0; k < 20000; ++k) {
        crowded.recording.push_back({hash_of(near(random), near(random), step(random)), at(random), 0,
                                     static_cast<std::uint16_t>(span(random))});
    }
    crowded.recording = sorted(crowded.recording);
    const Tracklist wide = identify::identify(crowded.index, crowded.recording, crowded.duration_ms, params);
    EXPECT_EQ(wide, plain_identify(crowded.index, crowded.recording, crowded.duration_ms, params));
}

}  // namespace
}  // namespace vantorell_fingerprint
