// The window thread's work for one frame of the Tracks tab, from NewFrame to Render (drawing the
// lists into ImGui's vertex buffers, not the GPU's rendering of them), with a tracklist of 100
// rows. Runs on a headless ImGui context at the window's size with the theme's fonts; the sidecar
// files go to a temporary folder.
//
//   Idle, Typing, Dragging    no take on disk (no waveform, nothing to play): idle, while a name
//                             is being typed, and while a boundary is dragged (every frame moves
//                             it and the release every 60th frame sorts and saves); frames back
//                             to back.
//   WaveIdle, WavePlaying,    the take is a generated two-hour WAV (8 kHz mono: the strip has its
//   WaveDragging              900 columns whatever the rate), scanned by the frame loop as the
//                             window scans it, and heard by the real player on a scripted output
//                             that takes samples at the device's pace: the waveform shown and
//                             nothing playing; playing (the position and its mark move); and
//                             while playing, a boundary dragged on the strip with the pointer
//                             (pressed, carried past the drag threshold and on for 57 frames,
//                             released: the release sorts and saves). Frames at 60 a second.
//
//   bench_tracks [--benchmark_filter=...]
//
// Each benchmark reports the median and the 99th percentile of its frames as counters (ms), in
// the window thread's own CPU time (cpu_*, what a loaded machine does not inflate) and in wall time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "testing/testing.h"
#include "ui/app.h"
#include "ui/testing/frame_testing.h"
#include "ui/probe.h"
#include "capture/device_fake.h"
#include "bench/window_figures.h"

