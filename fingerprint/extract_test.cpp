/*
 * Runs synthesised audio through the streaming fingerprinter and checks each stage: the count of
 * samples still waiting after a push, the spectral peaks and the fingerprints built from them.
 * Audio is mono at 11025 Hz, analysed in frames of 2048 samples that start every 256. The band
 * table, the conversion of frames to milliseconds and the grouping of peaks into triples are also
 * tested alone, the triples on short hand-made lists that hit each limit exactly.
 */
#include "fingerprint/extract.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/testing.h"

namespace vantorell_fingerprint {
namespace {

using vantorell_testing::TempDir;

std::vector<float> read_f32(const std::filesystem::path& path) {
    const std::string bytes = vantorell_testing::read_file(path);
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    return samples;
}

// Thirty seconds of plucked notes over tremolo pink noise, mono 11025 Hz, made by sox.
const std::vector<float>& music() {
    static const std::vector<float> samples = [] {
        TempDir dir;
        const char* notes[] = {"C3", "E3", "G3", "B3", "D4", "F4", "A4", "C5",
                               "E5", "G5", "B2", "D3", "F3", "A3", "C4", "E4"};
        // Raw files carry no header, so sox must be told this format again before every raw file
        // it reads.
        const std::string raw = "-r 11025 -c 1 -e float -b 32 -t f32";
        std::string melody = "sox -n " + raw + " " + vantorell_testing::quote((dir / "a.f32").string());
        // 75 notes of 0.4 s make the 30 s. A colon starts a new effects chain, so the first note
        // has none. As 7 and 16 share no factor, all 16 notes sound before one repeats: 0, 7, 14,
        // 5 and so on.
        for (int i = 0; i < 75; ++i) melody += std::string(i ? " :" : "") + " synth 0.4 pluck " + notes[(i * 7) % 16];
        vantorell_testing::must(melody);
        vantorell_testing::must("sox -n " + raw + " " + vantorell_testing::quote((dir / "b.f32").string()) +
                                " synth 30 pinknoise tremolo 4.13 90 vol 0.1");
        vantorell_testing::must("sox -m " + raw + " " + vantorell_testing::quote((dir / "a.f32").string()) + " " +
                                raw + " " + vantorell_testing::quote((dir / "b.f32").string()) + " -t f32 " +
                                vantorell_testing::quote((dir / "m.f32").string()));
        return read_f32(dir / "m.f32");
    }();
    return samples;
}

// A sine at the centre of spectrum bin `bin`, of `amplitude`.
std::vector<float> bin_sine(double bin, double amplitude, std::size_t count) {
    std::vector<float> out(count);
    for (std::size_t i = 0; i < count; ++i) {
        out[i] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * bin * static_cast<double>(i) / 2048.0));
    }
    return out;
}

std::vector<Event> peaks_of(std::span<const float> samples) {
    Fingerprinter fingerprinter;
    fingerprinter.push(samples);
    return std::move(fingerprinter).finish_peaks();
}

TEST(Fingerprinter, PushReportsTheSamplesBeyondTheNextFrame) {
    const auto samples = music();
    Fingerprinter a;
    EXPECT_EQ(a.push({samples.data(), 2047}), 2047u);
    EXPECT_EQ(a.push({samples.data() + 2047, 1}), 1792u);  // one frame analysed, offset 256
    EXPECT_EQ(a.push({}), 1792u);
    EXPECT_EQ(a.push({samples.data() + 2048, 256}), 1792u);
    Fingerprinter b;
    EXPECT_EQ(b.push({samples.data(), 2048}), 1792u);
    Fingerprinter c;
    const std::size_t rest = c.push(samples);
    EXPECT_LT(rest, 2048u);
    // Past the first frame, samples are consumed in steps of 256. For 330750 samples, 328702 % 256
    // = 254, so 2046 remain; the largest possible rest is 255 + 1792 = 2047.
    EXPECT_EQ(rest, (samples.size() - 2048) % 256 + 1792);
}

TEST(Fingerprinter, ShortStreamsYieldNothing) {
    EXPECT_TRUE(peaks_of(std::vector<float>(2047, 0.5f)).empty());
    EXPECT_TRUE(Fingerprinter().finish().empty());
    EXPECT_TRUE(peaks_of(std::vector<float>(11025 * 5, 0.0f)).empty());  // digital silence
}

