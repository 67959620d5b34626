// The scripted host's output side, which tests of players and the cue stand on.
#include "capture/device_fake.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace vantorell_capture::device;

// Adds one output-only device and makes it the host's default. Both offered configs take two
// channels at 44100 to 48000, so the refusals below can each break a single term of the offer.
void add_headphones(FakeHost& host) {
    FakeDevice phones;
    phones.uid = "phones";
    phones.name = "Headphones";
    phones.input = false;
    phones.output = true;
    phones.output_configs = {SupportedConfig{44100, 48000, 2, SampleFormat::F32, 64, 4096},
                             SupportedConfig{44100, 48000, 2, SampleFormat::I16, 64, 4096}};
    phones.output_buffer_frames = 128;
    host.devices_list.push_back(phones);
    host.default_output_uid = "phones";
    // Each test waits for rendered samples in real time, so the pause is kept short.
    host.render_pause = std::chrono::microseconds(200);
}

TEST(FakeOutput, RendersOnItsOwnThreadAndKeepsWhatWasWritten) {
    FakeHost host;
    add_headphones(host);
    host.output_errors = {"underrun"};
    auto device = host.default_output();
    ASSERT_TRUE(device);
    EXPECT_TRUE(host.has_output(*device));
    EXPECT_FALSE(host.has_input(*device));

    // The render and error callbacks write these from the stream's thread while the test reads
    // them, hence atomics. They are declared before the stream so they outlive its callbacks.
    std::atomic<int> calls{0};
    std::atomic<int> errors{0};
    const auto caller = std::this_thread::get_id();
    std::atomic<bool> on_caller{false};
    auto stream = host.build_output_stream(
        *device, StreamConfig{2, 48000, SampleFormat::I16},
        [&](void* data, std::size_t samples) {
            if (std::this_thread::get_id() == caller) on_caller = true;
            auto* out = static_cast<std::int16_t*>(data);
            const int call = calls.fetch_add(1);
            for (std::size_t i = 0; i < samples; ++i) out[i] = static_cast<std::int16_t>(call);
        },
        [&](const DeviceError&) { ++errors; });
    ASSERT_TRUE(stream);
    // The request names no buffer size, so the stream reports the device's own 128 frames.
    EXPECT_EQ((*stream)->config(), (StreamConfig{2, 48000, SampleFormat::I16, 128}));
    // Building alone must not render; that starts with play().
    EXPECT_EQ(calls.load(), 0);
    ASSERT_TRUE((*stream)->play());
    while (calls.load() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    stream->reset();
    // Read after the stream is destroyed, when the count can no longer grow and can be held
    // against the kept samples.
    const int after = calls.load();
    EXPECT_EQ(host.live_outputs(), 0);

    EXPECT_FALSE(on_caller.load());
    EXPECT_EQ(errors.load(), 1);
    const auto kept = host.rendered<std::int16_t>();
    // One call fills 128 frames of 2 channels, which is 256 samples; 3 calls would keep 768.
    ASSERT_EQ(kept.size(), std::size_t(after) * 256);
    EXPECT_EQ(host.rendered_samples(), kept.size());
    // Call n fills its buffer with n, so samples 0 to 255 hold 0 and 256 to 511 hold 1. A lost,
    // repeated or reordered buffer breaks the pattern.
    for (std::size_t i = 0; i < kept.size(); ++i) ASSERT_EQ(kept[i], static_cast<std::int16_t>(i / 256)) << i;
}

TEST(FakeOutput, RefusesWhatTheDeviceDoesNotOffer) {
    FakeHost host;
    add_headphones(host);
    const Device phones{FakeHost::host_name, "phones"};
    // One term is wrong in each: 6 channels, a rate of 96000, then a format missing from the
    // offer.
    for (const StreamConfig& config : {StreamConfig{6, 48000, SampleFormat::F32}, StreamConfig{2, 96000, SampleFormat::F32},
                                       StreamConfig{2, 48000, SampleFormat::I32}}) {
        EXPECT_FALSE(host.build_output_stream(phones, config, [](void*, std::size_t) {}, nullptr));
    }
    // 512 lies within 64 to 4096, so it replaces the device's 128.
    auto asked = host.build_output_stream(phones, StreamConfig{2, 44100, SampleFormat::F32, 512}, [](void*, std::size_t) {}, nullptr);
    ASSERT_TRUE(asked);
    EXPECT_EQ((*asked)->config().buffer_frames, 512u);
}

TEST(FakeOutput, KeepsNoMoreThanItsLimit) {
    FakeHost host;
    add_headphones(host);
    // 1000 bytes are 250 floats, less than the 1024 bytes of one buffer, so the limit falls inside
    // the first write.
    host.keep_bytes = 1000;
    auto stream = host.build_output_stream(Device{FakeHost::host_name, "phones"}, StreamConfig{2, 48000, SampleFormat::F32},
                                           [](void* data, std::size_t samples) {
                                               std::fill_n(static_cast<float*>(data), samples, 0.25f);
                                           },
                                           nullptr);
    ASSERT_TRUE(stream);
    ASSERT_TRUE((*stream)->play());
    while (host.rendered_samples() < 2048) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    stream->reset();
    // The sample count ran on past 2048 while the kept bytes stopped at the limit.
    EXPECT_EQ(host.rendered_bytes().size(), 1000u);
    host.clear_rendered();
    EXPECT_TRUE(host.rendered_bytes().empty());
}

} // namespace
