// The player on the scripted device host: what reaches the output from generated files, the
// commands, the output's configuration and the failures the window is told about.
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "capture/device_fake.h"
#include "testing/testing.h"
#include "ui/player/play.h"
#include "ui/player/tone.h"

namespace vantorell_ui::play {
namespace {

using namespace std::chrono_literals;
namespace device = vantorell_capture::device;
using device::SampleFormat;
using vantorell_testing::TempDir;

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return done();
}

// A host whose default output offers `formats` at `rates` with `channels` channels.
std::unique_ptr<device::FakeHost> output_host(std::vector<std::uint32_t> rates, std::uint16_t channels,
                                              std::vector<SampleFormat> formats = {SampleFormat::F32}) {
    auto host = std::make_unique<device::FakeHost>();
    device::FakeDevice out;
    out.uid = "speakers";
    out.name = "Speakers";
    out.input = false;
    out.output = true;
    for (SampleFormat format : formats) {
        for (std::uint32_t rate : rates) out.output_configs.push_back({rate, rate, channels, format, 0, 0});
    }
    host->devices_list.push_back(out);
    host->default_output_uid = "speakers";
    // A little faster than real time, so the cases stay short.
    host->render_pause = 2ms;
    host->keep_bytes = std::size_t{64} << 20;
    return host;
}

// The interleaved float samples of an audio file, as sox reads them.
std::vector<float> samples_of(const std::filesystem::path& file) {
    const auto raw = file.string() + ".raw";
    vantorell_testing::must(fmt::format("sox {} -t raw -e floating-point -b 32 {}", file.string(), raw));
    const std::string bytes = vantorell_testing::read_file(raw);
    std::vector<float> out(bytes.size() / sizeof(float));
    std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
    return out;
}

// Whether `frames` (of `channels` values) appear in `rendered` in order, each whole and none
// missing. The output may hold other frames between them: silence before the first, and the
// held or fading frame of an underrun on a crowded machine.
template <class T>
::testing::AssertionResult plays_in_order(const std::vector<T>& rendered, const std::vector<T>& frames, std::size_t channels) {
    const std::size_t want = frames.size() / channels;
    std::size_t found = 0;
    for (std::size_t at = 0; at + channels <= rendered.size() && found < want; at += channels) {
        if (std::equal(rendered.begin() + at, rendered.begin() + at + channels, frames.begin() + found * channels)) ++found;
    }
    if (found == want) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "only " << found << " of " << want << " frames reached the output in order";
}

class PlayerOnAFakeOutput : public ::testing::Test {
protected:
    std::filesystem::path make(const std::string& name, const std::string& format, const std::string& effects) {
        const auto path = dir_ / name;
        vantorell_testing::must(fmt::format("sox -q -n {} {} {}", format, path.string(), effects));
        return path;
    }

    // Plays a file to its end and waits until the ring has drained.
    static void play_through(Player& player, const std::filesystem::path& file) {
        player.send({Command::Load{file}});
        player.send({Command::Play{true}});
        ASSERT_TRUE(wait_for([&] { return player.shared->playing.load(); }));
        ASSERT_TRUE(wait_for([&] { return !player.shared->playing.load() && player.shared->buffered_samples() == 0; }, 30s));
        std::this_thread::sleep_for(50ms);
    }

    static std::vector<std::string> errors(Player& player) {
        std::vector<std::string> out;
        while (auto text = player.errors->try_recv()) out.push_back(*text);
        return out;
    }