TEST(Fingerprinter, ThreeFramesAnalyseOnlyTheMiddleOne) {
    const auto samples = music();
    // 2560 = 2048 + 2 x 256 samples make frames 0, 1 and 2. Only frame 1 has a neighbour on both
    // sides, and refining a peak's time moves it by half a frame at most.
    const auto peaks = peaks_of({samples.data() + 11025, 2560});
    ASSERT_FALSE(peaks.empty());
    for (const Event& e : peaks) {
        EXPECT_GE(e.frame, 0.5f);
        EXPECT_LE(e.frame, 1.5f);
    }
}

TEST(Fingerprinter, FullScaleSineReadsItsUnnormalisedLevel) {
    // A windowed full-scale sine at a bin centre reads 20*log10(2048/4) = 54.19 dB.
    const auto peaks = peaks_of(bin_sine(100, 1.0, 2048 + 256 * 8));
    ASSERT_FALSE(peaks.empty());
    EXPECT_EQ(peaks[0].band, band_table()[100]);
    EXPECT_NEAR(peaks[0].level, 54.19f, 0.01f);
}

TEST(Fingerprinter, GateIsAtMinusFiftyDb) {
    struct Case {
        float level_db;
        bool yields_peaks;
    };
    for (const Case c : {Case{-49.9f, true}, Case{-50.1f, false}, Case{-60.0f, false}, Case{-20.0f, true}}) {
        // Inverts level = 20 x log10(512 x amplitude): for -49.9 dB the exponent is (-49.9 -
        // 54.19) / 20, about -5.204, an amplitude of about 6.25e-6.
        const double amplitude = std::pow(10.0, (c.level_db - 20.0 * std::log10(512.0)) / 20.0);
        const auto peaks = peaks_of(bin_sine(100, amplitude, 2048 + 256 * 10));
        EXPECT_EQ(!peaks.empty(), c.yields_peaks) << c.level_db;
        for (const Event& e : peaks) EXPECT_NEAR(e.level, c.level_db, 0.02f);
    }
}

TEST(Fingerprinter, TileKeepsTheFirstOfEqualCandidates) {
    // Bin 64 repeats every 256 samples, so every frame is identical: equal levels, and a flat
    // curvature keeps each peak at its own frame. Each tile of 8 frames keeps its first frame.
    const auto peaks = peaks_of(bin_sine(64, 0.5, 2048 + 256 * 30));
    ASSERT_EQ(peaks.size(), 4u);  // frames 1 to 29 are analysed
    // The signal fills frames 0 to 30, and the outer two lack a neighbour. So the tile of frames 0
    // to 7 can offer 1 at the earliest, while the others offer their own first frame.
    const float expected[] = {1.0f, 8.0f, 16.0f, 24.0f};
    for (std::size_t i = 0; i < peaks.size(); ++i) {
        EXPECT_EQ(peaks[i].frame, expected[i]);
        EXPECT_EQ(peaks[i].band, *band_table()[64]);
        EXPECT_EQ(peaks[i].level, peaks[0].level);
    }
}

TEST(Fingerprinter, PeaksDoNotDependOnChunkSizes) {
    const auto& samples = music();
    Fingerprinter whole;
    whole.push(samples);
    const auto expected = std::move(whole).finish();
    ASSERT_GT(expected.size(), 300u);

    Fingerprinter one_by_one;
    for (const float s : samples) one_by_one.push({&s, 1});
    EXPECT_EQ(std::move(one_by_one).finish(), expected);

    std::mt19937 random(7);
    Fingerprinter random_chunks;
    for (std::size_t at = 0; at < samples.size();) {
        // A draw can be 0, which puts an empty push in the middle of a stream; the minimum trims
        // the last chunk to what is left.
        const std::size_t n = std::min<std::size_t>(random() % 20000, samples.size() - at);
        random_chunks.push({samples.data() + at, n});
        at += n;
    }
    EXPECT_EQ(std::move(random_chunks).finish(), expected);
}

TEST(Fingerprinter, PeaksOfMusicKeepTheirRules) {
    const auto peaks = peaks_of(music());
    ASSERT_FALSE(peaks.empty());
    std::uint32_t previous_group = 0;
    for (const Event& e : peaks) {
        EXPECT_GE(e.band, 1);
        EXPECT_LE(e.band, 142);
        EXPECT_GE(e.level, -55.0f);
        // Emitted tile by tile, so the frame groups never go back.
        const auto group = static_cast<std::uint32_t>(std::lround(e.frame)) & ~7u;
        // Rounding a refined time can carry a peak into the next group: 7.5 rounds to 8, so group
        // 8, though its tile is frames 0 to 7. A peak at frame 3 of that tile may follow, and 0 +
        // 8 >= 8 still passes.
        EXPECT_GE(group + 8, previous_group);
        previous_group = std::max(previous_group, group);
    }
}

