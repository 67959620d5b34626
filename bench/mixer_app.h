// What the Record tab benchmarks share: the program drawn headless with a scripted mixer (a
// stereo 1 kHz tone at half scale, delivered in 10 ms blocks at its real pace), ready to record
// into a temporary folder without levelling or looking anything up; a take still running at the
// end is stopped and waited for.
#pragma once

#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "capture/device_fake.h"
#include "ui/app.h"
#include "ui/testing/frame_testing.h"

namespace window_figures {

struct MixerApp : vantorell_ui::frame_testing::HeadlessApp {
    // Starts the program with the mixer as its only input and lets the layout settle.
    void start_with_mixer() {
        std::vector<float> block(960);
        for (std::size_t i = 0; i < 480; ++i) {
            block[2 * i] = block[2 * i + 1] = 0.5f * static_cast<float>(std::sin(2.0 * M_PI * 1000.0 * i / 48000.0));
        }
        vantorell_ui::frame_testing::script_mixer(devices, std::move(block));
        start();
        app->prefs.output_dir = home.path() / "out";
        app->prefs.sample_rate = 48000;
        app->save_to = (home.path() / "out" / "set.wav").string();
        app->prefs.level_and_match = false;
        app->prefs.online = false;
        app->tab = 0;
        for (int i = 0; i < 5; ++i) frame();  // the layout settles
    }
    ~MixerApp() {
        if (app && app->live) app->press_stop();
        while (app && app->live) {
            frame();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
};

}  // namespace window_figures
