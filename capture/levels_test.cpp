/*
 * Runs the input level meter against a fake device that plays a scripted list of sample blocks and
 * stream errors. A test describes the device and script, starts the meter, waits until the whole
 * script is delivered, and only then reads the peaks, the cue feed, the warnings or the tempo
 * rate. The cue selection, the armed flag, the feed and the tempo settings are shared by the whole
 * process, so tests set them before starting a stream and reset those that could affect a later
 * test.
 */
#include "capture/levels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "capture/bpm.h"
#include "capture/cue.h"
#include "capture/device_fake.h"
#include "testing/helper.h"

namespace {

using namespace vantorell_capture;
using device::FakeDevice;
using device::FakeHost;
using device::FakeStep;
using device::SampleFormat;
using device::SupportedConfig;

// The default uid names the one listed device, so a test that starts the meter with an empty query
// gets this device.
void one_device(FakeHost& host, std::uint16_t channels, SampleFormat format, std::uint32_t rate = 48000) {
    FakeDevice d;
    d.uid = "mixer";
    d.name = "Test Mixer";
    d.configs = {SupportedConfig{rate, rate, channels, format, 0, 0}};
    host.devices_list = {d};
    host.default_uid = "mixer";
}

// Waits until the fake stream has handed over its whole script.
void wait_delivered(const FakeHost& host, std::uint64_t samples) {
    // The deadline turns a stalled stream into a failed check below instead of a hang.
    const auto deadline = std::chrono::steady_clock::now() + vantorell_testing::ready_timeout;
    while (host.delivered() < samples && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Equality also catches a stream that delivers more than its script. A failed ASSERT leaves
    // only this helper, and the calling test carries on.
    ASSERT_EQ(host.delivered(), samples);
}

// The buffer is cut to the count that pop returns, so an empty feed yields an empty vector.
std::vector<float> drain_feed() {
    std::vector<float> out(cue::FEED_SAMPLES);
    out.resize(cue::feed().pop(out));
    return out;
}

// One frame of `channels` values, `value` on the channels listed and 0 elsewhere.
template <class T>
std::vector<T> frame(std::size_t channels, std::initializer_list<std::pair<std::size_t, T>> set) {
    // T has to be the type the device format is stored in, such as int32 for 24-bit samples. The
    // channel index is not checked, so it must be below `channels`.
    std::vector<T> f(channels, T{});
    for (const auto& [c, v] : set) f[c] = v;
    return f;
}

// Builds an interleaved block: a 2-channel frame repeated 10 times gives 20 samples.
template <class T>
std::vector<T> repeat(const std::vector<T>& f, std::size_t times) {
    std::vector<T> out;
    for (std::size_t i = 0; i < times; ++i) out.insert(out.end(), f.begin(), f.end());
    return out;
}

TEST(InputLevels, FormatsAndChannelCounts) {
    struct Case {
        std::string what;
        std::uint16_t channels;
        SampleFormat format;
        std::vector<FakeStep> script;
        // Counted from 1: pair p is channels 2p-2 and 2p-1 counted from 0, so pair 17 is channels
        // 32 and 33.
        std::uint16_t cue_pair;
        std::uint16_t pairs;
        std::vector<std::pair<std::size_t, float>> levels; // non-zero entries; all others 0.0
        std::vector<float> cued;                           // one frame of what reaches the feed, or none
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Integer samples are divided by their format's full scale: 16384/32768, 4194304/8388608 and
    // 1073741824/2147483648 all give 0.5. Meters show the absolute value while the feed keeps the
    // sign, so -4194304 reads 0.5 on the meter and -0.5 in the feed. These values are exact in
    // float, which lets the checks below compare without a tolerance.
    const Case cases[] = {
        {"stereo float, pair 1", 2, SampleFormat::F32,
         {FakeStep::block(repeat(frame<float>(2, {{0, 0.5f}, {1, -0.25f}}), 10))}, 1, 1, {{0, 0.5f}, {1, 0.25f}},
         {0.5f, -0.25f}},
        {"stereo, pair 2 is not there", 2, SampleFormat::F32, {FakeStep::block(repeat(frame<float>(2, {{0, 0.5f}}), 10))},
         2, 1, {{0, 0.5f}}, {}},
        {"three channels make one pair", 3, SampleFormat::F32,
         {FakeStep::block(repeat(frame<float>(3, {{2, 0.75f}}), 10))}, 1, 1, {{2, 0.75f}}, {0.0f, 0.0f}},
        {"mono cues the one channel on both sides", 1, SampleFormat::I16,
         {FakeStep::block(repeat(frame<std::int16_t>(1, {{0, 16384}}), 10))}, 1, 1, {{0, 0.5f}}, {0.5f, 0.5f}},
        {"24-bit in 32-bit words", 2, SampleFormat::I24,
         {FakeStep::block(repeat(frame<std::int32_t>(2, {{1, -4194304}}), 10))}, 1, 1, {{1, 0.5f}}, {0.0f, -0.5f}},
        {"32-bit integer", 2, SampleFormat::I32,
         {FakeStep::block(repeat(frame<std::int32_t>(2, {{0, 1073741824}}), 10))}, 1, 1, {{0, 0.5f}}, {0.5f, 0.0f}},
        {"64-bit float narrowed", 2, SampleFormat::F64,
         {FakeStep::block(repeat(frame<double>(2, {{0, 0.125}}), 10))}, 1, 1, {{0, 0.125f}}, {0.125f, 0.0f}},
        {"a not-a-number leaves the peak", 2, SampleFormat::F32,
         {FakeStep::block(std::vector<float>{0.25f, nan, nan, 0.125f})}, 2, 1, {{0, 0.25f}, {1, 0.125f}}, {}},
        {"a block shorter than a frame stores zeros and copies nothing", 6, SampleFormat::F32,
         {FakeStep::block(repeat(frame<float>(6, {{4, 0.5f}}), 10)), FakeStep::block(std::vector<float>{0.9f, 0.9f, 0.9f})},
         3, 3, {}, {0.5f, 0.0f}},
        {"40 channels: 16 pairs, pair 17 cued without a meter", 40, SampleFormat::I16,
         {FakeStep::block(repeat(frame<std::int16_t>(40, {{31, 8192}, {32, 16384}, {33, -16384}}), 10))}, 17, 16,
         {{31, 0.25f}}, {0.5f, -0.5f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeHost host;
        one_device(host, c.channels, c.format);
        host.script = c.script;
        // Counts single samples, not frames: the 6-channel case adds 60 and 3 to get 63.
        std::uint64_t total = 0;
        for (const FakeStep& s : c.script) total += s.samples;

        // Pair and armed flag are set before the stream starts, since the script may begin to play
        // at once and its first block has to reach the feed.
        cue::select_pair(c.cue_pair);
        cue::arm();
        auto levels = live::InputLevels::start(host, "", 48000);
        ASSERT_TRUE(levels) << levels.error().text();
        EXPECT_EQ(levels->pairs(), c.pairs);
        wait_delivered(host, total);
        const auto cued = drain_feed();
        // Covers 16 pairs whatever the device has, so channels beyond the device must read 0 as
        // well.
        for (std::size_t ch = 0; ch < 32; ++ch) {
            float expected = 0.0f;
            for (const auto& [at, v] : c.levels) {
                if (at == ch) expected = v;
            }
            EXPECT_EQ(levels->level(ch), expected) << "channel " << ch;
        }
        if (c.cued.empty()) {
            EXPECT_TRUE(cued.empty()) << cued.size();
        } else {
            // Each case that cues anything plays ten full frames, which makes 20 stereo samples.
            // The first and last frames are compared; the size check keeps those indexes in range.
            ASSERT_EQ(cued.size(), 20u);
            EXPECT_EQ(cued[0], c.cued[0]);
            EXPECT_EQ(cued[1], c.cued[1]);
            EXPECT_EQ(cued[18], c.cued[0]);
            EXPECT_EQ(cued[19], c.cued[1]);
        }
    }
    // Later tests in this process would otherwise start with the feed armed and pair 17 selected.
    cue::ARMED.store(false);
    cue::select_pair(1);
}

TEST(InputLevels, RefusesFormatsItCannotMeter) {
    for (SampleFormat format : {SampleFormat::U8, SampleFormat::I8, SampleFormat::I64, SampleFormat::DsdU32}) {
        FakeHost host;
        one_device(host, 2, format);
        auto levels = live::InputLevels::start(host, "", 48000);
        ASSERT_FALSE(levels);
        EXPECT_EQ(levels.error().text(), fmt::format("this input uses sample format {}, which Vantorell cannot meter",
                                                     device::format_name(format)));
        // A refused start must leave no stream open on the host.
        EXPECT_EQ(host.live_streams(), 0);
    }
}

TEST(InputLevels, DeviceErrorsComeBackUnchanged) {
    struct Case {
        std::string what;
        std::string query;
        bool build_fails;
        bool play_fails;
        std::string text;
    };
    const Case cases[] = {
        {"no match", "turntable", false, false, "no input device matches \"turntable\". Run `vantorell devices`."},
        {"build refused", "", true, false, "the device does not support the requested stream configuration"},
        {"start refused", "", false, true, "the fake stream refused to start"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeHost host;
        one_device(host, 2, SampleFormat::F32);
        // Set on the host's own list, because one_device stored a copy of its device there.
        host.devices_list[0].build_fails = c.build_fails;
        host.devices_list[0].play_fails = c.play_fails;
        auto levels = live::InputLevels::start(host, c.query, 48000);
        ASSERT_FALSE(levels);
        EXPECT_EQ(levels.error().text(), c.text);
        // When only the start is refused the stream has already been built, so this also shows
        // that it was released.
        EXPECT_EQ(host.live_streams(), 0);
    }
}

// What the device reports while the meters run is handed to the caller as data, once and in
// order; the component itself writes nothing to the console.
TEST(InputLevels, StreamErrorsAreWarningsForTheCaller) {
    FakeHost host;
    one_device(host, 2, SampleFormat::F32);
    // Both errors sit between the two blocks, so once all 256 samples have arrived the errors have
    // been reported too.
    host.script = {FakeStep::block(std::vector<float>(128, 0.1f)), FakeStep::stream_error("input overflow"),
                   FakeStep::stream_error("device disconnected"), FakeStep::block(std::vector<float>(128, 0.1f))};
    std::vector<std::string> reported;
    std::size_t reported_again = 0;
    ::testing::internal::CaptureStderr();
    {
        auto levels = live::InputLevels::start(host, "", 48000);
        // A plain test instead of an ASSERT, which would return early and leave stderr captured.
        if (levels) {
            wait_delivered(host, 256);
            for (const auto& warning : levels->warnings()) reported.push_back(warning.text());
            // The first call took both warnings, so a second one must find none.
            reported_again = levels->warnings().size();
        }
    }
    // Read after the meter is destroyed, so anything printed during its shutdown would count as
    // well.
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(reported, (std::vector<std::string>{"input overflow", "device disconnected"}));
    EXPECT_EQ(reported_again, 0u);
    EXPECT_EQ(err, "");
}

TEST(InputLevels, TempoHearsTheWatchedPairAtTheStreamRate) {
    FakeHost host;
    one_device(host, 4, SampleFormat::F32, 44100);
    host.script = {FakeStep::block(repeat(frame<float>(4, {{2, 0.5f}}), 64))};
    // Preset to a rate other than the stream's, so that a push of 44100 shows.
    bpm::RATE.store(48000);
    bpm::WATCH.store(3); // not on a 4-channel device: no tempo push
    {
        auto levels = live::InputLevels::start(host, "", 44100);
        ASSERT_TRUE(levels);
        wait_delivered(host, 256);
    }
    EXPECT_EQ(bpm::RATE.load(), 48000u);
    bpm::WATCH.store(0); // read as pair 1
    // A second host counts its own 256 samples (64 frames of 4 channels), apart from those of the
    // first run.
    FakeHost again;
    one_device(again, 4, SampleFormat::F32, 44100);
    again.script = host.script;
    {
        auto levels = live::InputLevels::start(again, "", 44100);
        ASSERT_TRUE(levels);
        wait_delivered(again, 256);
    }
    // Pair 1 exists on this device, so its audio is pushed and the rate becomes the stream's, even
    // though the pair is silent here.
    EXPECT_EQ(bpm::RATE.load(), 44100u);
    bpm::WATCH.store(1);
}

} // namespace
