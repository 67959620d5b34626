// Meters and the headphone cue against real virtual devices: tones played into PulseAudio null
// sinks, metered from their monitors, cued to the "Headphones" sink and read back from its
// monitor with parec and sox.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "capture/cue.h"
#include "capture/levels.h"
#include "capture/monitor_testing.h"
#include "capture/pulse_testing.h"
#include "testing/helper.h"
#include "testing/testing.h"

namespace {

using namespace vantorell_capture;
using vantorell_capture::virtual_devices::PulseServer;
using vantorell_testing::shell;

class VirtualCue : public virtual_devices::PulseSuite {
protected:
    void TearDown() override {
        shell("pactl set-default-sink stereo_bus");
        cue::select_pair(1);
    }
};

// Polls until `done` holds or a minute passes; a busy machine can take long to start a stream.
template <class Done>
bool eventually(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + vantorell_testing::ready_timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// One channel of a sink's monitor, recorded for a second.
std::optional<virtual_devices::ChannelStat> heard(const std::string& monitor, int channels, int channel,
                                                  const vantorell_testing::TempDir& dir) {
    const auto path = dir.path() / "heard.raw";
    if (!virtual_devices::record_monitor(monitor, channels, 1.2, path).empty()) return std::nullopt;
    return virtual_devices::channel_stat(path, channels, channel, 0.1);
}

// One channel of a sink's monitor, recorded again and again until `wanted` holds for it (what
// the cue plays takes a moment to reach the sink), or a minute has passed: the last recording.
template <class Wanted>
std::optional<virtual_devices::ChannelStat> heard_once(const std::string& monitor, int channels, int channel,
                                                       const vantorell_testing::TempDir& dir, Wanted wanted) {
    std::optional<virtual_devices::ChannelStat> stat;
    eventually([&] {
        stat = heard(monitor, channels, channel, dir);
        return stat && wanted(*stat);
    });
    return stat;
}

TEST_F(VirtualCue, MetersShowEveryChannelOfTheInput) {
    virtual_devices::Playing player("six_bus", 6, "synth 60 sine 1000 vol 0.5 remix 0 0 1 1 0 0");
    auto levels = live::InputLevels::start("Monitor of Six_Bus", 48000);
    ASSERT_TRUE(levels) << levels.error().text();
    EXPECT_EQ(levels->pairs(), 3);
    const bool seen = eventually([&] { return levels->level(2) > 0.49f && levels->level(3) > 0.49f; });
    EXPECT_TRUE(seen) << levels->level(2) << " " << levels->level(3);
    // A block is ~20 ms, so each holds at least one full cycle of the tone.
    for (std::size_t c = 0; c < 32; ++c) {
        if (c == 2 || c == 3) {
            EXPECT_NEAR(levels->level(c), 0.5f, 0.01f) << c;
        } else {
            EXPECT_LT(levels->level(c), 0.001f) << c;
        }
    }
    player.stop();

    auto mono = live::InputLevels::start("Monitor of Mono_Bus", 48000);
    ASSERT_TRUE(mono) << mono.error().text();
    EXPECT_EQ(mono->pairs(), 1);
}

TEST_F(VirtualCue, CuedPairPlaysOnTheHeadphones) {
    ASSERT_EQ(shell("pactl set-default-sink headphones").exit_code, 0);
    virtual_devices::Playing player("six_bus", 6, "synth 60 sine 1000 vol 0.5 remix 0 0 1 1 0 0");
    auto cue = cue::Cue::listen("Monitor of Six_Bus", "Monitor of Six_Bus", 48000, 2);
    ASSERT_TRUE(cue) << cue.error().text();
    EXPECT_EQ(cue->pairs(), 3);
    ASSERT_TRUE(eventually([&] { return (*cue->levels())[2].load() > 0.49f; }));

    vantorell_testing::TempDir dir;
    for (int side : {1, 2}) {
        auto stat = heard_once("headphones.monitor", 2, side, dir, [](const auto& s) { return s.max > 0.49; });
        ASSERT_TRUE(stat) << side;
        EXPECT_NEAR(stat->max, 0.5, 0.01) << side;
        // A starved moment on a busy machine adds a crossing or two.
        EXPECT_NEAR(stat->frequency, 1000.0, 50.0) << side;
        EXPECT_GT(stat->rms, 0.25) << side;
    }

    cue->set_pair(1); // silence on Six_Bus 1-2
    auto quiet = heard_once("headphones.monitor", 2, 1, dir, [](const auto& s) { return s.max < 0.001; });
    ASSERT_TRUE(quiet);
    EXPECT_LT(quiet->max, 0.001);
    player.stop();
}

TEST_F(VirtualCue, MonoInputPlaysOnBothSides) {
    ASSERT_EQ(shell("pactl set-default-sink headphones").exit_code, 0);
    virtual_devices::Playing player("mono_bus", 1, "synth 60 sine 1000 vol 0.5");
    auto cue = cue::Cue::listen("Monitor of Mono_Bus", "Monitor of Mono_Bus", 48000, 1);
    ASSERT_TRUE(cue) << cue.error().text();
    ASSERT_TRUE(eventually([&] { return (*cue->levels())[0].load() > 0.49f; }));
    vantorell_testing::TempDir dir;
    for (int side : {1, 2}) {
        auto stat = heard_once("headphones.monitor", 2, side, dir, [](const auto& s) { return s.max > 0.49; });
        ASSERT_TRUE(stat) << side;
        EXPECT_NEAR(stat->max, 0.5, 0.01) << side;
        EXPECT_NEAR(stat->frequency, 1000.0, 50.0) << side;
    }
    player.stop();
}

TEST_F(VirtualCue, NeverPlaysIntoTheInputsOwnSink) {
    // The default sink is the box the cue listens to: the cue takes the next sink, Six_Bus,
    // whose first two channels carry it.
    {
        virtual_devices::Playing player("stereo_bus", 2, "synth 60 sine 1000 vol 0.5");
        auto cue = cue::Cue::listen("Monitor of Stereo_Bus", "Monitor of Stereo_Bus", 48000, 1);
        ASSERT_TRUE(cue) << cue.error().text();
        ASSERT_TRUE(eventually([&] { return (*cue->levels())[0].load() > 0.49f; }));
        vantorell_testing::TempDir dir;
        auto stat = heard_once("six_bus.monitor", 6, 1, dir, [](const auto& s) { return s.max > 0.49; });
        ASSERT_TRUE(stat);
        EXPECT_NEAR(stat->max, 0.5, 0.01);
        player.stop();
    }

    // With no other sink left, the cue refuses to echo and disarms.
    ASSERT_EQ(shell("pactl list short modules | grep module-null-sink | grep -v sink_name=stereo_bus | cut -f1 | "
                    "xargs -n1 pactl unload-module")
                  .exit_code,
              0);
    auto refused = cue::Cue::listen("Monitor of Stereo_Bus", "Monitor of Stereo_Bus", 48000, 1);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "Cue would play back into the mixer and echo. Switch the computer's output to headphones.");
    EXPECT_FALSE(cue::ARMED.load());
}

// The cue's output, then the input of the meters and the cue go away (their sinks unloaded):
// each stream says so.
TEST_F(VirtualCue, MetersAndCueOutputTellWhenTheirDeviceGoes) {
    const std::string mixer = PulseServer::load_sink("party_mixer", "Party_Mixer");
    const std::string phones = PulseServer::load_sink("party_phones", "Party_Phones");
    ASSERT_FALSE(mixer.empty());
    ASSERT_FALSE(phones.empty());
    ASSERT_EQ(shell("pactl set-default-sink party_phones").exit_code, 0);
    auto tone = PulseServer::start_playing("party_mixer", 2, "synth 120 sine 1000 vol 0.5");
    auto levels = live::InputLevels::start("Monitor of Party_Mixer", 48000);
    ASSERT_TRUE(levels) << levels.error().text();
    auto cue = cue::Cue::listen("Monitor of Party_Mixer", "Monitor of Party_Mixer", 48000, 1);
    ASSERT_TRUE(cue) << cue.error().text();
    ASSERT_TRUE(eventually([&] { return (*levels->levels())[0].load() > 0.49f; }));
    EXPECT_FALSE(levels->lost());
    EXPECT_FALSE(cue->output_lost());
    EXPECT_FALSE(cue->input_lost());

    EXPECT_TRUE(PulseServer::unload_module(phones));
    EXPECT_TRUE(eventually([&] { return cue->output_lost().has_value(); }));
    EXPECT_EQ(cue->output_lost(), device::Loss::Gone);
    EXPECT_FALSE(cue->input_lost());

    EXPECT_TRUE(PulseServer::unload_module(mixer));
    EXPECT_TRUE(eventually([&] { return levels->lost().has_value() && cue->input_lost().has_value(); }));
    EXPECT_EQ(levels->lost(), device::Loss::Gone);
    EXPECT_EQ(cue->input_lost(), device::Loss::Gone);
    tone.stop();
}

} // namespace
