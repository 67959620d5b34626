// The release check and the update as the window meets them: the notice, its button, and the
// update's events, in frames run without a window against a local manifest server.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "capture/device_fake.h"
#include "online/server_testing.h"
#include "testing/testing.h"
#include "ui/app.h"
#include "ui/testing/frame_testing.h"
#include "ui/probe.h"
#include "ui/take.h"

namespace vantorell_ui {
namespace {

using frame_testing::Headless;
using frame_testing::MemoryKeychain;
using frame_testing::RecordingHost;
using frame_testing::EnvOverride;
using nlohmann::json;
using std::chrono::milliseconds;
using vantorell_online::testing::ReplyServer;

const probe::Widget* widget(const std::string& label) {
    for (const auto& w : probe::widgets()) {
        if (w.label == label) return &w;
    }
    return nullptr;
}

json manifest(const std::string& version, const std::string& page = "https://vantorell.example/releases/0.2.7") {
    return {{"status", 200},
            {"body", json{{"version", version}, {"notes", "Faster meters."}, {"page", page}}.dump()}};
}

class Release : public ::testing::Test {
protected:
    // Starts the program against `url` and runs frames until the check has answered.
    std::unique_ptr<VantorellApp> start_against(const std::string& url) {
        EnvOverride address("DUNRIF_UPDATE_URL", url.c_str());
        Services services;
        services.devices = &devices_;
        services.keychain = &keychain_;
        services.library_totals_thread = false;
        services.keychain_thread = false;
        auto app = VantorellApp::create(services);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (app->update_check && std::chrono::steady_clock::now() < deadline) {
            const auto within = imgui_.frame(*app, host_);
            if (app->update_check) {
                EXPECT_TRUE(within && *within <= milliseconds(500));
            }
            std::this_thread::sleep_for(milliseconds(5));
        }
        EXPECT_FALSE(app->update_check);
        imgui_.frame(*app, host_);
        return app;
    }

    vantorell_testing::TempDir home_;
    EnvOverride env_home_{"HOME", home_.path().c_str()};
    EnvOverride env_library_{"VANTORELL_LIBRARY", std::nullopt};
    vantorell_capture::device::FakeHost devices_;
    MemoryKeychain keychain_;
    Headless imgui_;
    RecordingHost host_;
};

TEST_F(Release, ANewerReleaseShowsTheNoticeAndOpensItsPage) {
    ReplyServer server(json::array({manifest("v0.3.0")}));
    auto app = start_against(server.url() + "vantorell/manifest.json");
    ASSERT_TRUE(app->release);
    EXPECT_NE(widget("Vantorell v0.3.0 is out. Faster meters."), nullptr);
    EXPECT_EQ(widget("Version 0.2.6"), nullptr);
    const auto* open = widget("Open");
    ASSERT_NE(open, nullptr);
    EXPECT_TRUE(open->enabled);
    EXPECT_EQ(server.request(1)["path"], "/vantorell/manifest.json");

    app->press_release_button();
    imgui_.frame(*app, host_);
    EXPECT_EQ(host_.urls, std::vector<std::string>{"https://vantorell.example/releases/0.2.7"});
    EXPECT_FALSE(app->status);
    EXPECT_EQ(imgui_.frame(*app, host_), std::nullopt);  // nothing more is awaited
}

TEST_F(Release, APageThatIsNotAWebAddressIsNotOpened) {
    ReplyServer server(json::array({manifest("0.2.7", "file:///etc/passwd")}));
    auto app = start_against(server.url());
    ASSERT_NE(widget("Open"), nullptr);
    app->press_release_button();
    imgui_.frame(*app, host_);
    EXPECT_TRUE(host_.urls.empty());
}

TEST_F(Release, NoNoticeWithoutANewerReadableRelease) {
    ReplyServer server(json::array({manifest("0.2.6"), manifest("0.3"), {{"status", 500}, {"body", "down"}}}));
    for (int i = 0; i < 3; ++i) {
        auto app = start_against(server.url());
        EXPECT_FALSE(app->release);
        EXPECT_NE(widget("Version 0.2.6"), nullptr);
    }
    auto empty = start_against("");
    EXPECT_FALSE(empty->release);
}

class Upgrade : public Release {
protected:
    std::unique_ptr<VantorellApp> with_download() {
        auto app = start_against("");
        app->release = vantorell_update::Release{"0.2.7", "Faster meters.", "https://p/",
                                                 "https://127.0.0.1:9/vantorell/releases/vantorell.deb"};
        return app;
    }

