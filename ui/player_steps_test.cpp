// The frame loop's player steps on a headless window: start-up creates the player, the Tracks tab
// shows its errors and loads the heard file once, tone changes are sent once each.
#include <chrono>
#include <cmath>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "capture/device_fake.h"
#include "ui/app.h"
#include "testing/testing.h"
#include "ui/testing/frame_testing.h"

namespace vantorell_ui {
namespace {

using namespace std::chrono_literals;
using namespace frame_testing;
namespace fs = std::filesystem;
using vantorell_capture::device::FakeDevice;
using vantorell_capture::device::FakeHost;
using vantorell_capture::device::SampleFormat;
using vantorell_testing::TempDir;

bool wait_for(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return done();
}

class PlayerSteps : public ::testing::Test {
protected:
    std::unique_ptr<VantorellApp> start() {
        return VantorellApp::create(quiet_services(devices_, keychain_));
    }
    void with_speakers() {
        FakeDevice out;
        out.uid = "speakers";
        out.name = "Speakers";
        out.input = false;
        out.output = true;
        out.output_configs = {{44100, 44100, 2, SampleFormat::F32, 0, 0}, {48000, 48000, 2, SampleFormat::F32, 0, 0}};
        devices_.devices_list.push_back(out);
        devices_.default_output_uid = "speakers";
    }
    fs::path make(const std::string& name, const std::string& format) {
        const fs::path path = home_.path() / name;
        vantorell_testing::must(fmt::format("sox -q -n {} {} synth 2 sine 440 gain -6", format, path.string()));
        return path;
    }

