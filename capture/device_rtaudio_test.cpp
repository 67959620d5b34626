// The system device layer against real virtual devices: PulseAudio null sinks whose monitors are
// inputs, with a known tone played into them.
#include "capture/device.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include "capture/input.h"
#include "capture/pulse_testing.h"

namespace {

using namespace vantorell_capture;
using vantorell_capture::virtual_devices::PulseServer;

class VirtualDevices : public vantorell_capture::virtual_devices::PulseSuite {};

const DeviceInfo* find(const std::vector<DeviceInfo>& list, const std::string& id) {
    const auto it = std::ranges::find(list, id, &DeviceInfo::id);
    return it == list.end() ? nullptr : &*it;
}

TEST_F(VirtualDevices, MonitorsAreListedWithTheirChannels) {
    auto list = list_input_devices();
    ASSERT_TRUE(list) << list.error().text();
    struct Case { std::string id; std::uint16_t channels; bool is_default; };
    for (const Case& c : {Case{"pulse:Monitor of Stereo_Bus", 2, true}, Case{"pulse:Monitor of Six_Bus", 6, false},
                          Case{"pulse:Monitor of Mono_Bus", 1, false}}) {
        const DeviceInfo* info = find(*list, c.id);
        ASSERT_NE(info, nullptr) << c.id;
        EXPECT_EQ(info->name, c.id.substr(6));
        EXPECT_EQ(info->channels, c.channels) << c.id;
        EXPECT_EQ(info->is_default, c.is_default) << c.id;
        EXPECT_EQ(info->format, "f32");
        EXPECT_LE(info->min_rate, 48000u);
        EXPECT_GE(info->max_rate, 48000u);
    }
    // The sinks themselves have no input.
    EXPECT_EQ(find(*list, "pulse:Six_Bus"), nullptr);
    EXPECT_EQ(std::ranges::count(*list, true, &DeviceInfo::is_default), 1);
}

TEST_F(VirtualDevices, StreamDeliversWhatIsPlayedIntoTheSink) {
    auto& host = device::system_host();
    auto dev = select_device(host, std::string("six_bus"));
    ASSERT_TRUE(dev) << dev.error().text();
    auto config = choose_config(host, *dev, 48000, 4);
    ASSERT_TRUE(config) << config.error().text();
    ASSERT_EQ(*config, (device::StreamConfig{6, 48000, device::SampleFormat::F32}));

    std::atomic<std::size_t> samples{0};
    std::array<std::atomic<float>, 6> peaks{};
    auto stream = host.build_input_stream(
        *dev, *config,
        [&](const void* data, std::size_t n) {
            const auto* f = static_cast<const float*>(data);
            for (std::size_t i = 0; i < n; ++i) {
                auto& p = peaks[i % 6];
                if (std::fabs(f[i]) > p.load(std::memory_order_relaxed)) p.store(std::fabs(f[i]), std::memory_order_relaxed);
            }
            samples += n;
        },
        nullptr);
    ASSERT_TRUE(stream) << stream.error().text();
    auto player = PulseServer::start_playing("six_bus", 6, "synth 60 sine 1000 vol 0.5 remix 0 0 1 1v0.5 0 0");
    ASSERT_TRUE((*stream)->play());
    // The first block may take a while under load; then a second of audio.
    const auto deadline = std::chrono::steady_clock::now() + vantorell_testing::ready_timeout;
    while (samples.load() < 6u * 48000u && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    stream->reset();
    const std::size_t after_close = samples.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(samples.load(), after_close) << "callbacks ran after the stream was destroyed";
    player.stop();

    EXPECT_GE(after_close, 6u * 48000u);
    EXPECT_EQ(after_close % 6, 0u);
    EXPECT_EQ(peaks[0].load(), 0.0f);
    EXPECT_NEAR(peaks[2].load(), 0.5f, 0.01f);
    EXPECT_NEAR(peaks[3].load(), 0.25f, 0.01f);
    EXPECT_EQ(peaks[5].load(), 0.0f);
}

} // namespace
