/*
 * Checks the tempo label, the tracker and the push function. The tracker tests synthesise signals
 * with a known period or with silence, mostly run them through play(), which alternates 400 ms of
 * feeding with one analysis, and look at the lag, tempo and flag that result. They pass their own
 * atomics, so the tempo thread, which push_interleaved starts and which writes the global ones,
 * cannot disturb them. The sox test does the same with rendered click tracks and is skipped where
 * sox is not installed. RATE is process-wide, so the push test sets it back to 48000 at the end.
 */
#include "capture/bpm.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "testing/testing.h"

namespace {

using namespace vantorell_capture;
using vantorell_testing::TempDir;

const std::string dash = "\u2014";

TEST(TempoLabel, Table) {
    struct Case { float bpm; bool confident; std::string text; };
    // 69.77 and 181.82 are the tempos of lags 86 and 33, the ends of the search, which lie just
    // outside the shown range.
    const Case cases[] = {
        {120.0f, true, "120"},   {127.66f, true, "128"}, {89.55f, true, "90"},  {70.0f, true, "70"},
        {180.0f, true, "180"},   {69.77f, true, dash},   {181.82f, true, dash}, {120.0f, false, dash},
        {std::nanf(""), true, dash}, {100.5f, true, "101"},
    };
    for (const Case& c : cases) EXPECT_EQ(bpm::label_of(c.bpm, c.confident), c.text) << c.bpm;
}

// Unit impulses every `lag` onset values at 8000 Hz (80 samples per onset value), so the onset
// curve has exactly that period.
std::vector<float> impulses(int lag, double seconds, int offset = 0) {
    std::vector<float> out(static_cast<std::size_t>(seconds * 8000), 0.0f);
    // Lag 50 puts an impulse every 4000 samples, 0.5 s apart, which is 120 BPM; each impulse lifts
    // just one onset value, since the fall after it adds nothing.
    for (std::size_t i = static_cast<std::size_t>(offset) * 80; i < out.size(); i += static_cast<std::size_t>(lag) * 80) out[i] = 1.0f;
    return out;
}

// Feeds `samples` at `rate` and analyses after every 400 ms of them, as the tempo thread does in
// real time.
void play(bpm::Tracker& tracker, const std::vector<float>& samples, std::uint32_t rate, std::atomic<float>& value,
          std::atomic<bool>& confident) {
    const std::size_t step = rate * 4 / 10;
    for (std::size_t at = 0; at < samples.size(); at += step) {
        const std::size_t n = std::min(step, samples.size() - at);
        tracker.feed(std::span<const float>(samples.data() + at, n), rate);
        tracker.analyse(value, confident);
    }
}

TEST(TempoTracker, PeriodicOnsetsGiveTheirLag) {
    struct Case { int lag; std::string label; };
    // Lag 85 is 70.59 BPM and reaches the half-lag test, but no impulses lie 42 values apart, so
    // 85 stays.
    for (const Case& c : {Case{50, "120"}, Case{60, "100"}, Case{47, "128"}, Case{85, "71"}}) {
        bpm::Tracker tracker;
        std::atomic<float> value{0.0f};
        std::atomic<bool> confident{false};
        play(tracker, impulses(c.lag, 9.0), 8000, value, confident);
        EXPECT_EQ(tracker.last_lag(), c.lag);
        EXPECT_EQ(bpm::label_of(value.load(), confident.load()), c.label) << c.lag;
    }
}

TEST(TempoTracker, ShortOrFlatSignalsAreNotConfident) {
    bpm::Tracker tracker;
    std::atomic<float> value{0.0f};
    std::atomic<bool> confident{true};
    play(tracker, impulses(50, 2.8), 8000, value, confident); // under 300 onset values
    EXPECT_FALSE(confident.load());
    EXPECT_EQ(tracker.published(), 0.0f);

    bpm::Tracker silent;
    // A curve of zeros has no spread, so the analysis stops before the lag search.
    play(silent, std::vector<float>(8000 * 9, 0.0f), 8000, value, confident);
    EXPECT_FALSE(confident.load());
}

TEST(TempoTracker, SilenceKeepsThePublishedTempoForAReturningBeat) {
    bpm::Tracker tracker;
    std::atomic<float> value{0.0f};
    std::atomic<bool> confident{false};
    play(tracker, impulses(50, 9.0), 8000, value, confident);
    ASSERT_TRUE(confident.load());
    // 900 silent onset values push every beat out of the 800 kept.
    play(tracker, std::vector<float>(8000 * 9, 0.0f), 8000, value, confident);
    EXPECT_FALSE(confident.load());
    EXPECT_EQ(tracker.published(), 120.0f);
    // The first analysis that sees the beat again shows it at once.
    play(tracker, impulses(50, 4.0), 8000, value, confident);
    // The candidate before the silence was 120 too, so the returning beat agrees with it at once
    // and needs no second analysis.
    EXPECT_TRUE(confident.load());
    EXPECT_EQ(value.load(), 120.0f);
}

TEST(TempoTracker, NewTempoNeedsTwoAgreeingAnalysesAndOctavesSnap) {
    bpm::Tracker tracker;
    std::atomic<float> value{0.0f};
    std::atomic<bool> confident{false};
    play(tracker, impulses(34, 9.0), 8000, value, confident); // 176.5 BPM
    // Lag 68 fits this beat as well as 34 does; if the search picks 68, the half-lag step brings
    // it to 34.
    ASSERT_NEAR(value.load(), 176.47f, 0.01f);

    // A beat at lag 69 (87.0 BPM) is taken as twice that, within 4 BPM of what is shown; it is
    // published only once two analyses in a row agree.
    tracker.feed(impulses(69, 9.0), 8000);
    // 86.96 doubles to 173.91, which is 2.56 from the published 176.47 and so within 4, but it is
    // also more than 1 from the previous candidate, so it is only remembered.
    tracker.analyse(value, confident);
    // last_lag() gives the lag before the octave snap.
    EXPECT_EQ(tracker.last_lag(), 69);
    EXPECT_NEAR(value.load(), 176.47f, 0.01f);
    tracker.analyse(value, confident);
    EXPECT_NEAR(value.load(), 173.91f, 0.01f);
    EXPECT_EQ(bpm::label_of(value.load(), confident.load()), "174");
}

TEST(TempoTracker, RateChangeStartsAfresh) {
    bpm::Tracker tracker;
    std::atomic<float> value{0.0f};
    std::atomic<bool> confident{false};
    play(tracker, impulses(50, 9.0), 8000, value, confident);
    ASSERT_EQ(tracker.published(), 120.0f);
    // 100 samples do not fill a hop of 160, so the new curve is still empty.
    tracker.feed(std::vector<float>(100, 0.0f), 16000);
    EXPECT_EQ(tracker.published(), 0.0f);
    EXPECT_EQ(tracker.history_size(), 0u);
    tracker.analyse(value, confident);
    EXPECT_FALSE(confident.load());
    // A rate under 8000 is taken as 8000.
    bpm::Tracker slow;
    // 400 samples over a hop of 80 make 5 values; a hop of 40 would make 10.
    slow.feed(std::vector<float>(400, 0.0f), 4000);
    EXPECT_EQ(slow.history_size(), 5u);
}

// Click tracks made by sox at the device rate, as a mixer would deliver them.
std::vector<float> click_track(const TempDir& dir, double bpm, double seconds) {
    const double period = 60.0 / bpm;
    const auto wav = dir / "click.wav";
    const auto raw = dir / "click.f32";
    const int repeats = static_cast<int>(seconds / period);
    vantorell_testing::must(fmt::format("sox -n -r 48000 -c 1 {} synth 0.01 sine 1000 pad 0 {:.6f} repeat {}",
                                        vantorell_testing::quote(wav.string()), period - 0.01, repeats));
    vantorell_testing::must(fmt::format("sox {} -t f32 {}", vantorell_testing::quote(wav.string()),
                                        vantorell_testing::quote(raw.string())));
    const std::string bytes = vantorell_testing::read_file(raw);
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    return samples;
}

TEST(TempoTracker, SoxClickTracks) {
    if (!vantorell_testing::have_program("sox")) GTEST_SKIP() << "sox is not installed";
    struct Case { double bpm; int lag; std::string label; };
    // At 90 BPM the period is 66.67 onset values; lag 67 is nearest and gives 89.55 BPM, shown as
    // 90.
    for (const Case& c : {Case{120, 50, "120"}, Case{128, 47, "128"}, Case{90, 67, "90"}}) {
        TempDir dir;
        bpm::Tracker tracker;
        std::atomic<float> value{0.0f};
        std::atomic<bool> confident{false};
        play(tracker, click_track(dir, c.bpm, 10.0), 48000, value, confident);
        EXPECT_EQ(tracker.last_lag(), c.lag) << c.bpm;
        EXPECT_EQ(bpm::label_of(value.load(), confident.load()), c.label) << c.bpm;
    }
}

TEST(TempoPush, KeepsTheRateUnlessZero) {
    const float stereo[] = {1.0f, 0.0f, 0.5f, 0.5f};
    bpm::push_interleaved(stereo, 2, 44100);
    EXPECT_EQ(bpm::RATE.load(), 44100u);
    bpm::push_interleaved(stereo, 2, 0);
    EXPECT_EQ(bpm::RATE.load(), 44100u);
    bpm::push_interleaved({}, 2, 32000); // nothing given: nothing changes
    EXPECT_EQ(bpm::RATE.load(), 44100u);
    bpm::RATE.store(48000);
}

} // namespace