    // A scripted mixer playing a steady tone; call before the program starts.
    void script_mixer() { frame_testing::script_mixer(devices_, std::vector<float>(960, 0.25f)); }

    // Starts a take into home/out/set.wav with nothing to follow it, and waits until it has sound.
    void start_take(VantorellApp& app) {
        app.prefs.output_dir = home_.path() / "out";
        app.save_to = (home_.path() / "out" / "set.wav").string();
        app.prefs.level_and_match = false;
        app.prefs.online = false;
        app.press_record();
        ASSERT_TRUE(app.live) << app.status.value_or("");
        ASSERT_TRUE(frames_until(app, [&] { return app.take_elapsed_ms >= 200; }));
    }

    // Frames until `done` holds (a minute at most).
    bool frames_until(VantorellApp& app, const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            imgui_.frame(app, host_);
            std::this_thread::sleep_for(milliseconds(5));
        }
        return true;
    }
};

// During a take the button only says why it does nothing: no download, no stage, the take goes on.
TEST_F(Upgrade, DuringATakeTheButtonOnlyChangesTheStatus) {
    script_mixer();
    auto app = with_download();
    ASSERT_NO_FATAL_FAILURE(start_take(*app));
    imgui_.frame(*app, host_);
    ASSERT_NE(widget("Update available"), nullptr);

    app->press_release_button();
    EXPECT_EQ(app->status, "Stop the recording before updating.");
    EXPECT_EQ(app->upgrade_stage, 0);
    EXPECT_FALSE(app->upgrade);
    EXPECT_FALSE(app->record_refusal());
    imgui_.frame(*app, host_);
    const auto* button = widget("Update available");
    ASSERT_NE(button, nullptr);
    EXPECT_TRUE(button->enabled);
    // The take records on.
    const std::uint64_t at_press = app->take_elapsed_ms;
    EXPECT_TRUE(frames_until(*app, [&] { return app->take_elapsed_ms >= at_press + 200; }));
    ASSERT_TRUE(app->live);

    app->press_stop();
    ASSERT_TRUE(frames_until(*app, [&] { return !app->live; }));
    EXPECT_EQ(app->take, home_.path() / "out" / "set.wav");
    // Once it has stopped, the same button starts the update.
    app->press_release_button();
    EXPECT_EQ(app->upgrade_stage, 1);
    EXPECT_EQ(app->status, "Downloading the update.");
    EXPECT_TRUE(frames_until(*app, [&] { return !app->upgrade; }));
    EXPECT_FALSE(host_.closed);
}

// The installed update reopens the program, but a take still recording keeps the window open until
// it is stopped and its file finished; then the window closes.
TEST_F(Upgrade, DoneWaitsForTheRunningTakeBeforeClosing) {
    script_mixer();
    auto app = with_download();
    auto [sender, receiver] = vantorell_base::Channel<UpgradeEvent>::make();
    ASSERT_NO_FATAL_FAILURE(start_take(*app));
    // The take started before the update (the Record button is refused once it runs).
    app->upgrade.emplace(std::move(receiver));
    app->upgrade_stage = 2;

    ASSERT_TRUE(sender.send(UpgradeEvent{UpgradeEvent::Done{}}));
    imgui_.frame(*app, host_);
    EXPECT_EQ(app->status, "Opening the new Vantorell.");
    EXPECT_EQ(app->upgrade_stage, 0);
    const std::uint64_t at_done = app->take_elapsed_ms;
    EXPECT_TRUE(frames_until(*app, [&] { return app->take_elapsed_ms >= at_done + 300; }));
    EXPECT_FALSE(host_.closed);
    ASSERT_TRUE(app->live);

    app->press_stop();
    ASSERT_TRUE(frames_until(*app, [&] { return host_.closed; }));
    EXPECT_FALSE(app->live);
    // The take was finished, not cut off: its file holds the whole take.
    const auto file = home_.path() / "out" / "set.wav";
    EXPECT_EQ(app->take, file);
    const auto samples = std::stoull(vantorell_testing::run({"soxi", "-s", file.string()}).out);
    EXPECT_GT(app->take_length_ms, at_done);
    EXPECT_EQ(take::length_ms(samples, 48000), app->take_length_ms);
}

TEST_F(Upgrade, TheButtonStartsTheUpdateAndItsFailureIsTheStatus) {
    auto app = with_download();
    imgui_.frame(*app, host_);
    ASSERT_NE(widget("Update available"), nullptr);
    EXPECT_FALSE(app->record_refusal());
    app->press_release_button();
    EXPECT_EQ(app->upgrade_stage, 1);
    EXPECT_EQ(app->status, "Downloading the update.");
    EXPECT_EQ(app->record_refusal(), "Wait until the update has finished.");
    imgui_.frame(*app, host_);
    // Not the release host: the upgrade thread refuses it without going online.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (app->upgrade && std::chrono::steady_clock::now() < deadline) {
        if (app->upgrade_stage == 1) {
            const auto* busy = widget("Downloading…");
            ASSERT_NE(busy, nullptr);
            EXPECT_FALSE(busy->enabled);
        }
        imgui_.frame(*app, host_);
    }
    EXPECT_EQ(app->upgrade_stage, 0);
    EXPECT_EQ(app->status, "the update is not on " + std::string(vantorell_update::release_host()));
    imgui_.frame(*app, host_);
    EXPECT_NE(widget("Update available"), nullptr);
    EXPECT_FALSE(host_.closed);
}