TEST(Fingerprinter, NonFiniteSamplesOnlySilenceTheirFrames) {
    const auto& clean = music();
    auto dirty = clean;
    const std::size_t nan_at = 11025 * 10, inf_at = 11025 * 20;
    dirty[nan_at] = std::numeric_limits<float>::quiet_NaN();
    dirty[inf_at] = -std::numeric_limits<float>::infinity();
    dirty[inf_at + 1] = std::numeric_limits<float>::infinity();

    const auto expected = peaks_of(clean);
    const auto peaks = peaks_of(dirty);
    for (const Event& e : peaks) {
        ASSERT_TRUE(std::isfinite(e.frame) && std::isfinite(e.level));
    }
    // Away from the frames that hold a bad sample (and their tiles), nothing changes.
    const auto far = [&](const Event& e) {
        for (const std::size_t at : {nan_at, inf_at}) {
            // A sample lies in up to eight frames: 110250 is inside frames 423 to 430. Peaks also
            // depend on neighbouring frames and on their tile of 8, so the effect spreads further;
            // 32 frames either way covers both.
            if (std::fabs(e.frame - static_cast<float>(at) / 256.0f) < 32.0f) return false;
        }
        return true;
    };
    std::vector<Event> kept_expected, kept;
    std::copy_if(expected.begin(), expected.end(), std::back_inserter(kept_expected), far);
    std::copy_if(peaks.begin(), peaks.end(), std::back_inserter(kept), far);
    EXPECT_EQ(kept, kept_expected);
    EXPECT_GT(kept.size(), 100u);  // the comparison above is not vacuous

    Fingerprinter all_nan;
    all_nan.push(std::vector<float>(20000, std::numeric_limits<float>::quiet_NaN()));
    EXPECT_TRUE(std::move(all_nan).finish().empty());
}

TEST(BandTable, MapsEightyToFiveThousandHertz) {
    const BandTable& table = band_table();
    // Bins are 11025 / 2048 = 5.383 Hz apart, so bin 14 at 75.4 Hz falls below the range and bin
    // 929 at 5001.1 Hz above it.
    EXPECT_FALSE(table[0]);
    EXPECT_FALSE(table[14]);
    EXPECT_EQ(table[15], 0);   // 80.75 Hz
    EXPECT_EQ(table[928], 143);  // 4995.7 Hz
    EXPECT_FALSE(table[929]);
    EXPECT_FALSE(table[1024]);

    std::array<int, kBands> bins_per_band{};
    for (std::size_t i = 0; i < kBins; ++i) {
        if (table[i]) ++bins_per_band[*table[i]];
        if (i > 15 && table[i] && table[i - 1]) {
            EXPECT_GE(*table[i], *table[i - 1]);
        }
    }
    // With 24 bands to the octave, a band near 80 Hz is about 2.3 Hz wide, narrower than the 5.383
    // Hz between bins, so some low bands get no bin.
    for (const int empty : {1, 3, 5, 7, 9, 12, 14, 17, 22}) EXPECT_EQ(bins_per_band[empty], 0) << empty;
    EXPECT_EQ(bins_per_band[142], 27);
    // The range ends at 5000 Hz, partway through this band, so it gets only bins 925 to 928.
    EXPECT_EQ(bins_per_band[143], 4);
    int empty_bands = 0;
    for (const int n : bins_per_band) empty_bands += n == 0;
    EXPECT_EQ(empty_bands, 9);
}

TEST(FramesToMs, RoundsAndSaturates) {
    struct Case {
        float frames;
        std::uint32_t ms;
    };
    // A frame step is 256 / 11025 s = 23.22 ms: half a step is 11.61 and rounds to 12, 43.066406
    // steps are one second, a negative time becomes 0 and one too large becomes the greatest
    // 32-bit value.
    for (const Case c : {Case{0.0f, 0}, Case{1.0f, 23}, Case{0.5f, 12}, Case{-0.5f, 0}, Case{43.066406f, 1000},
                         Case{1e30f, std::numeric_limits<std::uint32_t>::max()}}) {
        EXPECT_EQ(frames_to_ms(c.frames), c.ms) << c.frames;
    }
}

// Triples are tested on hand-made peak lists.
Event peak(float frame, std::uint16_t band, float level = 10.0f) { return {frame, level, band}; }

