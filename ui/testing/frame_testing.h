// Running frames of the application without a window, for unit tests: an ImGui context with the
// theme's fonts baked and a host that records what frames ask of it and answers dialogs from a
// script. Tests that need the window itself use gui_testing.h.
#pragma once

#include <chrono>
#include <cstdlib>
#include <deque>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <imgui.h>

#include "capture/device_fake.h"
#include "testing/testing.h"
#include "ui/app.h"
#include "ui/host.h"
#include "ui/files/keychain.h"
#include "ui/files/keychain_fake.h"
#include "ui/theme.h"

namespace vantorell_ui::frame_testing {

// Makes a scripted stereo mixer (id "mixer", named "Test Mixer", 44.1 to 96 kHz in float) the only
// input and the default: `block` (10 ms of interleaved stereo at 48 kHz) again and again at its
// real pace. Call before the program starts.
inline void script_mixer(vantorell_capture::device::FakeHost& devices, std::vector<float> block) {
    using vantorell_capture::device::FakeStep;
    vantorell_capture::device::FakeDevice mixer;
    mixer.uid = "mixer";
    mixer.name = "Test Mixer";
    mixer.configs = {{44100, 96000, 2, vantorell_capture::device::SampleFormat::F32, 0, 0}};
    devices.devices_list = {mixer};
    devices.default_uid = "mixer";
    devices.script = {FakeStep::block(std::move(block), std::chrono::milliseconds(10))};
    devices.repeat_last = true;
}

class RecordingHost final : public UiHost {
public:
    std::vector<std::optional<std::chrono::milliseconds>> repaints;  // one entry per frame (see end_frame)
    bool closed = false;
    std::vector<std::string> clipboard;
    std::vector<std::string> urls;
    bool is_iconified = false;
    std::vector<DialogRequest> dialogs;
    // Answers for dialogs, in order: a path, or nothing for a cancelled dialog.
    std::deque<std::optional<std::filesystem::path>> answers;
    // Frames a dialog stays open before it is answered.
    int dialog_frames = 1;

    void repaint_within(std::chrono::milliseconds delay) override {
        if (!current_ || delay < *current_) current_ = delay;
    }
    void close() override { closed = true; }
    void set_clipboard(const std::string& text) override { clipboard.push_back(text); }
    // Set: the browser's opener or the dialog program "cannot be started", with this text.
    std::optional<std::string> refuse_open_url;
    // Set: the opener starts, then gives up with this sentence.
    std::optional<std::string> browser_gives_up;
    std::optional<std::string> refuse_dialog;

    std::expected<BrowserOutcome, std::string> open_url(const std::string& address) override {
        if (!address.starts_with("https://") && !address.starts_with("http://")) {
            return std::unexpected("Only web addresses are opened in the browser.");
        }
        if (refuse_open_url) return std::unexpected(*refuse_open_url);
        urls.push_back(address);
        auto [sender, outcome] = vantorell_base::Channel<std::string>::make();
        if (browser_gives_up) (void)sender.send(*browser_gives_up);
        return std::move(outcome);
    }
    bool iconified() const override { return is_iconified; }
    bool dialog_open() const override { return open_ > 0; }
    std::expected<void, std::string> start_dialog(const DialogRequest& request) override {
        if (open_ > 0) return std::unexpected("A file dialog is open already.");
        if (refuse_dialog) return std::unexpected(*refuse_dialog);
        dialogs.push_back(request);
        open_ = dialog_frames;
        return {};
    }
    std::optional<std::optional<std::filesystem::path>> poll_dialog() override {
        if (open_ == 0 || --open_ > 0) return std::nullopt;
        if (answers.empty()) return std::optional<std::filesystem::path>();
        auto answer = answers.front();
        answers.pop_front();
        return answer;
    }

    // The shortest repaint request of the frame just run.
    std::optional<std::chrono::milliseconds> end_frame() {
        auto requested = current_;
        repaints.push_back(current_);
        current_.reset();
        return requested;
    }

private:
    std::optional<std::chrono::milliseconds> current_;
    int open_ = 0;
};

using keychain::MemoryKeychain;

// The services of a window under test: the given devices and keychain, the library totals counted
// on the calling thread, no release check.
inline Services quiet_services(vantorell_capture::device::Host& devices, keychain::Keychain& keychain) {
    Services services;
    services.devices = &devices;
    services.keychain = &keychain;
    services.library_totals_thread = false;
    services.release_check = false;
    services.keychain_thread = false;
    return services;
}

// An ImGui context at the window's size with the theme installed; frames run on it.
class Headless {
public:
    Headless() {
        context_ = ImGui::CreateContext();
        theme::install(1.0f);
        ImGuiIO& io = ImGui::GetIO();
        io.DisplaySize = ImVec2(980, 820);
        // Keyboard navigation wants every key mapped; no key is ever pressed here.
        for (int key = 0; key < ImGuiKey_COUNT; ++key) io.KeyMap[key] = key;
        unsigned char* pixels = nullptr;
        int width = 0, height = 0;
        io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
    }
    ~Headless() { ImGui::DestroyContext(context_); }
    Headless(const Headless&) = delete;
    Headless& operator=(const Headless&) = delete;

    // One frame of `app`; returns the frame's repaint request.
    std::optional<std::chrono::milliseconds> frame(VantorellApp& app, RecordingHost& host) {
        ImGui::GetIO().DeltaTime = 1.0f / 60.0f;
        ImGui::NewFrame();
        app.update(host);
        ImGui::Render();
        return host.end_frame();
    }

private:
    ImGuiContext* context_ = nullptr;
};

using vantorell_testing::EnvOverride;

// The program without a window in a private home with a library of its own, over scripted
// devices and a keychain in memory. `start` creates it once the devices are scripted.
struct HeadlessApp {
    vantorell_testing::TempDir home;
    EnvOverride env_home{"HOME", home.path().c_str()};
    EnvOverride env_library{"VANTORELL_LIBRARY", (home.path() / "library.vantorell").c_str()};
    vantorell_capture::device::FakeHost devices;
    MemoryKeychain keychain;
    Headless imgui;
    RecordingHost host;
    std::unique_ptr<VantorellApp> app;

    void start() { app = VantorellApp::create(quiet_services(devices, keychain)); }
    std::optional<std::chrono::milliseconds> frame() { return imgui.frame(*app, host); }
};

} // namespace vantorell_ui::frame_testing
