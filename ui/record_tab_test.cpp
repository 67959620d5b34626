// The Record tab: its rules as plain functions, and takes recorded, stopped, marked and refused in
// headless frames on a scripted device.
#include "ui/input_choices.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "base/text.h"
#include "capture/device_fake.h"
#include "capture/record_testing.h"
#include "testing/helper.h"
#include "testing/testing.h"
#include "ui/app.h"
#include "ui/testing/frame_testing.h"
#include "ui/probe.h"
#include "ui/take.h"
#include "ui/upkeep.h"

namespace vantorell_ui {
namespace {

namespace fs = std::filesystem;
using frame_testing::Headless;
using frame_testing::MemoryKeychain;
using frame_testing::RecordingHost;
using frame_testing::EnvOverride;
using std::chrono::milliseconds;
using vantorell_capture::DeviceInfo;
using vantorell_capture::device::FakeDevice;
using vantorell_capture::device::FakeHost;
using vantorell_capture::device::FakeStep;
using vantorell_capture::device::SampleFormat;
using vantorell_testing::TempDir;

DeviceInfo info(std::string name, std::uint16_t channels, std::uint32_t min_rate = 44100, std::uint32_t max_rate = 96000) {
    DeviceInfo d;
    d.name = std::move(name);
    d.id = "fake:" + d.name;
    d.channels = channels;
    d.min_rate = min_rate;
    d.max_rate = max_rate;
    return d;
}

TEST(RecordRules, AMicrophoneIsKnownByItsName) {
    const std::pair<const char*, bool> cases[] = {
        {"USB Mic Input", true},        {"MacBook Pro Microphone", true}, {"Built-in MICROPHONE", true},
        {"Xone:43C", false},            {"Mixer (mic)", false},          {"DJM-900NXS2 Multichannel", false},
        {"Headset mic input jack", true}, {"", false},
    };
    for (const auto& [name, microphone] : cases) EXPECT_EQ(hears_the_room(name), microphone) << name;
}

TEST(RecordRules, RatesOfferedByTheDevicesRange) {
    EXPECT_EQ(rate_choices(info("a", 2, 44100, 96000)), (std::vector<std::uint32_t>{44100, 48000, 88200, 96000}));
    EXPECT_EQ(rate_choices(info("a", 2, 48000, 48000)), (std::vector<std::uint32_t>{48000}));
    EXPECT_EQ(rate_choices(info("a", 2, 32000, 32000)), (std::vector<std::uint32_t>{32000}));
    EXPECT_EQ(rate_choices(info("a", 2, 0, 0)), (std::vector<std::uint32_t>{1}));
    EXPECT_EQ(rate_choices(info("a", 2, 44100, 48000)), (std::vector<std::uint32_t>{44100, 48000}));
}

TEST(RecordRules, PairsAndTheirLabels) {
    EXPECT_EQ(pairs_of(info("mono", 1)), 1);
    EXPECT_EQ(pairs_of(info("stereo", 2)), 1);
    EXPECT_EQ(pairs_of(info("three", 3)), 1);
    EXPECT_EQ(pairs_of(info("eight", 8)), 4);
    EXPECT_EQ(pair_label(info("stereo", 2), 1), "Input");
    EXPECT_EQ(pair_label(info("three", 3), 1), "1\u20132");
    EXPECT_EQ(pair_label(info("eight", 8), 4), "7\u20138");
}

TEST(RecordRules, TheInputHintNamesTheXone) {
    EXPECT_TRUE(input_hint(info("Built-in Microphone", 2)).starts_with("This is the stereo input"));
    EXPECT_TRUE(input_hint(info("Six Bus", 6)).starts_with("This mixer sends several inputs."));
    EXPECT_EQ(input_hint(info("Six Bus", 6)).find("Xone"), std::string::npos);
    EXPECT_NE(input_hint(info("ALLEN & HEATH xOnE:43C", 4)).find("On the Xone:43C, inputs 1\u20132"), std::string::npos);
}

TEST(RecordRules, ARawFormatChangeRewritesTheExtension) {
    EXPECT_EQ(with_raw_extension(" /Music/set.wav ", "flac"), "/Music/set.flac");
    EXPECT_EQ(with_raw_extension("/Music/set", "aiff"), "/Music/set.aiff");
    EXPECT_EQ(with_raw_extension("/Music/set.flac", "mp3"), "/Music/set.wav");
    EXPECT_EQ(with_raw_extension("/Music/set.flac", "nonsense"), "/Music/set.wav");
}

TEST(RecordRules, TheMeterJumpsUpAndFallsByFourTenthsAFrame) {
    EXPECT_FLOAT_EQ(upkeep::fall(-60.0f, -3.0f), -3.0f);
    EXPECT_FLOAT_EQ(upkeep::fall(-3.0f, -60.0f), -3.4f);
    EXPECT_FLOAT_EQ(upkeep::fall(-3.0f, -3.2f), -3.2f);
    EXPECT_FLOAT_EQ(upkeep::fall(-3.0f, NAN), -3.4f);
    float held = 0.0f;
    for (int frame = 0; frame < 10; ++frame) held = upkeep::fall(held, -120.0f);
    EXPECT_NEAR(held, -4.0f, 1e-4f);
}

TEST(RecordRules, PairsAboveSixteenHaveNoLevels) {
    std::array<std::atomic<float>, 32> table;
    for (std::size_t i = 0; i < table.size(); ++i) table[i].store(0.5f + 0.01f * static_cast<float>(i));
    EXPECT_EQ(upkeep::pair_peaks(table, 0), (std::array<float, 2>{0.5f, 0.51f}));
    EXPECT_EQ(upkeep::pair_peaks(table, 16), (std::array<float, 2>{table[30].load(), table[31].load()}));
    EXPECT_EQ(upkeep::pair_peaks(table, 17), (std::array<float, 2>{0.0f, 0.0f}));
}

TEST(TakeFiles, LengthSummaryAndNowPlayingLine) {
    EXPECT_EQ(take::length_ms(48000, 48000), 1000u);
    EXPECT_EQ(take::length_ms(7, 0), 7000u);  // a rate of 0 counts as 1
    EXPECT_EQ(take::length_ms(UINT64_MAX, 1), UINT64_MAX);
    vantorell_capture::RecordStats stats{"Mixer", "/m/set.wav", 48000 * 65, 0, 48000, -1.25f, 2};
    EXPECT_EQ(take::summary(stats), "recorded 00:01:05 from Mixer  \u00b7  48000 Hz  \u00b7  peak -1.2 dBFS  \u00b7  /m/set.wav");
    EXPECT_EQ(take::now_playing_line(7'400, std::nullopt), "Recording  00:00:07\n");
    EXPECT_EQ(take::now_playing_line(7'400, "Artist - Title"), "Artist - Title\n");
    EXPECT_EQ(take::clip_point_path("/m/set.flac"), fs::path("/m/set.clip"));
}

// --- Headless frames on a scripted device ---

FakeDevice mixer(std::string name = "Test Mixer", std::uint16_t channels = 2) {
    FakeDevice device;
    device.uid = "mixer";
    device.name = std::move(name);
    device.configs = {{44100, 96000, channels, SampleFormat::F32, 0, 0}};
    return device;
}

class RecordTab : public ::testing::Test {
protected:
    void SetUp() override {
        devices_.devices_list = {mixer()};
        devices_.default_uid = "mixer";
        tone(0.5f);
    }

    // Every block: 10 ms of stereo at 48 kHz with every sample at `value`.
    void tone(float value) {
        devices_.script = {FakeStep::block(std::vector<float>(960, value), milliseconds(10))};
        devices_.repeat_last = true;
    }

    std::unique_ptr<VantorellApp> start() {
        Services services = frame_testing::quiet_services(devices_, keychain_);
        auto app = VantorellApp::create(services);
        app->prefs.output_dir = home_ / "out";
        app->save_to = (home_ / "out" / "set.wav").string();
        app->prefs.level_and_match = false;
        app->prefs.online = false;
        return app;
    }

    // Frames until `done` holds (a minute at most).
    bool frames_until(VantorellApp& app, const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + vantorell_testing::ready_timeout;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            imgui_.frame(app, host_);
            std::this_thread::sleep_for(milliseconds(5));
        }
        return true;
    }

    // Presses Record and runs frames until the status line says something.
    void record_until_status(VantorellApp& app) {
        app.press_record();
        ASSERT_TRUE(app.live) << app.status.value_or("");
        ASSERT_TRUE(frames_until(app, [&] { return app.status.has_value(); }));
    }

    // A take of at least `ms` milliseconds, stopped with the Stop button's action.
    void record(VantorellApp& app, std::uint64_t ms = 300) {
        app.press_record();
        ASSERT_TRUE(app.live) << app.status.value_or("");
        ASSERT_TRUE(frames_until(app, [&] { return app.take_elapsed_ms >= ms; }));
        app.press_stop();
        ASSERT_TRUE(frames_until(app, [&] { return !app.live; }));
    }

    const probe::Widget* widget(std::string_view id) {
        for (const auto& w : probe::widgets()) {
            if (w.id == id) return &w;
        }
        return nullptr;
    }

    TempDir home_;
    EnvOverride env_home_{"HOME", home_.path().c_str()};
    EnvOverride env_library_{"VANTORELL_LIBRARY", (home_ / "library.vantorell").c_str()};
    FakeHost devices_;
    MemoryKeychain keychain_;
    Headless imgui_;
    RecordingHost host_;
};

TEST_F(RecordTab, ARecordedTakeBecomesTheCurrentOneAndTheNextNameIsFree) {
    auto app = start();
    imgui_.frame(*app, host_);
    ASSERT_NO_FATAL_FAILURE(record(*app));
    const fs::path file = home_ / "out" / "set.wav";
    EXPECT_EQ(app->take, file);
    EXPECT_EQ(app->save_to, (home_ / "out" / "set-2.wav").string());
    EXPECT_TRUE(app->take_summary.starts_with("recorded 00:00:00 from Test Mixer  \u00b7  48000 Hz  \u00b7  peak -6.0 dBFS"))
        << app->take_summary;
    EXPECT_GT(app->take_length_ms, 250u);
    EXPECT_FALSE(app->status);
    EXPECT_FALSE(app->job);  // both switches off: no follow-up
    EXPECT_FALSE(app->clipped_at_ms);
    EXPECT_FALSE(fs::exists(home_ / "out" / "set.clip"));
    // The file as an independent reader sees it: 24-bit stereo, as long as the take says.
    const auto info = vantorell_testing::run({"soxi", "-b", file.string()});
    EXPECT_EQ(info.out, "24\n");
    EXPECT_EQ(vantorell_testing::run({"soxi", "-c", file.string()}).out, "2\n");
    const auto samples = std::stoull(vantorell_testing::run({"soxi", "-s", file.string()}).out);
    EXPECT_EQ(take::length_ms(samples, 48000), app->take_length_ms);
    // The now-playing file is emptied in the frame the take ends.
    EXPECT_EQ(vantorell_testing::read_file(home_ / "out" / "now-playing.txt"), "");
    EXPECT_FALSE(app->now_playing_active);
}

// A WAV take that fills what its header can state (lowered here to a tenth of a second) goes on in
// the next free name; the status line says where, the summary names every file, and the next
// take's name comes after all of them.
TEST_F(RecordTab, AFullTakeFileGoesOnInTheNextNameAndTheStatusSaysSo) {
    vantorell_capture::testing::LoweredFileLimit lowered(4800);
    auto app = start();
    app->press_record();
    ASSERT_TRUE(app->live) << app->status.value_or("");
    const fs::path first = home_ / "out" / "set.wav";
    // The file of the k-th part, and the line said when it is full. A frame that comes late on a
    // busy machine shows the latest line, which may already be a later part's.
    const auto part = [&](std::size_t k) { return home_ / "out" / (k == 1 ? std::string("set.wav") : fmt::format("set-{}.wav", k)); };
    const auto full_line = [&](std::size_t k) {
        return fmt::format("{} reached the 4 GB a WAV file can hold; the take goes on in {}", part(k).string(), part(k + 1).string());
    };
    ASSERT_TRUE(frames_until(*app, [&] { return app->status.has_value(); }));
    std::size_t said = 1;
    while (said < 1000 && *app->status != full_line(said)) ++said;
    if (said == 1000) said = 1;  // no part's line: show the first part's for comparison
    EXPECT_EQ(*app->status, full_line(said));
    EXPECT_TRUE(fs::exists(part(said + 1)));
    // The clock runs ahead of the samples on a busy machine: wait for the third file itself.
    ASSERT_TRUE(frames_until(*app, [&] { return fs::exists(home_ / "out" / "set-3.wav"); }));
    app->press_stop();
    ASSERT_TRUE(frames_until(*app, [&] { return !app->live; }));

    EXPECT_EQ(app->take, first);
    std::size_t files = 0;
    std::uint64_t samples = 0;
    while (fs::exists(home_ / "out" / (files == 0 ? std::string("set.wav") : fmt::format("set-{}.wav", files + 1)))) {
        const fs::path file = home_ / "out" / (files == 0 ? std::string("set.wav") : fmt::format("set-{}.wav", files + 1));
        const auto count = std::stoull(vantorell_testing::run({"soxi", "-s", file.string()}).out);
        samples += count;
        ++files;
        if (fs::exists(home_ / "out" / fmt::format("set-{}.wav", files + 1))) {
            EXPECT_EQ(count, 4800u) << file;
        }
    }
    ASSERT_GE(files, 3u);
    EXPECT_EQ(take::length_ms(samples, 48000), app->take_length_ms);
    EXPECT_NE(app->take_summary.find(fmt::format("{} + set-2.wav + set-3.wav", first.string())), std::string::npos)
        << app->take_summary;
    EXPECT_TRUE(app->take_summary.ends_with(fmt::format(" + set-{}.wav", files))) << app->take_summary;
    EXPECT_EQ(app->save_to, (home_ / "out" / fmt::format("set-{}.wav", files + 1)).string());
    ASSERT_TRUE(app->status);
    EXPECT_TRUE(app->status->ends_with(fmt::format("the take goes on in {}", (home_ / "out" / fmt::format("set-{}.wav", files)).string())))
        << *app->status;
}

TEST_F(RecordTab, TheNowPlayingFileShowsTheRunningTime) {
    auto app = start();
    app->press_record();
    ASSERT_TRUE(app->live);
    const fs::path now_playing = home_ / "out" / "now-playing.txt";
    ASSERT_TRUE(frames_until(*app, [&] { return app->take_elapsed_ms >= 1100; }));
    imgui_.frame(*app, host_);
    // The line follows the clock of the frame that wrote it.
    EXPECT_EQ(vantorell_testing::read_file(now_playing),
              fmt::format("Recording  {}\n", vantorell_base::format_clock(app->take_elapsed_ms)));
    EXPECT_GE(app->take_elapsed_ms, 1000u);
    app->press_stop();
    ASSERT_TRUE(frames_until(*app, [&] { return !app->live; }));
    EXPECT_EQ(vantorell_testing::read_file(now_playing), "");
}

TEST_F(RecordTab, AClipIsNotedAndWrittenBesideTheTakeAndAQuietTakeLeavesTheOldClipFile) {
    tone(1.0f);
    auto app = start();
    ASSERT_NO_FATAL_FAILURE(record(*app));
    ASSERT_TRUE(app->clipped_at_ms);
    EXPECT_LE(*app->clipped_at_ms, app->take_elapsed_ms);  // every block clips: from the first status on
    const std::string clip = vantorell_testing::read_file(home_ / "out" / "set.clip");
    EXPECT_EQ(clip, std::to_string(*app->clipped_at_ms));

    tone(0.25f);
    ASSERT_NO_FATAL_FAILURE(record(*app));
    EXPECT_FALSE(app->clipped_at_ms);
    EXPECT_FALSE(fs::exists(home_ / "out" / "set-2.clip"));
    EXPECT_EQ(vantorell_testing::read_file(home_ / "out" / "set.clip"), clip);
}

TEST_F(RecordTab, AnOlderTakeIsNeverWrittenOver) {
    auto app = start();
    fs::create_directories(home_ / "out");
    vantorell_testing::write_file(home_ / "out" / "set.wav", "an older set");
    app->press_record();
    EXPECT_FALSE(app->live);
    EXPECT_EQ(app->status, "set.wav already exists.");
    EXPECT_EQ(app->save_to, (home_ / "out" / "set-2.wav").string());
    EXPECT_EQ(vantorell_testing::read_file(home_ / "out" / "set.wav"), "an older set");
    // The proposed name records.
    ASSERT_NO_FATAL_FAILURE(record(*app));
    EXPECT_EQ(app->take, home_ / "out" / "set-2.wav");
}

TEST_F(RecordTab, RecordIsRefusedWithoutADeviceAPathOrDuringAnUpdate) {
    auto app = start();
    app->upgrade_stage = 1;
    app->press_record();
    EXPECT_EQ(app->status, "Wait until the update has finished.");
    app->upgrade_stage = 0;

    app->save_to = "  ";
    app->press_record();
    EXPECT_EQ(app->status, "choose where the recording should be saved");

    imgui_.frame(*app, host_);
    EXPECT_TRUE(app->levels);  // the meters run until Record is pressed
    app->prefs.device_id = "fake:gone";
    app->press_record();
    EXPECT_EQ(app->status, "choose an input device");
    EXPECT_FALSE(app->levels);
    EXPECT_FALSE(app->live);
}

TEST_F(RecordTab, AMarkNotesTheClock) {
    auto app = start();
    app->press_record();
    ASSERT_TRUE(frames_until(*app, [&] { return app->take_elapsed_ms >= 200; }));
    const std::uint64_t at = app->take_elapsed_ms;
    app->press_mark();
    EXPECT_EQ(app->marks, std::vector<std::uint64_t>{at});
    // The clock the mark read, however long a busy machine took to get here.
    EXPECT_EQ(app->status, "Marked at " + vantorell_base::format_clock(at));
    app->press_stop();
    ASSERT_TRUE(frames_until(*app, [&] { return !app->live; }));
    EXPECT_EQ(app->tab, 1);  // a take with marks opens on the Tracks tab
    EXPECT_EQ(app->tracklist_path, home_ / "out" / "set.wav");
    // The next take starts without them.
    app->press_record();
    EXPECT_TRUE(app->marks.empty());
}

TEST_F(RecordTab, StopStaysUsableWhileAJobRunsAndTheFollowUpWaitsForItsEnd) {
    auto app = start();
    app->prefs.level_and_match = true;
    auto [sender, receiver] = vantorell_base::Channel<JobUpdate>::make();
    app->press_record();
    ASSERT_TRUE(app->live);
    app->job.emplace(std::move(receiver));
    app->job_label = "Indexing the library";
    ASSERT_TRUE(frames_until(*app, [&] { return app->take_elapsed_ms >= 200; }));
    const auto* button = widget("record-stop");
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->label, "Stop");
    EXPECT_TRUE(button->enabled);
    app->press_stop();
    imgui_.frame(*app, host_);
    ASSERT_NE(widget("record-stop"), nullptr);
    ASSERT_TRUE(frames_until(*app, [&] { return !app->live; }));
    // The running job keeps its slot and its label; the take's job waits.
    EXPECT_EQ(app->job_label, "Indexing the library");
    ASSERT_TRUE(app->follow_up);
    EXPECT_EQ(widget("record-stop")->label, "Record");
    EXPECT_FALSE(widget("record-stop")->enabled);  // Record waits for the job

    ASSERT_TRUE(sender.send(jobs::Failed{"the index job ended"}));
    ASSERT_TRUE(frames_until(*app, [&] { return app->job_label == "Leveling the take"; }));
    EXPECT_FALSE(app->follow_up);
    EXPECT_EQ(app->status, "the index job ended");
    // Let the take's job finish before the folder goes.
    ASSERT_TRUE(frames_until(*app, [&] { return !app->job; }));
}

// The window draws only when input comes or something asks for a frame: the frame that takes a
// job's last message must ask for the next one when a take's job waits for that end, or the
// levelling would start only at the user's next move.
TEST_F(RecordTab, TheFrameThatEndsAJobAsksForTheNextOneWhenATakesJobWaits) {
    auto app = start();
    auto [sender, receiver] = vantorell_base::Channel<JobUpdate>::make();
    app->job.emplace(std::move(receiver));
    app->job_label = "Uploading to Mixcloud";
    app->follow_up = VantorellApp::FollowUp{home_ / "gone.wav", false, true};
    app->tab = 1;
    imgui_.frame(*app, host_);
    ASSERT_TRUE(app->follow_up);
    // The scripted host has no output: the player says so once, on the Tracks tab. Taken before
    // the upload ends, so that a slow start of the player never overwrites the upload's line.
    ASSERT_TRUE(frames_until(*app, [&] { return app->status.has_value(); }));
    EXPECT_EQ(app->status, "this computer has no output for playback");

    ASSERT_TRUE(sender.send(jobs::Uploaded{"https://www.mixcloud.com/dj/set/"}));
    std::optional<milliseconds> asked;
    ASSERT_TRUE(frames_until(*app, [&] {
        if (app->job) return false;
        asked = host_.repaints.back();
        return true;
    }));
    EXPECT_EQ(app->status, "Uploaded. https://www.mixcloud.com/dj/set/ is on the clipboard.");
    ASSERT_TRUE(asked) << "the frame that ended the upload asked for no other";
    EXPECT_LE(*asked, milliseconds(100));
    imgui_.frame(*app, host_);
    EXPECT_FALSE(app->follow_up);
    // The take's job started in that frame (its thread may already have moved its label on, or
    // ended): it is the one that tells of the missing take.
    ASSERT_TRUE(frames_until(*app, [&] { return !app->job; }));
    EXPECT_TRUE(app->status && app->status->find("gone.wav") != std::string::npos) << app->status.value_or("");
}

TEST_F(RecordTab, AWriteFailureEndsTheTakeAtOnce) {
    auto app = start();
    fs::create_directories(home_ / "out");
    fs::create_symlink("/dev/full", home_ / "out" / "full.wav");
    app->save_to = (home_ / "out" / "full.wav").string();
    app->press_record();
    ASSERT_TRUE(app->live) << app->status.value_or("");
    // No Stop: the take ends by itself.
    ASSERT_TRUE(frames_until(*app, [&] { return !app->live; }));
    ASSERT_TRUE(app->status);
    EXPECT_NE(app->status->find("No space left on device"), std::string::npos) << *app->status;
    EXPECT_FALSE(app->take);
}

// A stream error the device reports during a take reaches the status line; the take goes on and
// finishes as any other, and the line stays after Stop.
TEST_F(RecordTab, ADeviceWarningDuringATakeShowsInTheStatusLine) {
    devices_.script = {FakeStep::block(std::vector<float>(960, 0.5f), milliseconds(10)),
                       FakeStep::stream_error("input overflow"),
                       FakeStep::block(std::vector<float>(960, 0.5f), milliseconds(10))};
    devices_.repeat_last = true;
    auto app = start();
    ASSERT_NO_FATAL_FAILURE(record_until_status(*app));
    EXPECT_EQ(*app->status, "input warning: input overflow");
    ASSERT_TRUE(frames_until(*app, [&] { return app->take_elapsed_ms >= 300; }));
    EXPECT_TRUE(app->live);
    app->press_stop();
    ASSERT_TRUE(frames_until(*app, [&] { return !app->live; }));
    EXPECT_EQ(app->take, home_ / "out" / "set.wav");
    EXPECT_EQ(app->status, "input warning: input overflow");
}

// The take's device sends nothing for a while, its stream still running: the clock waits where
// the file is, the status line says so, a Mark in the gap lands where the file goes on, and the
// status line says when the device sends again. The take goes on and ends as any other.
TEST_F(RecordTab, ATakeWhoseDeviceSendsNothingWaitsForItAndSaysSo) {
    devices_.script = {FakeStep::block(std::vector<float>(96000, 0.5f), milliseconds(10)), // one second at once
                       FakeStep::block(std::vector<float>(960, 0.5f), vantorell_capture::SILENT_DEVICE_AFTER + milliseconds(700)),
                       FakeStep::block(std::vector<float>(960, 0.5f), milliseconds(10))};
    devices_.repeat_last = true;
    auto app = start();
    ASSERT_NO_FATAL_FAILURE(record_until_status(*app));
    EXPECT_EQ(*app->status, "input warning: Test Mixer has sent nothing since 00:00:01; the take waits for it");
    EXPECT_EQ(app->take_elapsed_ms, 1010u);
    app->press_mark();
    EXPECT_EQ(app->marks, std::vector<std::uint64_t>{1010});
    ASSERT_TRUE(frames_until(*app, [&] { return app->status->starts_with("input warning: Test Mixer sends again after "); }));
    EXPECT_TRUE(app->status->ends_with(" s; the take goes on from 00:00:01")) << *app->status;
    EXPECT_TRUE(app->live);
    app->press_stop();
    ASSERT_TRUE(frames_until(*app, [&] { return !app->live; }));
    EXPECT_EQ(app->take, home_ / "out" / "set.wav");
    EXPECT_GT(app->take_length_ms, 1010u);
    EXPECT_LE(app->take_elapsed_ms, app->take_length_ms);
}

// The take's device goes away: the take ends as a stopped take, whole up to there, and the
// status line and the summary say where it stopped. The Peak readout held the take's peak.
TEST_F(RecordTab, ATakeWhoseDeviceGoesAwayEndsAndSaysWhere) {
    devices_.script = {FakeStep::block(std::vector<float>(960, 0.5f), milliseconds(10))};
    for (int i = 0; i < 30; ++i) devices_.script.push_back(FakeStep::block(std::vector<float>(960, 0.25f), milliseconds(10)));
    devices_.script.push_back(FakeStep::lose(vantorell_capture::device::Loss::Gone));
    devices_.repeat_last = false;
    auto app = start();
    app->prefs.level_and_match = true;
    app->press_record();
    ASSERT_TRUE(app->live) << app->status.value_or("");
    float peak_seen = -120.0f;
    // No Stop: the take ends by itself.
    ASSERT_TRUE(frames_until(*app, [&] {
        if (app->live && app->take_elapsed_ms > 0) peak_seen = app->take_peak_db;
        return !app->live;
    }));
    EXPECT_NEAR(peak_seen, -6.02f, 0.01f); // the loudest block, long after it passed
    ASSERT_TRUE(app->take);
    // 31 blocks of 480 frames.
    EXPECT_EQ(app->take_length_ms, 31u * 480u * 1000u / 48000u);
    EXPECT_EQ(app->status, "Test Mixer went away at 00:00:00; the take stops there");
    EXPECT_TRUE(app->take_summary.ends_with("  \u00b7  Test Mixer went away at 00:00:00; the take stops there"))
        << app->take_summary;
    // Cut short, it is not levelled: the status line keeps saying why it stopped.
    EXPECT_FALSE(app->job);
}

// The meters' device goes away: the meters close and the status line says so once; the cue's
// input goes away: the cue closes, switches off and says so.
TEST_F(RecordTab, MetersAndCueCloseWhenTheirDeviceGoesAway) {
    devices_.script = {FakeStep::block(std::vector<float>(960, 0.5f), milliseconds(10)),
                       FakeStep::lose(vantorell_capture::device::Loss::Gone)};
    devices_.repeat_last = false;
    // The cue's output is there from the start: the host is not changed under the player's thread.
    devices_.devices_list.push_back(FakeDevice::output_only("phones", "Headphones", {{44100, 48000, 2, SampleFormat::F32, 0, 0}}));
    devices_.default_output_uid = "phones";
    auto app = start();
    ASSERT_TRUE(frames_until(*app, [&] { return app->status.has_value(); }));
    EXPECT_EQ(*app->status, "Test Mixer went away; the meters stop");
    EXPECT_FALSE(app->levels);
    app->status.reset();
    // Reopened on the chosen device at most once a second, it goes away again: said again.
    ASSERT_TRUE(frames_until(*app, [&] { return app->status.has_value(); }));

    devices_.script = {FakeStep::block(std::vector<float>(960, 0.5f), milliseconds(10)),
                       FakeStep::lose(vantorell_capture::device::Loss::Moved)};
    app->status.reset();
    app->press_cue();
    ASSERT_TRUE(frames_until(*app, [&] { return app->status.has_value(); }));
    EXPECT_EQ(*app->status, "the sound server moved the cue off Test Mixer; the cue stops");
    EXPECT_FALSE(app->cue);
    EXPECT_FALSE(app->cue_on);
}

// What the metering input and the headphone cue's output report while no take runs reaches the
// status line too, each worded for where it came from.
TEST_F(RecordTab, DeviceWarningsOfTheMetersAndTheCueShowInTheStatusLine) {
    devices_.script = {FakeStep::block(std::vector<float>(960, 0.5f), milliseconds(10)),
                       FakeStep::stream_error("input overflow"),
                       FakeStep::block(std::vector<float>(960, 0.5f), milliseconds(10))};
    // The cue's output is there from the start: the host is not changed under the player's thread.
    devices_.devices_list.push_back(FakeDevice::output_only("phones", "Headphones", {{44100, 48000, 2, SampleFormat::F32, 0, 0}}));
    devices_.default_output_uid = "phones";
    devices_.output_errors = {"underrun"};
    auto app = start();
    ASSERT_TRUE(frames_until(*app, [&] { return app->status.has_value(); }));
    EXPECT_TRUE(app->levels);
    EXPECT_EQ(*app->status, "input warning: input overflow");

    tone(0.5f);
    app->status.reset();
    app->press_cue();
    ASSERT_TRUE(frames_until(*app, [&] { return app->status.has_value(); }));
    EXPECT_TRUE(app->cue);
    EXPECT_EQ(*app->status, "cue output: underrun");
}

TEST_F(RecordTab, CueIsRefusedForAMicrophone) {
    devices_.devices_list = {mixer("USB Mic Input")};
    auto app = start();
    app->press_cue();
    EXPECT_FALSE(app->cue_on);
    EXPECT_EQ(app->status, MICROPHONE_CUE_REFUSAL);
}

TEST_F(RecordTab, TheMetersShowTheChosenPairAndFall) {
    devices_.devices_list = {mixer("Six Bus", 6)};
    // Pair 2 (channels 3 and 4) carries the signal.
    std::vector<float> block(480 * 6, 0.0f);
    for (std::size_t frame = 0; frame < 480; ++frame) block[frame * 6 + 2] = block[frame * 6 + 3] = 0.5f;
    devices_.script = {FakeStep::block(block, milliseconds(10))};
    auto app = start();
    ASSERT_TRUE(frames_until(*app, [&] { return app->pair_level(2) > -7.0f; }));
    EXPECT_LT(app->pair_level(1), -100.0f);
    EXPECT_LT(app->pair_level(3), -100.0f);
    EXPECT_FLOAT_EQ(app->pair_level(17), -120.0f);
    app->prefs.pair = 2;
    ASSERT_TRUE(frames_until(*app, [&] { return app->pair_db[0] > -7.0f; }));
    // Silence: the held level falls 0.4 dB a frame.
    devices_.script = {FakeStep::block(std::vector<float>(480 * 6, 0.0f), milliseconds(10))};
    app->levels.reset();
    app->levels_device.clear();
    const float before = app->pair_db[0];
    imgui_.frame(*app, host_);
    imgui_.frame(*app, host_);
    EXPECT_LT(app->pair_db[0], before);
    EXPECT_GT(app->pair_db[0], before - 1.0f);
}

TEST_F(RecordTab, AFailedMeterOpenIsTriedAgainAtMostOnceASecond) {
    devices_.devices_list[0].build_fails = true;
    auto app = start();
    imgui_.frame(*app, host_);
    ASSERT_TRUE(app->levels_error);
    EXPECT_FALSE(app->levels);
    const auto first = app->levels_retry_at;
    ASSERT_TRUE(first);
    imgui_.frame(*app, host_);
    EXPECT_EQ(app->levels_retry_at, first);  // not tried again within the second
}

} // namespace
} // namespace vantorell_ui