    TempDir dir_;
};

TEST_F(PlayerOnAFakeOutput, FileFramesReachTheOutputWhole) {
    struct Case {
        std::string name;
        std::string file_format;
        std::vector<std::uint32_t> device_rates;
        std::uint16_t device_channels;
        SampleFormat device_format;
        std::uint32_t opened_rate;
        // What the file's samples (interleaved, `file_channels`) become at the output.
        std::function<std::vector<float>(const std::vector<float>&)> expect;
    };
    auto same = [](const std::vector<float>& x) { return x; };
    auto doubled = [](const std::vector<float>& x) { return to_stereo(x); };
    auto first_two_of_four = [](const std::vector<float>& x) {
        std::vector<float> out;
        for (std::size_t f = 0; f + 4 <= x.size(); f += 4) out.insert(out.end(), {x[f], x[f + 1]});
        return out;
    };
    auto mean = [](const std::vector<float>& x) {
        std::vector<float> out;
        for (std::size_t f = 0; f + 2 <= x.size(); f += 2) out.push_back((x[f] + x[f + 1]) * 0.5f);
        return out;
    };
    auto six = [](const std::vector<float>& x) {
        std::vector<float> out;
        for (std::size_t f = 0; f + 2 <= x.size(); f += 2) out.insert(out.end(), {x[f], x[f + 1], 0, 0, 0, 0});
        return out;
    };
    const Case cases[] = {
        {"stereo 48 kHz", "-r 48000 -c 2", {44100, 48000}, 2, SampleFormat::F32, 48000, same},
        {"stereo 44.1 kHz opens at its rate", "-r 44100 -c 2", {44100, 48000}, 2, SampleFormat::F32, 44100, same},
        {"mono plays on both sides", "-r 48000 -c 1", {48000}, 2, SampleFormat::F32, 48000, doubled},
        {"four channels play their first two", "-r 48000 -c 4", {48000}, 2, SampleFormat::F32, 48000, first_two_of_four},
        {"a one-channel output gets the mean", "-r 48000 -c 2", {48000}, 1, SampleFormat::F32, 48000, mean},
        {"a six-channel output", "-r 48000 -c 2", {48000}, 6, SampleFormat::F32, 48000, six},
        // A quarter second no longer fits the ring at 384 kHz: nothing may be dropped.
        {"384 kHz", "-r 384000 -c 2", {48000, 384000}, 2, SampleFormat::F32, 384000, same},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = make("noise.wav", c.file_format + " -e floating-point -b 32", "synth 0.5 whitenoise vol 0.5");
        auto host = output_host(c.device_rates, c.device_channels, {c.device_format});
        {
            Player player = Player::create(*host);
            play_through(player, file);
            EXPECT_TRUE(errors(player).empty());
        }
        ASSERT_TRUE(host->last_output_config().has_value());
        EXPECT_EQ(host->last_output_config()->rate, c.opened_rate);
        EXPECT_EQ(host->last_output_config()->channels, c.device_channels);
        EXPECT_TRUE(plays_in_order(host->rendered<float>(), c.expect(samples_of(file)), c.device_channels));
    }
}

// A device without float output gets 16-bit samples: clamped, scaled by 32767 and truncated.
TEST_F(PlayerOnAFakeOutput, SixteenBitOutput) {
    const auto file = make("loud.wav", "-r 48000 -c 2 -e floating-point -b 32", "synth 0.3 sine 440 vol 1.6");
    auto host = output_host({48000}, 2, {SampleFormat::I16, SampleFormat::I32});
    {
        Player player = Player::create(*host);
        play_through(player, file);
        EXPECT_TRUE(errors(player).empty());
    }
    EXPECT_EQ(host->last_output_config()->format, SampleFormat::I16);
    std::vector<std::int16_t> expected;
    for (float x : samples_of(file)) expected.push_back(static_cast<std::int16_t>(std::clamp(x, -1.0f, 1.0f) * 32767.0f));
    EXPECT_TRUE(plays_in_order(host->rendered<std::int16_t>(), expected, 2));
}

// The tone is applied to what is played, as the tone itself filters the file's frames.
TEST_F(PlayerOnAFakeOutput, TheToneIsHeard) {
    const auto file = make("noise.wav", "-r 48000 -c 2 -e floating-point -b 32", "synth 0.5 whitenoise vol 0.3");
    auto host = output_host({48000}, 2);
    {
        Player player = Player::create(*host);
        player.send({Command::Tone{-3.0f, 4.5f, 6.0f}});
        play_through(player, file);
    }
    std::vector<float> expected = samples_of(file);
    Tone tone;
    tone.set({-3.0f, 4.5f, 6.0f}, 48000);
    tone.process(expected);
    EXPECT_TRUE(plays_in_order(host->rendered<float>(), expected, 2));
}

TEST_F(PlayerOnAFakeOutput, OutputFailuresAreReportedAndThePlayerStillObeys) {
    struct Case {
        std::string name;
        std::function<void(device::FakeHost&)> setup;
        std::string error;
    };
    const Case cases[] = {
        {"no default output", [](device::FakeHost& h) { h.default_output_uid.reset(); },
         "this computer has no output for playback"},
        {"configurations unreadable", [](device::FakeHost& h) { h.devices_list[0].output_configs_fail = true; },
         "could not read the configurations"},
        {"no usable format", [](device::FakeHost& h) {
             for (auto& c : h.devices_list[0].output_configs) c.format = SampleFormat::I24;
         }, "playback cannot use output format i24"},
        {"stream refused", [](device::FakeHost& h) { h.devices_list[0].output_play_fails = true; },
         "the fake output refused to start"},
    };
    const auto file = make("tone.wav", "-r 48000 -c 2", "synth 1 sine 440");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto host = output_host({48000}, 2);
        c.setup(*host);
        Player player = Player::create(*host);
        std::optional<std::string> first;
        ASSERT_TRUE(wait_for([&] { return (first = player.errors->try_recv()).has_value(); }));
        EXPECT_EQ(*first, c.error);
        // Silent, but it loads, seeks and plays all the same.
        player.send({Command::Load{file}});
        player.send({Command::Seek{250}});
        player.send({Command::Play{true}});
        EXPECT_TRUE(wait_for([&] { return player.shared->playing.load() && player.shared->position_ms.load() >= 250; }));
        player.send({Command::Play{false}});
        EXPECT_TRUE(wait_for([&] { return !player.shared->playing.load(); }));
    }
}

