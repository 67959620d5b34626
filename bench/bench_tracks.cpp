// The window thread's work for one frame of the Tracks tab, from NewFrame to Render (drawing the
// lists into ImGui's vertex buffers, not the GPU's rendering of them), with a tracklist of 100
// rows: idle, while a name is being typed, and while a boundary is dragged (every frame moves it
// and the release sorts and saves). Runs on a headless ImGui context at the window's size with
// the theme's fonts; the sidecar files go to a temporary folder.
//
//   bench_tracks [--benchmark_filter=...]
//
// Each benchmark reports the median and the 99th percentile of its frames as counters (ms), in
// the window thread's own CPU time (cpu_*, what a loaded machine does not inflate) and in wall time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include "testing/testing.h"
#include "ui/app.h"
#include "ui/frame_testing.h"
#include "ui/probe.h"
#include "capture/device_fake.h"
#include "bench/window_figures.h"

namespace {

using window_figures::thread_cpu_ms;
using window_figures::hundred_rows;

using namespace vantorell_ui;
using Clock = std::chrono::steady_clock;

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

struct Bench : frame_testing::HeadlessApp {
    Bench() {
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
        app->replace_tracklist(hundred_rows(), app->take);
        for (int i = 0; i < 5; ++i) frame();  // the layout settles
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

BENCHMARK(Idle)->Unit(benchmark::kMillisecond)->Iterations(2000);
BENCHMARK(Typing)->Unit(benchmark::kMillisecond)->Iterations(2000);
BENCHMARK(Dragging)->Unit(benchmark::kMillisecond)->Iterations(2000);

} // namespace

BENCHMARK_MAIN();