// Packs two band steps of 7 bits each, with the timing step above them. Adding 64 keeps steps of
// -60 to 60 positive: bands 50, 40, 45 with step 4 give 74 + 59 x 128 + 4 x 16384 = 73162.
std::uint32_t hash_of(int a, int b, int c, int q) {
    return static_cast<std::uint32_t>(a - b + 64) | static_cast<std::uint32_t>(b - c + 64) << 7 |
           static_cast<std::uint32_t>(q) << 14;
}

TEST(Triples, HashesBandStepsAndTimingRatio) {
    const auto result = triples({peak(30, 45), peak(10, 50), peak(15, 40)});
    ASSERT_EQ(result.size(), 1u);
    const Fingerprint& f = result[0];
    EXPECT_EQ(f.hash, hash_of(50, 40, 45, 4));  // ratio 5/20 = 0.25 -> step 4
    EXPECT_EQ(f.t_ms, 232u);                    // 10 frames
    EXPECT_EQ(f.band, 50);
    // Both ends are rounded before subtracting: 697 - 232 = 465, while 20 frames converted at once
    // would give 464.
    EXPECT_EQ(f.span, 697u - 232u);
    EXPECT_LT(f.hash, 1u << 18);
}

TEST(Triples, PairRules) {
    struct Case {
        const char* name;
        std::vector<Event> peaks;
        std::size_t count;
        std::uint32_t hash = 0;
    };
    // Of at most three peaks only the earliest can have two later partners, so each case yields
    // one triple or none. The step is the ratio times 16, rounded down: 22 / 25 = 0.88 gives
    // 14.08, so 14. 23 / 25 = 0.92 would also give 14 but is over the limit.
    const Case cases[] = {
        {"no peaks", {}, 0},
        {"partners closer than four frames", {peak(10, 50), peak(13, 40), peak(13.9f, 60)}, 0},
        {"partners further than 42 frames", {peak(10, 50), peak(52.5f, 40), peak(60, 60)}, 0},
        {"a single partner", {peak(10, 50), peak(20, 40)}, 0},
        {"partner in the anchor's band", {peak(10, 50), peak(20, 50), peak(30, 40)}, 0},
        {"second and third at the same frame", {peak(10, 50), peak(30, 40), peak(30, 60)}, 0},
        {"ratio 0.92 is refused", {peak(0, 50), peak(23, 40), peak(25, 60)}, 0},
        {"ratio 0.88 gives step 14", {peak(0, 50), peak(22, 40), peak(25, 60)}, 1, hash_of(50, 40, 60, 14)},
        {"ratio 4/42 gives step 1", {peak(0, 50), peak(4, 40), peak(42, 60)}, 1, hash_of(50, 40, 60, 1)},
        {"second and third 61 bands apart", {peak(10, 70), peak(20, 40), peak(30, 101)}, 0},
        {"second and third 60 bands apart", {peak(10, 70), peak(20, 40), peak(30, 100)}, 1, hash_of(70, 40, 100, 8)},
        {"partner 61 bands from the anchor", {peak(10, 70), peak(20, 60), peak(30, 131)}, 0},
    };
    for (const Case& c : cases) {
        const auto result = triples(c.peaks);
        EXPECT_EQ(result.size(), c.count) << c.name;
        if (c.hash && !result.empty()) {
            EXPECT_EQ(result[0].hash, c.hash) << c.name;
        }
    }
}

TEST(Triples, StrongestPartnerPerBandAndStrongestFour) {
    // Two partners in band 40: only the louder (frame 20) pairs with the one in band 60.
    auto result = triples({peak(0, 50), peak(10, 40, 5.0f), peak(20, 40, 9.0f), peak(30, 60)});
    ASSERT_EQ(result.size(), 1u);
    // The bands would be the same with the quieter partner; only the step tells them apart, as
    // frame 10 would give 10 / 30 x 16, so 5.
    EXPECT_EQ(result[0].hash, hash_of(50, 40, 60, 10));  // 20/30 -> 10

    // Four loud partners share a frame, so no pair of them has a usable ratio; a fifth, weaker
    // partner earlier on would pair with each of them, but only the loudest four take part.
    std::vector<Event> peaks = {peak(0, 100, 0.0f), peak(10, 50, 1.0f)};
    for (int i = 0; i < 4; ++i) peaks.push_back(peak(30, static_cast<std::uint16_t>(54 + 2 * i), 30.0f + 10.0f * i));
    EXPECT_TRUE(triples(peaks).empty());
    // With only four partners the weaker one takes part; the anchor keeps its best two triples.
    peaks.pop_back();
    // Band 50 can now pair with 54, 56 and 58, at levels 30, 40 and 50. The triple with 54 scores
    // lowest and is the one dropped.
    result = triples(peaks);
    ASSERT_EQ(result.size(), 2u);
    EXPECT_EQ(result[0].hash, hash_of(100, 50, 58, 5));  // 10/30 -> step 5, third at level 50
    EXPECT_EQ(result[1].hash, hash_of(100, 50, 56, 5));
}