// An output that loses its device while playing (it went away, or the sound server moved the
// stream) ends playback where it was heard and says which output went; the next Play opens the
// default output again and goes on from there, so every frame of the file reaches the output,
// in order.
TEST_F(PlayerOnAFakeOutput, AnOutputThatLosesItsDeviceEndsPlaybackUntilTheNextPlay) {
    struct Case {
        device::Loss why;
        std::string text;
    };
    const Case cases[] = {
        {device::Loss::Gone, "Speakers went away; playback stops"},
        {device::Loss::Moved, "the sound server moved playback off Speakers; playback stops"},
    };
    const auto file = make("noise.wav", "-r 48000 -c 2 -e floating-point -b 32", "synth 3 whitenoise vol 0.5");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto host = output_host({48000}, 2);
        host->next_output_loss = std::pair{std::uint64_t{96000}, c.why};  // after a second
        Player player = Player::create(*host);
        player.send({Command::Load{file}});
        player.send({Command::Play{true}});
        ASSERT_TRUE(wait_for([&] { return player.shared->playing.load(); }));
        ASSERT_TRUE(wait_for([&] { return !player.shared->playing.load(); }));
        EXPECT_EQ(errors(player), std::vector<std::string>{c.text});
        EXPECT_TRUE(wait_for([&] { return host->live_outputs() == 0; })) << "the lost output stays open";
        // Stopped within the second the output rendered (part of it silence before the ring
        // filled), and it stays there.
        const std::uint64_t heard = player.shared->position_ms.load();
        EXPECT_GT(heard, 0u);
        EXPECT_LT(heard, 1100u);
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(player.shared->position_ms.load(), heard);

        player.send({Command::Play{true}});
        ASSERT_TRUE(wait_for([&] { return player.shared->playing.load(); }));
        ASSERT_TRUE(wait_for([&] { return !player.shared->playing.load() && player.shared->buffered_samples() == 0; }, 30s));
        EXPECT_TRUE(errors(player).empty());
        EXPECT_EQ(host->live_outputs(), 1);
        EXPECT_TRUE(plays_in_order(host->rendered<float>(), samples_of(file), 2));
    }
}

// The output's own errors go to standard error and change nothing else.
TEST_F(PlayerOnAFakeOutput, StreamErrorsArePrinted) {
    auto host = output_host({48000}, 2);
    host->output_errors = {"the device went away"};
    ::testing::internal::CaptureStderr();
    {
        Player player = Player::create(*host);
        ASSERT_TRUE(wait_for([&] { return host->rendered_samples() > 0; }));
        EXPECT_TRUE(errors(player).empty());
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "playback: the device went away\n");
}

