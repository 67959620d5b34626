/*
 * Exercises the headphone cue in two layers: first the shared state and the resampling on the
 * test's own thread, then whole cues on a fake host whose threads run the input and output
 * callbacks. Recorded samples go through push_recorded into one stereo feed, which fill_output
 * empties into the output's buffers at the output's own rate. ARMED, PAIR, RATE, FRAC, GENERATION
 * and the feed are shared by the whole process, so tests that change the pair or the rate put back
 * pair 1 and 48000, and cues are left disarmed. Counts that run on from test to test are compared
 * with a value read beforehand.
 */
#include "capture/cue.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "capture/device_fake.h"

namespace {

using namespace vantorell_capture;

std::vector<float> drain_feed() {
    // The buffer starts at the size of the whole feed, so a single pop takes everything; resize
    // then cuts it to the number of samples pop returned, leaving an empty vector for an empty
    // feed.
    std::vector<float> out(cue::FEED_SAMPLES);
    out.resize(cue::feed().pop(out));
    return out;
}

TEST(CueState, SelectPairStoresAtLeastOneAndFlushesOnlyOnChange) {
    cue::ARMED.store(true);
    // Pairs count from 1, so a 0 from the caller is stored as 1 and the unchanged call below
    // really asks for the pair already set.
    cue::select_pair(0);
    EXPECT_EQ(cue::PAIR.load(), 1);
    const float frame[] = {0.25f, -0.25f};
    cue::push_recorded(frame, 2);
    // A phase other than zero, with one frame in the feed, lets the next calls show whether a
    // flush took place.
    cue::FRAC.store(0.5);
    cue::select_pair(1); // unchanged: feed and phase stay
    EXPECT_EQ(cue::feed().len(), 2u);
    EXPECT_EQ(cue::FRAC.load(), 0.5);
    cue::select_pair(3);
    EXPECT_EQ(cue::PAIR.load(), 3);
    EXPECT_EQ(cue::feed().len(), 0u);
    EXPECT_EQ(cue::FRAC.load(), 0.0);
    // Later tests expect to start from pair 1.
    cue::select_pair(1);
    cue::ARMED.store(false);
}

TEST(CueState, ArmAdvancesTheGenerationAndFlushes) {
    cue::ARMED.store(true);
    const float frame[] = {0.25f, -0.25f};
    // Without a frame in the feed, the length check at the end would hold even if arm did not
    // flush.
    cue::push_recorded(frame, 2);
    const std::uint64_t first = cue::arm();
    const std::uint64_t second = cue::arm();
    // The counter carries on from earlier tests in the process, so only the step from one arm to
    // the next can be checked.
    EXPECT_EQ(second, first + 1);
    EXPECT_EQ(cue::GENERATION.load(), second);
    EXPECT_TRUE(cue::ARMED.load());
    EXPECT_EQ(cue::feed().len(), 0u);
    cue::ARMED.store(false);
}

TEST(CueState, PushRecordedTable) {
    struct Case {
        const char* what;
        bool armed;
        // Interleaved input with the given channel count; the feed itself is stereo. With three
        // channels, samples 0 and 3 start the two frames, so 0.1 and 0.4 are each written to both
        // sides.
        std::vector<float> samples;
        std::size_t channels;
        std::vector<float> fed;
    };
    const Case cases[] = {
        {"a pair goes in as it is", true, {0.1f, 0.2f, 0.3f, 0.4f}, 2, {0.1f, 0.2f, 0.3f, 0.4f}},
        {"mono is doubled", true, {0.1f, 0.2f}, 1, {0.1f, 0.1f, 0.2f, 0.2f}},
        {"three channels take the first", true, {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f}, 3, {0.1f, 0.1f, 0.4f, 0.4f}},
        {"nothing while disarmed", false, {0.1f, 0.2f}, 2, {}},
        {"nothing for no channels", true, {0.1f, 0.2f}, 0, {}},
    };
    for (const Case& c : cases) {
        // Empties the feed first, since a disarmed case pushes nothing and would otherwise read
        // what an earlier case left.
        cue::feed().flush();
        cue::ARMED.store(c.armed);
        cue::push_recorded(c.samples, c.channels);
        EXPECT_EQ(drain_feed(), c.fed) << c.what;
    }
    cue::ARMED.store(false);
}

TEST(CueState, LongMonoBlocksGoInWhole) {
    cue::feed().flush();
    cue::ARMED.store(true);
    std::vector<float> mono(1500);
    // A ramp gives each sample its own value, so a block cut short, repeated or put in the wrong
    // order would shift the end. Whole numbers this small are exact as floats.
    for (std::size_t i = 0; i < mono.size(); ++i) mono[i] = static_cast<float>(i);
    cue::push_recorded(mono, 1);
    const auto fed = drain_feed();
    ASSERT_EQ(fed.size(), 3000u);
    // Mono sample n lands at 2n and 2n + 1, so the last one, 1499, fills 2998 and 2999 of the
    // 3000.
    EXPECT_EQ(fed[2 * 1499], 1499.0f);
    EXPECT_EQ(fed[2 * 1499 + 1], 1499.0f);
    cue::ARMED.store(false);
}

TEST(CueState, PeakTableStartsSilent) {
    for (const auto& peak : cue::channel_peaks()) EXPECT_EQ(peak.load(), 0.0f);
}

// Stereo frames (left, right) into the armed feed.
void feed_frames(const std::vector<std::pair<float, float>>& frames) {
    // push_recorded drops samples while disarmed, so the caller has to arm before using this.
    std::vector<float> samples;
    for (const auto& [l, r] : frames) {
        samples.push_back(l);
        samples.push_back(r);
    }
    cue::push_recorded(samples, 2);
}

std::vector<std::pair<float, float>> constant(float value, std::size_t frames) {
    return std::vector<std::pair<float, float>>(frames, {value, value});
}

std::vector<std::pair<float, float>> counting(std::size_t frames) {
    std::vector<std::pair<float, float>> out;
    // Frame i is (i, -i): the value tells which input frame was played and the sign tells the
    // side. Counting starts at 1 so that 0 can only mean silence.
    for (std::size_t i = 1; i <= frames; ++i) out.emplace_back(float(i), -float(i));
    return out;
}

TEST(FillOutput, Table) {
    struct Case {
        std::string what;
        std::uint32_t in_rate;
        double out_rate;
        // Channels of the output only; the feed is stereo in each case.
        std::size_t channels;
        std::size_t frames;                                      // per call
        std::size_t calls;
        std::function<void(std::size_t call)> before;            // fills the feed before each call
        // Runs once after the last call, so what it reads from the feed or FRAC is the state at
        // the end, while outs keeps each call's buffer.
        std::function<void(const std::vector<std::vector<float>>&)> check;
    };
    const Case cases[] = {
        {"44.1 to 48 kHz holds the last frame across buffers: no silent frame after the first call", 44100, 48000.0, 2,
         // 441 frames a call take 405.17 input frames: the phase a call starts with walks
         // through every 1/160, so about one call in twelve starts without a frame due.
         441, 400, [](std::size_t) { feed_frames(constant(0.5f, 406)); },
         [](const std::vector<std::vector<float>>& outs) {
             // The first frame after an arm has nothing to hold yet.
             EXPECT_EQ(outs[0][0], 0.0f);
             // Each call gets 406 frames and uses about 405.17, so the feed gains a little and
             // does not run dry. A zero after the first call would mean the held frame was lost
             // between two buffers.
             for (std::size_t call = 1; call < outs.size(); ++call) {
                 for (std::size_t i = 0; i < outs[call].size(); ++i) ASSERT_EQ(outs[call][i], 0.5f) << call << " " << i;
             }
         }},
        {"44.1 to 48 kHz repeats about one frame in twelve", 44100, 48000.0, 2, 4800, 1,
         [](std::size_t) { feed_frames(counting(5000)); },
         [](const std::vector<std::vector<float>>& outs) {
             std::size_t repeats = 0;
             // Compares left samples of neighbouring frames. The input counts up, so two equal
             // neighbours mean that one input frame was played twice.
             for (std::size_t i = 2; i < outs[0].size(); i += 2) repeats += outs[0][i] == outs[0][i - 2];
             // 4800 output frames from 4410 input frames.
             EXPECT_NEAR(double(repeats), 390.0, 1.0);
             // The left sample of the last frame names the input frame reached: 4800 * 44100 /
             // 48000 = 4410. The tolerance of one allows for where the phase stands at the end.
             EXPECT_NEAR(outs[0][outs[0].size() - 2], 4410.0f, 1.0f);
         }},
        {"96 to 48 kHz plays every second frame", 96000, 48000.0, 2, 100, 1,
         [](std::size_t) { feed_frames(counting(300)); },
         [](const std::vector<std::vector<float>>& outs) {
             for (std::size_t i = 0; i < 100; ++i) {
                 // Each output frame takes two input frames and plays the second, so output 0 is
                 // frame 2 and output 99 is frame 200. The 300 frames supplied are more than the
                 // 200 needed.
                 ASSERT_EQ(outs[0][2 * i], float(2 * (i + 1))) << i;
                 ASSERT_EQ(outs[0][2 * i + 1], -float(2 * (i + 1))) << i;
             }
         }},
        {"a mono output gets the mean of left and right", 48000, 48000.0, 1, 4, 1,
         [](std::size_t) { feed_frames({{0.2f, 0.6f}, {0.2f, 0.6f}, {-1.0f, 0.0f}, {0.2f, 0.6f}}); },
         [](const std::vector<std::vector<float>>& outs) {
             // Worked out in float just as the expected mix is, so the comparison can be exact;
             // 0.2f and 0.6f have no exact binary form.
             const float mean = (0.2f + 0.6f) * 0.5f;
             EXPECT_EQ(outs[0], (std::vector<float>{mean, mean, -0.5f, mean}));
         }},
        {"a 6-channel output gets left, right and four zeros", 48000, 48000.0, 6, 2, 1,
         [](std::size_t) { feed_frames({{0.25f, -0.5f}, {0.75f, 1.0f}}); },
         [](const std::vector<std::vector<float>>& outs) {
             EXPECT_EQ(outs[0], (std::vector<float>{0.25f, -0.5f, 0, 0, 0, 0, 0.75f, 1.0f, 0, 0, 0, 0}));
         }},
        {"a full feed is trimmed to the buffer plus 20 ms before playing", 48000, 48000.0, 2, 512, 1,
         [](std::size_t) { feed_frames(counting(10000)); },
         [](const std::vector<std::vector<float>>& outs) {
             // The newest 512 + 960 = 1472 of 10000 frames stay, so playing starts at frame 8529
             // and ends at 9040. The 960 left over are 20 ms at 48 kHz, or 1920 samples.
             EXPECT_EQ(outs[0][0], float(10000 - 512 - 960 + 1));
             EXPECT_EQ(outs[0][2 * 511], float(10000 - 960));
             EXPECT_EQ(cue::feed().len(), 2u * 960u);
         }},
        {"a dry feed repeats its last frame to the end of the buffer, then plays silence", 48000, 48000.0, 2, 256, 3,
         [](std::size_t call) {
             // Call 1 adds nothing on purpose: it has to begin with an empty feed, which is the
             // point where holding the last frame turns into silence.
             if (call == 0) feed_frames(counting(100));
             if (call == 2) feed_frames(constant(0.5f, 256));
         },
         [](const std::vector<std::vector<float>>& outs) {
             for (std::size_t i = 0; i < 100; ++i) ASSERT_EQ(outs[0][2 * i], float(i + 1)) << i;
             // The feed ends after 100 frames, and the last one is held for the other 156 so that
             // the buffer does not break off in the middle.
             for (std::size_t i = 100; i < 256; ++i) ASSERT_EQ(outs[0][2 * i], 100.0f) << i;
             for (float v : outs[1]) ASSERT_EQ(v, 0.0f);
             // Frames again: the phase starts afresh and the first frame is taken at once.
             for (float v : outs[2]) ASSERT_EQ(std::fabs(v), 0.5f);
             EXPECT_EQ(cue::FRAC.load(), 0.0);
         }},
        {"an empty feed is silent and leaves the phase at zero at equal rates", 48000, 48000.0, 2, 64, 1,
         [](std::size_t) {},
         [](const std::vector<std::vector<float>>& outs) {
             for (float v : outs[0]) ASSERT_EQ(v, 0.0f);
             // At equal rates a frame moves the phase by exactly one input frame, so no fraction
             // should build up, not even while nothing is played.
             EXPECT_EQ(cue::FRAC.load(), 0.0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cue::RATE.store(c.in_rate);
        // Flushes what the case before left and sets ARMED, without which the pushes made by
        // before would be dropped.
        cue::arm();
        // Lives across the calls of one case, because the frame held at the end of a buffer opens
        // the next one; a new one for each case keeps sound from leaking between cases.
        cue::Held held;
        std::vector<std::vector<float>> outs;
        for (std::size_t call = 0; call < c.calls; ++call) {
            c.before(call);
            // Filled with -9 so that a sample fill_output fails to write cannot pass for silence.
            std::vector<float> out(c.frames * c.channels, -9.0f);
            cue::fill_output(out, c.channels, c.out_rate, held);
            outs.push_back(std::move(out));
        }
        c.check(outs);
    }
    cue::ARMED.store(false);
    cue::RATE.store(48000);
}

TEST(FillOutput, AFlushSilencesTheHeldFrame) {
    cue::RATE.store(44100);
    cue::arm();
    cue::Held held;
    std::vector<float> out(2 * 512);
    // 512 output frames at 48 kHz use about 470 at 44.1 kHz, so 600 are enough and the buffer ends
    // on a real 0.5 frame that is then held.
    feed_frames(constant(0.5f, 600));
    cue::fill_output(out, 2, 48000.0, held);
    EXPECT_EQ(out.back(), 0.5f);
    cue::select_pair(2); // flushes: what the output holds is the old pair's
    // Pushed after the flush, so the feed holds only the new pair's sound when the output asks
    // again.
    feed_frames(constant(0.25f, 600));
    // The phase has to start at zero for the two checks below. An output frame adds 44100 / 48000
    // = 0.91875, so the first has no input frame due and plays what is held; the second reaches
    // 1.8375 and takes a new one.
    cue::FRAC.store(0.0);
    cue::fill_output(out, 2, 48000.0, held);
    // The held 0.5 would be heard here if the flush emptied only the feed.
    EXPECT_EQ(out[0], 0.0f);
    EXPECT_EQ(out[2], 0.25f);
    cue::select_pair(1);
    cue::ARMED.store(false);
    cue::RATE.store(48000);
}

TEST(SameBox, Table) {
    // Names match regardless of case and outer blanks, and a long enough name also matches inside
    // a longer one. A blank name matches nothing, not even another blank one, so two unnamed
    // devices do not count as one box.
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    const Case cases[] = {
        {"  Studio Mixer ", "studio mixer", true},
        {"Xone:96", "Xone:96 (2)", true},       // 7 bytes inside a longer name
        {"Mixer", "Mixer 2", false},            // 5 bytes are too few
        {"Monitor of Headphones", "Headphones", true},
        {"Monitor of Stereo_Bus", "Stereo_Bus", true},
        {"Monitor of Stereo_Bus", "Headphones", false},
        {"", "anything", false},
        {"   ", "   ", false},
        {"Built-in Output", "Built-in Input", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cue::same_box(c.a, c.b), c.same) << c.a << " / " << c.b;
        // Both orders are tried, since either name may be the one contained in the other.
        EXPECT_EQ(cue::same_box(c.b, c.a), c.same) << c.b << " / " << c.a;
    }
}

using vantorell_capture::device::FakeDevice;
using vantorell_capture::device::FakeHost;
using vantorell_capture::device::FakeStep;
using vantorell_capture::device::SampleFormat;
using vantorell_capture::device::SupportedConfig;

// A mixer that is an input and an output, and a pair of headphones.
void studio(FakeHost& host) {
    FakeDevice mixer;
    mixer.uid = "mixer";
    mixer.name = "Test Mixer";
    // Four channels at a single rate give two pairs: channels 0 and 1 are pair 1, channels 2 and 3
    // are pair 2.
    mixer.configs = {SupportedConfig{48000, 48000, 4, SampleFormat::F32, 0, 0}};
    mixer.output = true;
    mixer.output_configs = {SupportedConfig{48000, 48000, 4, SampleFormat::F32, 0, 0}};
    // The order matters to the tests: the headphones are at index 1, where the cases change them,
    // and last, where pop_back removes them.
    host.devices_list = {mixer, FakeDevice::output_only("phones", "Headphones", {SupportedConfig{44100, 48000, 2, SampleFormat::F32, 0, 0}})};
    host.default_uid = "mixer";
    host.default_output_uid = "mixer";
    host.render_pause = std::chrono::microseconds(500);
    host.script = {FakeStep::block(std::vector<float>(4 * 64, 0.25f), std::chrono::milliseconds(1))};
    // The last script step is played over and over, so the input keeps delivering 64-frame blocks
    // of 0.25 until its stream closes.
    host.repeat_last = true;
}

TEST(CueOutput, ChoosesAnOutputThatIsNotTheInputsBox) {
    struct Case {
        std::string what;
        std::function<void(FakeHost&)> setup;
        std::string chosen; // uid, or the error text
        bool fails;
    };
    const Case cases[] = {
        {"the default output is the mixer: the next output", [](FakeHost&) {}, "phones", false},
        {"the default output is elsewhere: the default", [](FakeHost& h) { h.default_output_uid = "phones"; }, "phones", false},
        {"no default output: the first that is not the mixer", [](FakeHost& h) { h.default_output_uid.reset(); }, "phones",
         false},
        {"a nameless output is never the mixer's box",
         [](FakeHost& h) {
             // Goes in ahead of the headphones, so devices_list[1] is now this device and it comes
             // first among the outputs that are not the mixer.
             h.devices_list.insert(h.devices_list.begin() + 1,
                                   FakeDevice::output_only("ghost", "Test Mixer", {SupportedConfig{48000, 48000, 2, SampleFormat::F32, 0, 0}}));
             h.devices_list[1].description_failures = 2;
         },
         "ghost", false},
        {"only the mixer plays: the echo message",
         [](FakeHost& h) { h.devices_list.pop_back(); },
         "Cue would play back into the mixer and echo. Switch the computer's output to headphones.", true},
        {"no format to play",
         [](FakeHost& h) { h.devices_list[1].output_configs = {SupportedConfig{48000, 48000, 2, SampleFormat::I32, 0, 0}}; },
         "the output has no format Vantorell can play", true},
        {"configurations unreadable", [](FakeHost& h) { h.devices_list[1].output_configs_fail = true; },
         "could not read the configurations", true},
        {"the output refuses to start", [](FakeHost& h) { h.devices_list[1].output_play_fails = true; },
         "the fake output refused to start", true},
        {"listing fails", [](FakeHost& h) {
             // Without a default output the choice has to go through the device list, so the
             // failing enumeration is reached.
             h.default_output_uid.reset();
             h.enumeration_fails = true;
         },
         "the audio host is unavailable", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Declared before the output so that it is destroyed after it; the stream belongs to this
        // host.
        FakeHost host;
        studio(host);
        c.setup(host);
        auto output = cue::open_output(host, "Test Mixer", std::make_shared<DeviceWarnings>());
        if (c.fails) {
            ASSERT_FALSE(output);
            EXPECT_EQ(output.error().text(), c.chosen);
        } else {
            ASSERT_TRUE(output) << output.error().text();
            // The count is taken while output still owns the stream; it closes when the iteration
            // ends.
            EXPECT_EQ(host.live_outputs(), 1);
        }
    }
}

TEST(CueOutput, ConfigurationPrefersFloatThenStereoThenTheNearestRate) {
    struct Case {
        std::string what;
        std::vector<SupportedConfig> configs;
        // The rate of the feed, stored in RATE before choosing; the configuration nearest to it
        // needs the least resampling.
        std::uint32_t rate;
        vantorell_capture::device::StreamConfig expected;
    };
    // Format outranks rate: float at 44100 beats 16-bit at an exact 48000. Two or more channels
    // count the same, so 8 wins over 2 by being listed first. A rate is clamped into each range:
    // 96000 fits 88200 to 192000 but becomes 22050 in the lower range, and 48000 becomes 44100
    // when the range ends there.
    const Case cases[] = {
        {"float before 16-bit",
         {SupportedConfig{48000, 48000, 2, SampleFormat::I16, 0, 0}, SupportedConfig{44100, 44100, 2, SampleFormat::F32, 0, 0}},
         48000, {2, 44100, SampleFormat::F32}},
        {"stereo before mono, not more channels before fewer",
         {SupportedConfig{48000, 48000, 1, SampleFormat::F32, 0, 0}, SupportedConfig{48000, 48000, 8, SampleFormat::F32, 0, 0},
          SupportedConfig{48000, 48000, 2, SampleFormat::F32, 0, 0}},
         48000, {8, 48000, SampleFormat::F32}},
        {"the nearest rate, clamped into the range",
         {SupportedConfig{8000, 22050, 2, SampleFormat::F32, 0, 0}, SupportedConfig{88200, 192000, 2, SampleFormat::F32, 0, 0}},
         96000, {2, 96000, SampleFormat::F32}},
        {"16-bit when that is all", {SupportedConfig{32000, 44100, 2, SampleFormat::I16, 0, 0}}, 48000,
         {2, 44100, SampleFormat::I16}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeHost host;
        host.devices_list = {FakeDevice::output_only("phones", "Headphones", c.configs)};
        cue::RATE.store(c.rate);
        auto config = cue::choose_output(host, {FakeHost::host_name, "phones"});
        ASSERT_TRUE(config) << config.error().text();
        EXPECT_EQ(*config, c.expected);
    }
    cue::RATE.store(48000);
}

TEST(CueOutput, SixteenBitOutputClampsAndTruncates) {
    FakeHost host;
    host.devices_list = {FakeDevice::output_only("phones", "Headphones", {SupportedConfig{48000, 48000, 2, SampleFormat::I16, 0, 0}})};
    host.devices_list[0].output_buffer_frames = 300; // more than the 512-sample scratch holds
    host.default_output_uid = "phones";
    host.render_pause = std::chrono::microseconds(200);
    cue::RATE.store(48000);
    // The feed is armed and filled before the output opens, because playback starts at once and
    // the first buffer would otherwise be silence.
    cue::arm();
    // Samples are clamped to the range -1 to 1, multiplied by 32767 and cut toward zero: 1.5 gives
    // 32767, -2.0 gives -32767, 0.5 gives 16383 from 16383.5, and the third frame gives 100 from
    // 100.6.
    feed_frames({{1.5f, -1.0f}, {0.5f, -2.0f}, {1.0f / 32767.0f * 100.6f, 0.0f}});
    // 0.25 * 32767 = 8191.75, which becomes 8191. With the three frames above, 403 are queued,
    // fewer than the trim leaves in place, so the first ones survive.
    feed_frames(constant(0.25f, 400));
    auto output = cue::open_output(host, "Test Mixer", std::make_shared<DeviceWarnings>());
    ASSERT_TRUE(output) << output.error().text();
    while (host.rendered_samples() < 2u * 300u * 4u) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Closes the output before its samples are read, so that no callback is still adding to them.
    output->reset();
    cue::ARMED.store(false);
    const auto out = host.rendered<std::int16_t>();
    ASSERT_GE(out.size(), 2u * 300u * 3u);
    EXPECT_EQ(std::vector<std::int16_t>(out.begin(), out.begin() + 6), (std::vector<std::int16_t>{32767, -32767, 16383, -32767, 100, 0}));
    // The callback fills its buffers 256 frames (512 samples) at a time: the feed runs dry at
    // frame 403, inside the chunk of frames 300 to 555, which holds the last frame to its end.
    for (std::size_t i = 6; i < 2 * 556; ++i) ASSERT_EQ(out[i], 8191) << i;
    // Each 300-frame buffer is filled as 256 + 44, so the chunk that starts at frame 556 finds the
    // feed already empty and is silent. Frame 900 ends the three buffers asserted above.
    for (std::size_t i = 2 * 556; i < 2 * 900; ++i) ASSERT_EQ(out[i], 0) << i;
}

TEST(CueListen, OpensMetersArmsAndPlays) {
    FakeHost host;
    studio(host);
    const std::uint64_t before = cue::GENERATION.load();
    {
        auto cue = cue::Cue::listen(host, "mixer", "Test Mixer", 48000, 2);
        ASSERT_TRUE(cue) << cue.error().text();
        EXPECT_EQ(cue->generation(), before + 1);
        EXPECT_EQ(cue::PAIR.load(), 2);
        EXPECT_TRUE(cue::ARMED.load());
        EXPECT_EQ(cue->query(), "mixer");
        EXPECT_EQ(cue->rate(), 48000u);
        EXPECT_EQ(cue->pairs(), 2);
        // Has to stop the test on null, since the table is read through this pointer below.
        ASSERT_NE(cue->levels(), nullptr);
        EXPECT_EQ(host.live_streams(), 1);
        EXPECT_EQ(host.live_outputs(), 1);
        // The meters fill, and the headphones hear pair 2. The output plays from the moment it
        // opens, silence until the input's next block reaches the feed: wait for that block in
        // what was played, however long a busy machine holds the input's thread back.
        const auto heard_it = [&] {
            const auto heard = host.rendered<float>();
            return std::find(heard.begin(), heard.end(), 0.25f) != heard.end();
        };
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // Entry 3 is the right channel of pair 2. The deadline only ends the wait; the
        // expectations after the loop decide whether the test fails.
        while (((*cue->levels())[3].load() == 0.0f || !heard_it()) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        EXPECT_EQ((*cue->levels())[3].load(), 0.25f);
        EXPECT_TRUE(heard_it());
        cue->set_pair(1);
        EXPECT_EQ(cue::PAIR.load(), 1);
    }
    // Leaving the scope destroys the cue, which disarms because its generation is still the newest
    // and closes both of its streams.
    EXPECT_FALSE(cue::ARMED.load());
    EXPECT_EQ(host.live_streams(), 0);
    EXPECT_EQ(host.live_outputs(), 0);
}

// What the metering input and the cue output report is kept apart for the caller, who words
// each; the component writes nothing to the console.
TEST(CueListen, DeviceReportsAreWarningsForTheCaller) {
    FakeHost host;
    studio(host);
    // Only the last step repeats, so the overflow is reported once and the exact one-entry
    // comparison below can hold.
    host.script = {FakeStep::block(std::vector<float>(4 * 64, 0.25f)), FakeStep::stream_error("input overflow"),
                   FakeStep::block(std::vector<float>(4 * 64, 0.25f), std::chrono::milliseconds(1))};
    // Each output opened on this host reports it, first the one inside listen and then the one
    // opened directly further down.
    host.output_errors = {"underrun"};
    std::vector<std::string> input, output;
    ::testing::internal::CaptureStderr();
    {
        auto cue = cue::Cue::listen(host, "mixer", "Test Mixer", 48000, 1);
        // An ASSERT here would return from the test with stderr still captured, so a failed listen
        // is left to show up as empty lists below.
        if (cue) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while ((input.empty() || output.empty()) && std::chrono::steady_clock::now() < deadline) {
                // Reading hands over the pending warnings and removes them, so polling again does
                // not add the same one twice.
                for (const auto& w : cue->input_warnings()) input.push_back(w.text());
                for (const auto& w : cue->output_warnings()) output.push_back(w.text());
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(input, std::vector<std::string>{"input overflow"});
    EXPECT_EQ(output, std::vector<std::string>{"underrun"});
    EXPECT_EQ(err, "");

    // The output a take's cue opens reports into the box it is given.
    auto box = std::make_shared<DeviceWarnings>();
    // The cue above has gone and disarmed, yet this output still runs its callback and reports,
    // because warnings do not depend on ARMED.
    auto attached = cue::open_output(host, "Test Mixer", box);
    ASSERT_TRUE(attached) << attached.error().text();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::vector<std::string> taken;
    while (taken.empty() && std::chrono::steady_clock::now() < deadline) {
        for (const auto& w : box->take()) taken.push_back(w.text());
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(taken, std::vector<std::string>{"underrun"});
}

TEST(CueListen, EchoRefusalDisarmsAndClosesTheMeters) {
    FakeHost host;
    studio(host);
    // Takes away the headphones, so the mixer is the only output left.
    host.devices_list.pop_back();
    auto cue = cue::Cue::listen(host, "mixer", "Test Mixer", 48000, 1);
    ASSERT_FALSE(cue);
    EXPECT_EQ(cue.error().text(), "Cue would play back into the mixer and echo. Switch the computer's output to headphones.");
    // The meters are already open and the cue is armed when the output is refused, so listen has
    // to undo both before it returns the error.
    EXPECT_FALSE(cue::ARMED.load());
    EXPECT_EQ(host.live_streams(), 0);
}

TEST(CueListen, MeteringErrorsComeBackBeforeAnythingIsArmed) {
    FakeHost host;
    studio(host);
    const std::uint64_t before = cue::GENERATION.load();
    auto cue = cue::Cue::listen(host, "turntable", "Turntable", 48000, 1);
    ASSERT_FALSE(cue);
    EXPECT_EQ(cue.error().text(), "no input device matches \"turntable\". Run `vantorell devices`.");
    // An unchanged generation shows that the input is looked up before arm is called, so a
    // mistyped device cannot disturb a cue that is already running.
    EXPECT_EQ(cue::GENERATION.load(), before);
    EXPECT_FALSE(cue::ARMED.load());
}

TEST(CueListen, OnlyTheNewestArmDisarms) {
    FakeHost host;
    studio(host);
    const std::uint64_t before = cue::GENERATION.load();
    auto older = cue::Cue::listen(host, "mixer", "Test Mixer", 48000, 1);
    ASSERT_TRUE(older) << older.error().text();
    // A take attaches the cue: a newer arm, its own output.
    const std::uint64_t newer = cue::arm();
    EXPECT_EQ(older->generation(), before + 1);
    EXPECT_EQ(newer, before + 2);
    auto output = cue::open_output(host, "Test Mixer", std::make_shared<DeviceWarnings>());
    ASSERT_TRUE(output);
    // The new cue takes over the output and the newer generation. It has no meters, so the older
    // cue owns the only input stream.
    auto attached = cue::Cue::attached(std::move(*output), nullptr, newer, 48000);
    *older = cue::Cue::attached(nullptr, nullptr, 0, 0); // drops the older cue
    // The older cue held generation before + 1, which is no longer the newest, so dropping it
    // closes its streams but leaves the feed armed for the newer one.
    EXPECT_TRUE(cue::ARMED.load());
    EXPECT_EQ(host.live_streams(), 0);
    cue::Cue moved = std::move(attached);
    // A moved-from cue must not disarm when it is destroyed; the duty to do so passes on with the
    // generation.
    EXPECT_TRUE(cue::ARMED.load());
    { cue::Cue gone = std::move(moved); }
    // The last owner is destroyed at the closing brace, and its generation is still current, so
    // this time the feed is disarmed and the output closes.
    EXPECT_FALSE(cue::ARMED.load());
    EXPECT_EQ(host.live_outputs(), 0);
}

// Control from one thread (listen, pair changes, arms, drops) while the fake host's input and
// output threads run the callbacks: ThreadSanitizer reads every shared value here.
TEST(CueThreads, ControlWhileTheCallbacksRun) {
    FakeHost host;
    studio(host);
    host.render_pause = std::chrono::microseconds(300);
    // Cues kept past their round overlap with newer ones, so several inputs and outputs use the
    // shared feed at once. Declared after the host, so they are destroyed before it.
    std::vector<cue::Cue> kept;
    for (int round = 0; round < 40; ++round) {
        // Alternates the rate and the pair, including 0, which is stored as 1, so both change
        // while older callbacks may still be running.
        auto cue = cue::Cue::listen(host, "mixer", "Test Mixer", round % 2 ? 44100 : 48000, static_cast<std::uint16_t>(round % 3));
        ASSERT_TRUE(cue) << cue.error().text();
        for (int i = 0; i < 5; ++i) {
            // Runs through 1, 2, 3, 1, 2. The mixer has only two pairs, so the callbacks also meet
            // a selection beyond the input's channels.
            cue->set_pair(static_cast<std::uint16_t>(i % 3 + 1));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Makes this round's cue outdated, so that dropping it leaves the feed armed until a later
        // cue takes over.
        if (round % 4 == 0) cue::arm();
        if (round % 5 == 0) {
            kept.push_back(std::move(*cue));
        }
        // Drops the oldest cue while newer ones play on, which covers closing streams out of step
        // with the newest arm.
        if (kept.size() > 2) kept.erase(kept.begin());
    }
    // The kept cues still own streams, so they have to go before the live counts can be zero.
    kept.clear();
    cue::ARMED.store(false);
    EXPECT_EQ(host.live_streams(), 0);
    EXPECT_EQ(host.live_outputs(), 0);
    EXPECT_GT(host.rendered_samples(), 0u);
}

} // namespace