TEST(Triples, AtMostFourPerOctaveAndSecond) {
    // Five anchors in octave 2 (bands 48 to 71) within one second, each with one triple; the
    // scores rise with the anchor, so the first one is dropped.
    std::vector<Event> peaks;
    for (int i = 0; i < 5; ++i) {
        const float t = 1.0f + 0.5f * static_cast<float>(i);
        peaks.push_back(peak(t, static_cast<std::uint16_t>(50 + i), static_cast<float>(i)));
    }
    peaks.push_back(peak(20, 100, 0));
    peaks.push_back(peak(30, 110, 0));
    const auto result = triples(peaks);
    // Each of the five anchors forms one triple with bands 100 and 110; the partners at 20 and
    // 30 have too few partners of their own.
    ASSERT_EQ(result.size(), 4u);
    for (const auto& f : result) EXPECT_NE(f.band, 50);
    for (std::size_t i = 1; i < result.size(); ++i) EXPECT_LE(result[i - 1].t_ms, result[i].t_ms);

    // Anchors in other octaves have counters of their own.
    peaks.push_back(peak(2.2f, 75, 0));
    // Band 75 lies in the next octave, 72 to 95, so its triple is kept although octave 2 is
    // already full for this second.
    EXPECT_EQ(triples(peaks).size(), 5u);
}

TEST(Fingerprinter, FingerprintsOfMusicAreSortedAndBounded) {
    Fingerprinter fingerprinter;
    fingerprinter.push(music());
    const auto result = std::move(fingerprinter).finish();
    ASSERT_FALSE(result.empty());
    std::map<std::uint32_t, int> per_second;
    for (std::size_t i = 0; i < result.size(); ++i) {
        const Fingerprint& f = result[i];
        if (i > 0) {
            EXPECT_LE(result[i - 1].t_ms, f.t_ms);
        }
        EXPECT_LT(f.hash, 1u << 18);
        const std::uint32_t q = f.hash >> 14, a = f.hash & 127, b = (f.hash >> 7) & 127;
        EXPECT_TRUE(q >= 1 && q <= 14) << q;
        // 64 would mean a step of zero, but a partner never shares the anchor's band; 4 to 124
        // stand for steps of -60 to 60.
        EXPECT_TRUE(a >= 4 && a <= 124 && a != 64) << a;
        EXPECT_TRUE(b >= 4 && b <= 124 && b != 64) << b;
        // 42 frames are 975.2 ms; rounding each end on its own can stretch that to 976.
        EXPECT_TRUE(f.span >= 1 && f.span <= 976) << f.span;
        ++per_second[f.t_ms / 1000];
    }
    // Bands 1 to 142 fall in six octaves of 24 bands, each allowed four fingerprints per second.
    for (const auto& [second, count] : per_second) EXPECT_LE(count, 24);
}

// Indexing runs one Fingerprinter per file on many threads at once.
TEST(FingerprinterConcurrency, InstancesOnManyThreadsAgree) {
    const auto& samples = music();
    const std::span<const float> slice(samples.data(), 11025 * 8);
    Fingerprinter alone;
    alone.push(slice);
    const auto expected = std::move(alone).finish();
    ASSERT_FALSE(expected.empty());

    // Sized before any thread starts, so the references handed out stay valid and each thread
    // writes only its own element.
    std::vector<std::vector<Fingerprint>> results(6);
    {
        // A jthread joins when destroyed, so leaving this scope waits for all of them before the
        // results are read.
        std::vector<std::jthread> threads;
        for (auto& result : results) {
            threads.emplace_back([&result, slice] {
                Fingerprinter fingerprinter;
                for (std::size_t at = 0; at < slice.size(); at += 1000) {
                    fingerprinter.push(slice.subspan(at, std::min<std::size_t>(1000, slice.size() - at)));
                }
                result = std::move(fingerprinter).finish();
            });
        }
    }
    for (const auto& result : results) EXPECT_EQ(result, expected);
}

} // namespace
} // namespace vantorell_fingerprint