namespace {

using window_figures::thread_cpu_ms;
using window_figures::hundred_rows;

using namespace vantorell_ui;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr std::uint64_t TWO_HOURS_MS = 7'200'000;

// One frame's wall and CPU time.
struct Timing {
    std::vector<double> wall, cpu;
    template <class F>
    void time(F&& frame) {
        const auto start = Clock::now();
        const double cpu_start = thread_cpu_ms();
        frame();
        cpu.push_back(thread_cpu_ms() - cpu_start);
        wall.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
};

// Two hours of a 440 Hz tone swelling and fading every 200 s, made once for every benchmark.
const fs::path& two_hour_take() {
    static const vantorell_testing::TempDir folder;
    static const fs::path take = [] {
        const fs::path path = folder.path() / "two-hours.wav";
        vantorell_testing::must(
            fmt::format("sox -q -n -r 8000 -c 1 -b 16 {} synth 7200 sine 440 tremolo 0.005 90 gain -3", path.string()));
        return path;
    }();
    return take;
}

struct Bench : frame_testing::HeadlessApp {
    // With `waveform`, the take is the two-hour file and the frames run until its scan has come.
    explicit Bench(bool waveform = false) {
        vantorell_capture::device::FakeDevice out;
        out.uid = "speakers";
        out.name = "Speakers";
        out.input = false;
        out.output = true;
        out.output_configs = {{48000, 48000, 2, vantorell_capture::device::SampleFormat::F32, 0, 0}};
        devices.devices_list.push_back(out);
        devices.default_output_uid = "speakers";
        start();
        app->tab = 1;
        app->take = home.path() / "set.wav";
        if (waveform) fs::create_symlink(two_hour_take(), *app->take);
        app->replace_tracklist(hundred_rows(), app->take);
        if (waveform) {
            const auto deadline = Clock::now() + std::chrono::minutes(3);
            while (!app->wave && Clock::now() < deadline) {
                frame();
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        for (int i = 0; i < 5; ++i) frame();  // the layout settles
    }

    // Starts playback an hour in and waits until the position moves on.
    bool play() {
        app->player->send({play::Command::Seek{TWO_HOURS_MS / 2}});
        app->player->send({play::Command::Play{true}});
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        while (Clock::now() < deadline) {
            frame();
            if (app->player->shared->playing.load() && app->player->shared->position_ms.load() > TWO_HOURS_MS / 2 + 100) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    std::optional<probe::Widget> widget(const std::string& id) const {
        for (const auto& w : probe::widgets()) {
            if (w.id == id) return w;
        }
        return std::nullopt;
    }
};

// Sleeps until the next frame of a 60-a-second display is due.
struct Pace {
    Clock::time_point next = Clock::now();
    void wait() {
        next += std::chrono::microseconds(16667);
        const auto now = Clock::now();
        if (next < now) next = now;
        std::this_thread::sleep_until(next);
    }
};

double percentile(std::vector<double> v, std::size_t per_hundred) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, v.size() * per_hundred / 100)];
}

void report(benchmark::State& state, const Timing& t) {
    if (t.wall.empty()) return;
    state.counters["cpu_median_ms"] = percentile(t.cpu, 50);
    state.counters["cpu_p99_ms"] = percentile(t.cpu, 99);
    state.counters["median_ms"] = percentile(t.wall, 50);
    state.counters["p99_ms"] = percentile(t.wall, 99);
}

void Idle(benchmark::State& state) {
    Bench bench;
    Timing t;
    for (auto _ : state) t.time([&] { bench.frame(); });
    report(state, t);
}

// A name field has the cursor and a character arrives every frame.
void Typing(benchmark::State& state) {
    Bench bench;
    for (const auto& w : probe::widgets()) {
        if (w.id != "row0:artist") continue;
        ImGuiIO& io = ImGui::GetIO();
        io.MousePos = ImVec2(w.x + w.w / 2, w.y + w.h / 2);
        io.MouseDown[0] = true;
        bench.frame();
        io.MouseDown[0] = false;
        bench.frame();
    }
    if (bench.app->row_field_active == 0) state.SkipWithError("the name field did not take the cursor");
    Timing t;
    unsigned n = 0;
    for (auto _ : state) {
        ImGui::GetIO().AddInputCharacter('a' + (n++ % 26));
        t.time([&] { bench.frame(); });
    }
    report(state, t);
}

// A boundary moves every frame; every 60th frame the pointer is released, which sorts, rebuilds
// the rows and writes the three sidecar files.
void Dragging(benchmark::State& state) {
    Bench bench;
    Timing t;
    std::uint64_t n = 0;
    for (auto _ : state) {
        ++n;
        const bool release = n % 60 == 0;
        ImGui::GetIO().MouseDown[0] = !release;
        t.time([&] {
            if (!release) bench.app->drag_boundary(50, 50 * 72000 + (n % 60) * 500);
            bench.frame();
        });
    }
    ImGui::GetIO().MouseDown[0] = false;
    report(state, t);
}

// The take's waveform is shown, nothing plays.
void WaveIdle(benchmark::State& state) {
    Bench bench(true);
    if (!bench.app->wave) {
        state.SkipWithError("the take's waveform did not come");
        return;
    }
    Timing t;
    Pace pace;
    for (auto _ : state) {
        t.time([&] { bench.frame(); });
        pace.wait();
    }
    report(state, t);
}

// The take plays: every frame reads the position, writes it and moves its mark on the strip.
void WavePlaying(benchmark::State& state) {
    Bench bench(true);
    if (!bench.app->wave || !bench.play()) {
        state.SkipWithError("the take's waveform did not come or it did not play");
        return;
    }
    const std::uint64_t from = bench.app->player->shared->position_ms.load();
    Timing t;
    Pace pace;
    for (auto _ : state) {
        t.time([&] { bench.frame(); });
        pace.wait();
    }
    if (bench.app->player->shared->position_ms.load() <= from) state.SkipWithError("the position did not move");
    report(state, t);
}

// While the take plays, the pointer presses the strip near the middle boundary, carries it past
// the drag threshold (which grabs the nearest boundary) and on, a quarter point a frame, and lets
// go at the 60th frame; the next press carries one the other way.
void WaveDragging(benchmark::State& state) {
    Bench bench(true);
    if (!bench.app->wave || !bench.play()) {
        state.SkipWithError("the take's waveform did not come or it did not play");
        return;
    }
    const auto strip = bench.widget("waveform");
    if (!strip) {
        state.SkipWithError("no waveform on the tab");
        return;
    }
    ImGuiIO& io = ImGui::GetIO();
    const float y = strip->y + strip->h / 2;
    const auto x_of = [&](std::uint64_t ms) {
        return strip->x + static_cast<float>(static_cast<double>(ms) / TWO_HOURS_MS) * strip->w;
    };
    Timing t;
    Pace pace;
    std::uint64_t n = 0, grabbed_frames = 0, releases = 0;
    float pressed_at = 0.0f;
    for (auto _ : state) {
        const std::uint64_t k = n % 60;
        const float direction = (n / 60) % 2 == 0 ? 1.0f : -1.0f;
        ++n;
        if (k == 0) {
            pressed_at = x_of(bench.app->tracklist->segments[50].start_ms);
            io.MousePos = ImVec2(pressed_at, y);
        } else if (k == 1) {
            io.MouseDown[0] = true;
        } else if (k == 59) {
            io.MouseDown[0] = false;
            ++releases;
        } else {
            io.MousePos = ImVec2(pressed_at + direction * (8.0f + 0.25f * static_cast<float>(k)), y);
        }
        t.time([&] { bench.frame(); });
        if (bench.app->grabbed) ++grabbed_frames;
        pace.wait();
    }
    io.MouseDown[0] = false;
    bench.frame();
    if (grabbed_frames < releases * 50) state.SkipWithError("the pointer did not hold a boundary");
    if (!bench.app->player->shared->playing.load()) state.SkipWithError("the take stopped playing");
    state.counters["grabbed_frames"] = static_cast<double>(grabbed_frames);
    report(state, t);
}

BENCHMARK(Idle)->Unit(benchmark::kMillisecond)->Iterations(2000);
BENCHMARK(Typing)->Unit(benchmark::kMillisecond)->Iterations(2000);
BENCHMARK(Dragging)->Unit(benchmark::kMillisecond)->Iterations(2000);
BENCHMARK(WaveIdle)->Unit(benchmark::kMillisecond)->Iterations(1200);
BENCHMARK(WavePlaying)->Unit(benchmark::kMillisecond)->Iterations(1200);
BENCHMARK(WaveDragging)->Unit(benchmark::kMillisecond)->Iterations(1200);

} // namespace

BENCHMARK_MAIN();