TEST_F(PlayerOnAFakeOutput, CommandsAndTheirEdges) {
    const auto first = make("first.wav", "-r 48000 -c 2", "synth 3 sine 440 gain -6");
    const auto second = make("second.wav", "-r 44100 -c 1", "synth 3 sine 880 gain -6");
    auto host = output_host({44100, 48000}, 2);
    Player player = Player::create(*host);

    // Play without a file stays paused.
    player.send({Command::Play{true}});
    player.send({Command::Seek{1000}});
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(player.shared->playing.load());
    EXPECT_EQ(player.shared->position_ms.load(), 0u);

    // A file that cannot be opened is reported and changes nothing.
    player.send({Command::Load{dir_ / "missing.wav"}});
    std::optional<std::string> error;
    ASSERT_TRUE(wait_for([&] { return (error = player.errors->try_recv()).has_value(); }));
    EXPECT_NE(error->find("missing.wav"), std::string::npos) << *error;

    player.send({Command::Load{first}});
    player.send({Command::Seek{1500}});
    ASSERT_TRUE(wait_for([&] { return player.shared->position_ms.load() == 1500; }));
    EXPECT_EQ(player.shared->rate.load(), 48000u);
    player.send({Command::Play{true}});
    ASSERT_TRUE(wait_for([&] { return player.shared->position_ms.load() > 1600; }));
    player.send({Command::Load{dir_ / "missing.wav"}});
    ASSERT_TRUE(wait_for([&] { return player.errors->try_recv().has_value(); }));
    EXPECT_TRUE(player.shared->playing.load());
    EXPECT_GT(player.shared->position_ms.load(), 1600u);

    // Load while playing goes on playing the new file from its start, at its own rate.
    player.send({Command::Load{second}});
    ASSERT_TRUE(wait_for([&] { return player.shared->rate.load() == 44100; }));
    EXPECT_TRUE(player.shared->playing.load());
    EXPECT_LT(player.shared->position_ms.load(), 1000u);
    ASSERT_TRUE(wait_for([&] { return host->last_output_config()->rate == 44100; }));

    // Pause keeps the place.
    player.send({Command::Play{false}});
    ASSERT_TRUE(wait_for([&] { return !player.shared->playing.load(); }));
    const auto paused_at = player.shared->position_ms.load();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(player.shared->position_ms.load(), paused_at);
    EXPECT_TRUE(errors(player).empty());
}

// Play at the end of the file plays it again from its start; a Load at a time starts there (the
// start when the file is shorter), playing or paused as before.
TEST_F(PlayerOnAFakeOutput, TheEndPlaysAgainFromTheStartAndALoadStartsAtItsTime) {
    const auto first = make("first.wav", "-r 48000 -c 2", "synth 1 sine 440 gain -6");
    const auto second = make("second.wav", "-r 44100 -c 2", "synth 3 sine 880 gain -6");
    auto host = output_host({44100, 48000}, 2);
    Player player = Player::create(*host);
    ASSERT_NO_FATAL_FAILURE(play_through(player, first));
    EXPECT_GE(player.shared->position_ms.load(), 500u);

    player.send({Command::Play{true}});
    ASSERT_TRUE(wait_for([&] { return player.shared->playing.load(); }));
    EXPECT_LT(player.shared->position_ms.load(), 500u);
    ASSERT_TRUE(wait_for([&] { return !player.shared->playing.load(); }, 30s)) << "it does not play to the end again";

    // Paused: a Load at 2.5 s is there at once, and stays paused.
    player.send({Command::Load{second, 2500}});
    ASSERT_TRUE(wait_for([&] { return player.shared->rate.load() == 44100; }));
    EXPECT_EQ(player.shared->position_ms.load(), 2500u);
    EXPECT_FALSE(player.shared->playing.load());
    // Playing: the new file goes on from the time given.
    player.send({Command::Play{true}});
    ASSERT_TRUE(wait_for([&] { return player.shared->playing.load(); }));
    player.send({Command::Load{first, 400}});
    ASSERT_TRUE(wait_for([&] { return player.shared->rate.load() == 48000; }));
    EXPECT_TRUE(player.shared->playing.load());
    EXPECT_GE(player.shared->position_ms.load(), 400u);
    // Past the end of the file: from its start.
    player.send({Command::Play{false}});
    player.send({Command::Load{second, 60000}});
    ASSERT_TRUE(wait_for([&] { return player.shared->rate.load() == 44100; }));
    EXPECT_LT(player.shared->position_ms.load(), 60000u);
    EXPECT_TRUE(errors(player).empty());
}

