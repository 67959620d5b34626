/*
 * Takes a recording handle through its life against a fake stereo device: start, live status,
 * stop, a single result from poll, and destruction in mid-take. The device repeats its block
 * without end, so a take runs until it is told to stop or fails. Waiting is done by polling
 * against a deadline, so a stuck thread fails a test rather than hanging it there.
 */
#include "capture/live.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "capture/device_fake.h"
#include "testing/helper.h"
#include "testing/testing.h"

namespace {

using namespace vantorell_capture;
using device::FakeDevice;
using device::FakeHost;
using device::FakeStep;
using std::chrono::milliseconds;
using vantorell_testing::TempDir;

void stereo_device(FakeHost& host) {
    FakeDevice d;
    d.uid = "mixer";
    d.name = "Test Mixer";
    d.configs = {device::SupportedConfig{48000, 48000, 2, device::SampleFormat::F32, 0, 0}};
    host.devices_list = {d};
    host.default_uid = "mixer";
    // 960 samples are 480 stereo frames, which is 10 ms of audio at 48 kHz.
    host.script = {FakeStep::block(std::vector<float>(960, 0.5f), milliseconds(10))};
    host.repeat_last = true;
}

// Polls `holds` until it is true or a minute has passed.
bool eventually(const std::function<bool()>& holds) {
    const auto deadline = std::chrono::steady_clock::now() + vantorell_testing::ready_timeout;
    while (!holds()) {
        // Checked after the condition, so the condition is tried at least once.
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(milliseconds(5));
    }
    return true;
}

std::optional<live::LiveTake::Result> wait_for_result(live::LiveTake& take) {
    std::optional<live::LiveTake::Result> result;
    // The result is kept from inside the condition because poll hands it over only once. It stays
    // empty if the deadline passes.
    eventually([&] { return (result = take.poll()).has_value(); });
    return result;
}

TEST(LiveTakeConcurrency, PollGivesTheResultOnceAfterStop) {
    TempDir dir;
    FakeHost host;
    stereo_device(host);
    auto take = live::LiveTake::start(host, RecordOptions{std::nullopt, dir / "take.wav", std::nullopt, 48000, 1});
    ASSERT_TRUE(take);
    EXPECT_FALSE(take->poll());
    EXPECT_EQ(take->shared().elapsed_ms.load(), 0u);
    EXPECT_EQ(take->shared().peak_db.load(), -120.0f);
    EXPECT_EQ(take->shared().rms_db.load(), -120.0f);
    // Audio has arrived once a status shows it.
    EXPECT_TRUE(eventually([&] { return take->shared().rms_db.load() != -120.0f && take->shared().elapsed_ms.load() != 0; }));
    EXPECT_FALSE(take->poll());
    take->stop();
    auto result = wait_for_result(*take);
    // The outer check says that poll delivered something, the inner one that the take succeeded.
    ASSERT_TRUE(result);
    ASSERT_TRUE(*result) << (*result).error().text();
    EXPECT_GT((*result)->frames, 0u);
    EXPECT_GT(take->shared().elapsed_ms.load(), 0u);
    // A constant 0.5 has an RMS of 0.5, and 20·log10(0.5) is about -6.02 dBFS.
    EXPECT_NEAR(take->shared().rms_db.load(), -6.02f, 0.01f);
    EXPECT_FALSE(take->poll());
    EXPECT_FALSE(take->poll());
}

TEST(LiveTakeConcurrency, FailuresArriveThroughPoll) {
    TempDir dir;
    FakeHost host;
    stereo_device(host);
    auto take = live::LiveTake::start(host, RecordOptions{std::nullopt, dir / "take.wav", "nothing like it", 48000, 1});
    // The start succeeds although no device matches, because the device is looked up on the take
    // thread.
    ASSERT_TRUE(take);
    auto result = wait_for_result(*take);
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    EXPECT_EQ((*result).error().text(), "no input device matches \"nothing like it\". Run `vantorell devices`.");
    EXPECT_FALSE(std::filesystem::exists(dir / "take.wav"));
}

TEST(LiveTakeConcurrency, EmptyPathFailsAtOnce) {
    FakeHost host;
    stereo_device(host);
    auto take = live::LiveTake::start(host, RecordOptions{});
    ASSERT_FALSE(take);
    EXPECT_EQ(take.error().text(), "choose where the recording should be saved");
    // Only an empty path is refused at the start; a single space gets through. The temporary
    // handle is destroyed at the end of the statement, which stops that take and joins its thread.
    EXPECT_TRUE(live::LiveTake::start(host, RecordOptions{std::nullopt, " ", std::nullopt, 48000, 1}).has_value());
}

TEST(LiveTakeConcurrency, DestroyingARunningTakeLeavesACompleteFile) {
    TempDir dir;
    // Declared before the take, so it outlives the thread that refers to it.
    FakeHost host;
    stereo_device(host);
    {
        auto take = live::LiveTake::start(host, RecordOptions{std::nullopt, dir / "take.flac", std::nullopt, 48000, 1});
        ASSERT_TRUE(take);
        // Waits for recorded audio, so that the file checked below is not just an empty take.
        ASSERT_TRUE(eventually([&] { return take->shared().elapsed_ms.load() != 0; }));
    }
    // Checked without waiting: the destructor has already joined the take thread, so its stream
    // must be gone.
    EXPECT_EQ(host.live_streams(), 0);
    // `flac -t` decodes the whole file and exits with an error if it is cut short or damaged.
    EXPECT_EQ(vantorell_testing::shell("flac -t -s " + vantorell_testing::quote((dir / "take.flac").string())).exit_code, 0);
}

} // namespace