// The install must not find the program playing: the button pauses the player and stops the cue.
TEST_F(Upgrade, TheUpdatePausesPlaybackAndStopsTheCue) {
    using vantorell_capture::device::FakeDevice;
    using vantorell_capture::device::SampleFormat;
    script_mixer();
    devices_.devices_list.push_back(
        FakeDevice::output_only("speakers", "Speakers", {{44100, 48000, 2, SampleFormat::F32, 0, 0}}));
    devices_.default_output_uid = "speakers";
    const auto take = home_.path() / "set.wav";
    // Longer than any wait below, so the take never ends by itself.
    vantorell_testing::must("sox -q -n -r 8000 -c 1 " + vantorell_testing::quote(take.string()) + " synth 120 sine 440");

    auto app = with_download();
    const auto frames_until = [&](const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            imgui_.frame(*app, host_);
            std::this_thread::sleep_for(milliseconds(5));
        }
        return true;
    };
    // The cue first (switching it on pauses playback), then the take plays.
    app->press_cue();
    ASSERT_TRUE(frames_until([&] { return app->cue.has_value() || !app->cue_on; })) << app->status.value_or("");
    ASSERT_TRUE(app->cue) << app->status.value_or("");
    app->take = take;
    app->tab = 1;
    ASSERT_TRUE(frames_until([&] { return app->loaded == take; }));
    ASSERT_TRUE(app->player);
    app->player->send({play::Command::Play{true}});
    ASSERT_TRUE(frames_until([&] { return app->player->shared->playing.load(); }));
    ASSERT_TRUE(app->cue);

    app->press_release_button();
    EXPECT_EQ(app->upgrade_stage, 1);
    EXPECT_FALSE(app->cue_on);
    EXPECT_FALSE(app->cue);
    EXPECT_TRUE(frames_until([&] { return !app->player->shared->playing.load(); }));
    // The cue stays off on the frames that follow.
    imgui_.frame(*app, host_);
    EXPECT_FALSE(app->cue);
}

