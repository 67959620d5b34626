// The window thread's work for one frame of the Record tab while a take runs, from NewFrame to
// Render (the frame loop's steps: the take's status and its meters, the now-playing file, the
// pair meters, then drawing the card into ImGui's vertex buffers, not the GPU's rendering of
// them). The take records a scripted stereo input delivered in 10 ms blocks at its real pace into
// a temporary folder; frames follow each other at 60 a second, as the window draws them while the
// meters move.
//
//   bench_record_tab [--benchmark_filter=...]
//
// Reports the median, the 95th and the 99th percentile of the frames as counters (ms), in the
// window thread's own CPU time (cpu_*, what a loaded machine does not inflate) and in wall time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <thread>
#include <vector>

#include "testing/testing.h"
#include "ui/app.h"
#include "ui/testing/frame_testing.h"
#include "bench/mixer_app.h"
#include "bench/window_figures.h"

namespace {

using window_figures::thread_cpu_ms;

using namespace vantorell_ui;
using Clock = std::chrono::steady_clock;

double percentile(std::vector<double> v, std::size_t per_hundred) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, v.size() * per_hundred / 100)];
}

struct Bench : window_figures::MixerApp {
    Bench() { start_with_mixer(); }
};

void RecordTabDuringATake(benchmark::State& state) {
    Bench bench;
    bench.app->press_record();
    if (!bench.app->live) {
        state.SkipWithError("the take did not start");
        return;
    }
    std::vector<double> wall, cpu;
    auto next = Clock::now();
    for (auto _ : state) {
        const auto start = Clock::now();
        const double cpu_start = thread_cpu_ms();
        bench.frame();
        cpu.push_back(thread_cpu_ms() - cpu_start);
        wall.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        next += std::chrono::microseconds(16667);
        std::this_thread::sleep_until(next);
    }
    if (bench.app->take_elapsed_ms == 0) state.SkipWithError("the take's clock never moved");
    state.counters["cpu_median_ms"] = percentile(cpu, 50);
    state.counters["cpu_p95_ms"] = percentile(cpu, 95);
    state.counters["cpu_p99_ms"] = percentile(cpu, 99);
    state.counters["median_ms"] = percentile(wall, 50);
    state.counters["p95_ms"] = percentile(wall, 95);
    state.counters["p99_ms"] = percentile(wall, 99);
}

// One minute of frames at 60 a second.
BENCHMARK(RecordTabDuringATake)->Unit(benchmark::kMillisecond)->Iterations(3600)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