    TempDir home_;
    EnvOverride env_home_{"HOME", home_.path().c_str()};
    EnvOverride env_library_{"VANTORELL_LIBRARY", std::nullopt};
    FakeHost devices_;
    MemoryKeychain keychain_;
    Headless imgui_;
    RecordingHost host_;
};

// Without an output the player says so; the Tracks tab shows it, the Record tab does not.
TEST_F(PlayerSteps, ThePlayerErrorShowsOnTheTracksTab) {
    auto app = start();
    ASSERT_TRUE(app->player);
    std::this_thread::sleep_for(200ms);
    imgui_.frame(*app, host_);
    EXPECT_FALSE(app->status);
    app->tab = 1;
    ASSERT_TRUE(wait_for([&] {
        imgui_.frame(*app, host_);
        return app->status.has_value();
    }));
    EXPECT_EQ(*app->status, "this computer has no output for playback");
}

TEST_F(PlayerSteps, TheHeardFileIsLoadedOnceAndFollowsTheLevelledChoice) {
    with_speakers();
    const fs::path take = make("set.wav", "-r 44100 -c 2");
    auto app = start();
    app->take = take;
    app->tab = 1;
    imgui_.frame(*app, host_);
    ASSERT_EQ(app->loaded, take);
    ASSERT_TRUE(wait_for([&] { return app->player->shared->rate.load() == 44100; }));

    // A levelled copy appears (any of the formats): with the levelled version wanted, it is heard.
    app->prefs.leveled_format = "flac";
    const fs::path leveled = make("set.leveled.aiff", "-r 48000 -c 2");
    imgui_.frame(*app, host_);
    EXPECT_EQ(app->loaded, leveled);
    ASSERT_TRUE(wait_for([&] { return app->player->shared->rate.load() == 48000; }));
    app->hear_leveled = false;
    imgui_.frame(*app, host_);
    EXPECT_EQ(app->loaded, take);
    // Playing shows: the window asks for frames at the display's pace.
    app->player->send({play::Command::Play{true}});
    ASSERT_TRUE(wait_for([&] { return app->player->shared->playing.load(); }));
    EXPECT_TRUE(app->moving_on_screen());
    imgui_.frame(*app, host_);
    ASSERT_FALSE(host_.repaints.empty());
    ASSERT_TRUE(host_.repaints.back().has_value());
    EXPECT_LE(*host_.repaints.back(), 16ms);
    EXPECT_FALSE(app->status);
}

// The raw take and its levelled copy are one mix: switching keeps the time; another take is heard
// from its start.
TEST_F(PlayerSteps, AnotherVersionOfTheTakeKeepsTheTimeAndAnotherTakeStartsAtTheTop) {
    with_speakers();
    const fs::path take = make("set.wav", "-r 44100 -c 2");
    const fs::path leveled = make("set.leveled.wav", "-r 48000 -c 2");
    const fs::path other = make("other.wav", "-r 44100 -c 2");
    auto app = start();
    app->take = take;
    app->hear_leveled = false;
    app->tab = 1;
    imgui_.frame(*app, host_);
    ASSERT_TRUE(wait_for([&] { return app->player->shared->rate.load() == 44100; }));
    app->player->send({play::Command::Seek{1200}});
    ASSERT_TRUE(wait_for([&] { return app->player->shared->position_ms.load() == 1200; }));

    app->hear_leveled = true;
    imgui_.frame(*app, host_);
    EXPECT_EQ(app->loaded, leveled);
    ASSERT_TRUE(wait_for([&] { return app->player->shared->rate.load() == 48000; }));
    EXPECT_EQ(app->player->shared->position_ms.load(), 1200u);

    app->take = other;
    imgui_.frame(*app, host_);
    EXPECT_EQ(app->loaded, other);
    ASSERT_TRUE(wait_for([&] { return app->player->shared->rate.load() == 44100; }));
    EXPECT_EQ(app->player->shared->position_ms.load(), 0u);
}

TEST_F(PlayerSteps, HeardPathTable) {
    const fs::path take = home_.path() / "set.wav";
    struct Case {
        std::vector<std::string> files;  // made in the folder (a name ending in "/" is a folder)
        bool hear_leveled;
        std::string leveled_format;
        std::optional<std::string> heard;
    };
    const Case cases[] = {
        {{"set.wav", "set.leveled.wav"}, true, "flac", "set.leveled.wav"},
        {{"set.wav", "set.leveled.wav", "set.leveled.flac"}, true, "flac", "set.leveled.flac"},
        {{"set.wav", "set.leveled.mp3"}, true, "nonsense", "set.leveled.mp3"},
        {{"set.wav", "set.leveled.wav"}, false, "wav", "set.wav"},
        {{"set.wav", "set.leveled.wav/"}, true, "wav", "set.wav"},
        {{"set.leveled.wav"}, false, "wav", std::nullopt},
        {{}, true, "wav", std::nullopt},
    };
    auto app = start();
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{}", fmt::join(c.files, " ")));
        for (const auto& entry : fs::directory_iterator(home_.path())) {
            if (entry.path().filename().string().starts_with("set")) fs::remove_all(entry.path());
        }
        for (const std::string& name : c.files) {
            if (name.ends_with("/")) {
                fs::create_directory(home_.path() / name.substr(0, name.size() - 1));
            } else {
                vantorell_testing::write_file(home_.path() / name, "x");
            }
        }
        app->take = take;
        app->hear_leveled = c.hear_leveled;
        app->prefs.leveled_format = c.leveled_format;
        const auto heard = app->heard_path();
        if (c.heard) {
            EXPECT_EQ(heard, home_.path() / *c.heard);
        } else {
            EXPECT_FALSE(heard);
        }
    }
    app->take.reset();
    EXPECT_FALSE(app->heard_path());
}

TEST_F(PlayerSteps, EachToneChangeIsSentOnce) {
    with_speakers();
    const fs::path take = make("set.wav", "-r 48000 -c 2");
    auto app = start();
    app->take = take;
    app->tab = 1;
    imgui_.frame(*app, host_);
    EXPECT_EQ(app->sent_tone, app->tone);
    app->tone = {3.0f, 0.0f, -2.0f};
    imgui_.frame(*app, host_);
    EXPECT_EQ(app->sent_tone, app->tone);
    imgui_.frame(*app, host_);
    EXPECT_EQ(app->sent_tone, app->tone);
    app->tone[1] = NAN;
    imgui_.frame(*app, host_);
    EXPECT_TRUE(std::isnan(app->sent_tone[1]));
}

// The heard file's waveform: scanned in the background while the Tracks tab shows, the wait keeps
// a slow repaint going, its length becomes the take's when that was unknown, and going back to a
// file heard just before answers in the same frame.
TEST_F(PlayerSteps, TheHeardFileIsScannedAndTheLastTwoAnswerAtOnce) {
    with_speakers();
    const fs::path take = make("set.wav", "-r 44100 -c 2");
    const fs::path leveled = make("set.leveled.wav", "-r 48000 -c 2");
    auto app = start();
    app->take = take;
    app->hear_leveled = false;
    imgui_.frame(*app, host_);
    EXPECT_FALSE(app->wave_scan) << "no scan off the Tracks tab";
    app->tab = 1;
    imgui_.frame(*app, host_);
    ASSERT_TRUE(app->wave_scan || app->wave);
    if (app->wave_scan) {
        ASSERT_TRUE(host_.repaints.back().has_value());
        EXPECT_LE(*host_.repaints.back(), 500ms);
    }
    ASSERT_TRUE(wait_for([&] {
        imgui_.frame(*app, host_);
        return app->wave.has_value();
    }));
    EXPECT_FALSE(app->wave_scan);
    EXPECT_EQ(app->wave->duration_ms, 2000u);
    EXPECT_EQ(app->wave->peaks.size(), 40u);
    EXPECT_EQ(app->take_length_ms, 2000u);

    app->hear_leveled = true;
    imgui_.frame(*app, host_);
    EXPECT_EQ(app->loaded, leveled);
    ASSERT_TRUE(wait_for([&] {
        imgui_.frame(*app, host_);
        return app->wave.has_value();
    }));
    app->take_length_ms = 1234;
    // Both known now: each switch shows its wave in the frame that made it.
    for (bool hear_leveled : {false, true, false}) {
        app->hear_leveled = hear_leveled;
        imgui_.frame(*app, host_);
        ASSERT_TRUE(app->wave.has_value()) << hear_leveled;
        EXPECT_FALSE(app->wave_scan);
    }
    EXPECT_EQ(app->take_length_ms, 1234u) << "a known length stays";

    // A heard file that is no audio: its scan's error is the status line.
    vantorell_testing::write_file(home_.path() / "other.wav", std::string(3000, 'x'));
    app->take = home_.path() / "other.wav";
    ASSERT_TRUE(wait_for([&] {
        imgui_.frame(*app, host_);
        return !app->wave_scan.has_value();
    }));
    EXPECT_FALSE(app->wave);
    ASSERT_TRUE(app->status);
    EXPECT_NE(app->status->find("other.wav"), std::string::npos) << *app->status;
}

} // namespace
} // namespace vantorell_ui