TEST_F(Upgrade, EventsMoveTheStagesAndDoneClosesTheWindow) {
    auto app = with_download();
    auto [sender, receiver] = vantorell_base::Channel<UpgradeEvent>::make();
    app->upgrade.emplace(std::move(receiver));
    app->upgrade_stage = 1;

    ASSERT_TRUE(sender.send(UpgradeEvent{UpgradeEvent::Installing{}}));
    EXPECT_EQ(imgui_.frame(*app, host_), milliseconds(500));
    EXPECT_EQ(app->upgrade_stage, 2);
    EXPECT_EQ(app->status, "The system is asking for permission to install the update.");
    imgui_.frame(*app, host_);
    ASSERT_NE(widget("Installing…"), nullptr);
    EXPECT_EQ(app->record_refusal(), "Wait until the update has finished.");

    ASSERT_TRUE(sender.send(UpgradeEvent{UpgradeEvent::Done{}}));
    imgui_.frame(*app, host_);
    EXPECT_EQ(app->upgrade_stage, 0);
    EXPECT_EQ(app->status, "Opening the new Vantorell.");
    EXPECT_FALSE(app->upgrade);
    EXPECT_FALSE(host_.closed);
    imgui_.frame(*app, host_);
    EXPECT_TRUE(host_.closed);
}

TEST_F(Upgrade, FailureAndSilenceEndTheUpdate) {
    auto app = with_download();
    {
        auto [sender, receiver] = vantorell_base::Channel<UpgradeEvent>::make();
        app->upgrade.emplace(std::move(receiver));
        app->upgrade_stage = 2;
        ASSERT_TRUE(sender.send(UpgradeEvent{UpgradeEvent::Failed{"The update was cancelled."}}));
        imgui_.frame(*app, host_);
        EXPECT_EQ(app->status, "The update was cancelled.");
        EXPECT_EQ(app->upgrade_stage, 0);
        EXPECT_FALSE(app->upgrade);
    }
    {
        auto [sender, receiver] = vantorell_base::Channel<UpgradeEvent>::make();
        app->upgrade.emplace(std::move(receiver));
        app->upgrade_stage = 1;
    }  // the thread ended without a final event
    imgui_.frame(*app, host_);
    EXPECT_EQ(app->status, "the update stopped");
    EXPECT_EQ(app->upgrade_stage, 0);
    EXPECT_FALSE(host_.closed);
}

// Run in a child process by the test below: the window closes while the release check is still
// setting up its TLS connection (the port accepts and never answers), and the program ends.
TEST_F(Release, DISABLED_ClosesDuringTheCheck) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
    ASSERT_EQ(::listen(listener, 16), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string url = "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/manifest.json";
    EnvOverride env_address("DUNRIF_UPDATE_URL", url.c_str());
    Services services = frame_testing::quiet_services(devices_, keychain_);
    services.release_check = true;
    auto app = VantorellApp::create(services);
    imgui_.frame(*app, host_);
    // A different moment of the check's set-up from one run to the next.
    std::this_thread::sleep_for(milliseconds(::getpid() % 30));
}

TEST_F(Release, ClosingDuringTheCheckEndsTheProgramCleanly) {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    for (int run = 0; run < 20; ++run) {
        SCOPED_TRACE(run);
        const auto child = vantorell_testing::run(
            {self, "--gtest_filter=Release.DISABLED_ClosesDuringTheCheck", "--gtest_also_run_disabled_tests"});
        ASSERT_EQ(child.exit_code, 0) << child.out << child.err;
        ASSERT_NE(child.out.find("[  PASSED  ] 1 test"), std::string::npos) << child.out;
    }
}

}  // namespace
}  // namespace vantorell_ui