// Once nothing has played for a while the output is closed; the next Load or Play opens the
// default output of that moment, at the loaded file's rate, and plays the file whole.
TEST_F(PlayerOnAFakeOutput, TheOutputRestsWhileNothingPlaysAndOpensAgainForPlay) {
    const auto first = make("first.wav", "-r 48000 -c 2 -e floating-point -b 32", "synth 0.3 whitenoise vol 0.5");
    const auto second = make("second.wav", "-r 44100 -c 2 -e floating-point -b 32", "synth 0.5 whitenoise vol 0.5");
    auto host = output_host({44100, 48000}, 2);
    device::FakeDevice headphones = host->devices_list[0];
    headphones.uid = "headphones";
    headphones.name = "Headphones";
    for (auto& c : headphones.output_configs) c.channels = 6;
    host->devices_list.push_back(headphones);
    const auto rest_limit = OUTPUT_REST_AFTER + 20s;

    Player player = Player::create(*host);
    play_through(player, first);
    // Well within the rest's delay: still open.
    EXPECT_EQ(host->live_outputs(), 1);
    ASSERT_TRUE(wait_for([&] { return host->live_outputs() == 0; }, rest_limit));

    // The default output changes while the player rests: the Load opens the new one at the
    // file's rate, which rests in its turn.
    host->default_output_uid = "headphones";
    player.send({Command::Load{second}});
    ASSERT_TRUE(wait_for([&] { return host->live_outputs() == 1; }));
    ASSERT_TRUE(wait_for([&] { return host->live_outputs() == 0; }, rest_limit));
    EXPECT_EQ(host->last_output_config()->channels, 6);
    EXPECT_EQ(host->last_output_config()->rate, 44100u);

    // Play opens it again at the file's rate and plays every frame of the file.
    host->clear_rendered();
    player.send({Command::Play{true}});
    ASSERT_TRUE(wait_for([&] { return player.shared->playing.load(); }));
    ASSERT_TRUE(wait_for([&] { return !player.shared->playing.load() && player.shared->buffered_samples() == 0; }, 30s));
    EXPECT_EQ(host->live_outputs(), 1);
    EXPECT_EQ(host->last_output_config()->rate, 44100u);
    EXPECT_EQ(host->last_output_config()->channels, 6);
    std::vector<float> expected;
    const auto samples = samples_of(second);
    for (std::size_t f = 0; f + 2 <= samples.size(); f += 2) expected.insert(expected.end(), {samples[f], samples[f + 1], 0, 0, 0, 0});
    ASSERT_TRUE(wait_for([&] { return plays_in_order(host->rendered<float>(), expected, 6); }));
    EXPECT_TRUE(wait_for([&] { return host->live_outputs() == 0; }, rest_limit));
    EXPECT_TRUE(errors(player).empty());
}

// A loop: the reading jumps back to its start once it passes its end; the position follows.
TEST_F(PlayerOnAFakeOutput, ALoopKeepsThePositionInsideIt) {
    const auto file = make("long.wav", "-r 48000 -c 2", "synth 10 sine 440 gain -6");
    auto host = output_host({48000}, 2);
    Player player = Player::create(*host);
    player.send({Command::Load{file}});
    player.send({Command::Loop{std::pair<std::uint64_t, std::uint64_t>{2000, 3000}}});
    player.send({Command::Seek{2000}});
    player.send({Command::Play{true}});
    // Run through the span several times (the output runs about 2.7 times real time).
    std::uint64_t highest = 0, lowest_after_top = 10000;
    const auto until = std::chrono::steady_clock::now() + 2000ms;
    while (std::chrono::steady_clock::now() < until) {
        const std::uint64_t at = player.shared->position_ms.load();
        if (highest > 2600) lowest_after_top = std::min(lowest_after_top, at);
        highest = std::max(highest, at);
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(player.shared->playing.load());
    EXPECT_GE(highest, 2600u);
    EXPECT_LT(highest, 3000u);
    EXPECT_LT(lowest_after_top, 2300u);
    EXPECT_TRUE(errors(player).empty());
}

// The window seeking again and again while the render thread drains the ring: every frame that
// reaches the output is one of the file's, whole (no torn or stale frames after a flush).
class PlayerThreads : public PlayerOnAFakeOutput {};

TEST_F(PlayerThreads, SeeksInALoopAgainstTheRenderThread) {
    // Both sides carry the same ramp: a frame made of two frames' halves shows.
    const auto file = make("ramp.wav", "-r 48000 -c 2 -e floating-point -b 32", "synth 4 saw 0.25 remix 1 1");
    auto host = output_host({48000}, 2);
    host->render_pause = 0us;
    {
        Player player = Player::create(*host);
        player.send({Command::Load{file}});
        player.send({Command::Play{true}});
        for (int i = 0; i < 400; ++i) {
            player.send({Command::Seek{static_cast<std::uint64_t>((i * 337) % 3900)}});
            std::this_thread::sleep_for(std::chrono::microseconds(500 + (i % 7) * 300));
        }
        player.send({Command::Play{false}});
        EXPECT_TRUE(errors(player).empty());
    }
    const auto out = host->rendered<float>();
    ASSERT_GT(out.size(), 1000u);
    for (std::size_t i = 0; i + 1 < out.size(); i += 2) {
        ASSERT_EQ(out[i + 1], out[i]) << "frame " << i / 2;
    }
}

} // namespace
} // namespace vantorell_ui::play
