// An application with a tracklist for tests of the Tracks tab's operations, without a window.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "capture/device_fake.h"
#include "fingerprint/tracklist.h"
#include "testing/testing.h"
#include "ui/app.h"
#include "ui/lists/lists_testing.h"
#include "ui/testing/frame_testing.h"

namespace vantorell_ui::tracklist_testing {

using vantorell_fingerprint::Segment;
using vantorell_fingerprint::Tracklist;
using lists::testing::list_of;
using lists::testing::segment;
using lists::testing::times;

// An application started in a private home with no devices, release check or library thread.
class AppFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // Speakers for the player, which starts with the application and would otherwise report
        // that there is no output, at a moment of its own, in the status line.
        vantorell_capture::device::FakeDevice out;
        out.uid = "speakers";
        out.name = "Speakers";
        out.input = false;
        out.output = true;
        out.output_configs = {{48000, 48000, 2, vantorell_capture::device::SampleFormat::F32, 0, 0}};
        devices_.devices_list.push_back(out);
        devices_.default_output_uid = "speakers";
        Services services;
        services.devices = &devices_;
        services.keychain = &keychain_;
        services.library_totals_thread = false;
        services.release_check = false;
        app_ = VantorellApp::create(services);
    }
    // The take's file beside which the sidecar files are written (not created).
    std::filesystem::path take() const { return home_.path() / "set.wav"; }
    std::filesystem::path sidecar(const std::string& ext) const { return home_.path() / ("set." + ext); }
    // jq's answer about the JSON sidecar file.
    std::string jq(const std::string& filter) const {
        return vantorell_testing::run({"jq", "-c", filter, sidecar("json").string()}).out;
    }

    vantorell_testing::TempDir home_;
    frame_testing::EnvOverride env_home_{"HOME", home_.path().c_str()};
    frame_testing::EnvOverride env_library_{"VANTORELL_LIBRARY", (home_.path() / "library.vantorell").c_str()};
    vantorell_capture::device::FakeHost devices_;
    frame_testing::MemoryKeychain keychain_;
    std::unique_ptr<VantorellApp> app_;
};

} // namespace vantorell_ui::tracklist_testing
