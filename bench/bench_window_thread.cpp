// The window thread's cost where a long file once stalled it, on a headless ImGui context at the
// window's size with the theme's fonts (NewFrame to Render: the window's own work), each figure
// next to the same without the long file, in alternating rounds:
//
//   SetsVisit   visits of the Sets tab (three frames of the Record tab, then three of the Sets
//               tab, which reads the folder again) with a three-hour FLAC written through a pipe
//               (its header states no length) in the recordings folder, written anew before
//               every visit (a new version each time, the worst case: a file another program is
//               still writing); next to the folder without it
//   TakeFrame   frames at 60 a second of the Record tab during a FLAC take from a scripted mixer,
//               with a Sets visit every second; with and without the three-hour FLAC beside it
//
// Counters: each side's longest frame and median frame (or visit) in the window thread's CPU
// time (VantorellApp::longest_frame_cpu_ms, the figure the window writes for the benchmarks),
// the ratio of the long side's longest frame to the anchor's (goal: at most 1.5), and the load
// average over the last minute at the start and at the end. VANTORELL_BENCH_ROUNDS (default 3)
// rounds of VANTORELL_BENCH_VISITS visits (default 5) or VANTORELL_BENCH_SECONDS (default 5)
// seconds a side. The three-hour file is made once with sox through a pipe (about a minute).
//
//   bench_window_thread [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/mixer_app.h"
#include "bench/window_figures.h"
#include "testing/testing.h"
#include "ui/app.h"
#include "ui/testing/frame_testing.h"

namespace {

using namespace vantorell_ui;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using window_figures::thread_cpu_ms;

using window_figures::load_average;
using window_figures::setting;

// The three-hour FLAC without a stated length, made once per run.
const fs::path& long_flac() {
    static const vantorell_testing::TempDir folder;
    static const fs::path path = [] {
        const fs::path made = folder.path() / "long.flac";
        vantorell_testing::must(fmt::format("sox -n -r 44100 -c 2 -t flac - synth 10800 sine 440 vol 0.3 | cat > {}",
                                            vantorell_testing::quote(made.string())));
        // Its header states no length; decoded, it lasts three hours.
        if (vantorell_ui::sets::known_length_ms(made) || vantorell_ui::sets::count_take_length(made) != 10'800'000) {
            std::fprintf(stderr, "the three-hour FLAC is not what it should be\n");
            std::exit(1);
        }
        return made;
    }();
    return path;
}

// A new version of the file: its modification time moves on.
void touch(const fs::path& path) {
    const timespec now[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
    ::utimensat(AT_FDCWD, path.c_str(), now, 0);
}

// One side's figures: each frame's (or visit's) CPU time and the longest frame.
struct Side {
    std::vector<double> each_ms;
    double longest_ms = 0.0;
    double median() const {
        std::vector<double> sorted = each_ms;
        std::sort(sorted.begin(), sorted.end());
        return sorted.empty() ? 0.0 : sorted[sorted.size() / 2];
    }
};

void report(benchmark::State& state, const Side& anchor, const Side& heavy, double load_start, const char* each) {
    state.counters[fmt::format("{}_anchor_ms", each)] = anchor.median();
    state.counters[fmt::format("{}_long_ms", each)] = heavy.median();
    state.counters["longest_frame_anchor_ms"] = anchor.longest_ms;
    state.counters["longest_frame_long_ms"] = heavy.longest_ms;
    state.counters["ratio"] = anchor.longest_ms > 0.0 ? heavy.longest_ms / anchor.longest_ms : 0.0;
    state.counters["load_1m_start"] = load_start;
    state.counters["load_1m_end"] = load_average();
}

// Runs `run(with_long, side)` for every round of the benchmark, the anchor first, and reports
// both sides with `each` naming what one measurement is.
template <class Run>
void alternate(benchmark::State& state, const char* each, Run&& run) {
    const int rounds = setting("VANTORELL_BENCH_ROUNDS", 3);
    const double load_start = load_average();
    (void)long_flac();
    Side anchor, heavy;
    for (auto _ : state) {
        for (int round = 0; round < rounds; ++round) {
            for (const bool with_long : {false, true}) {
                if (!run(with_long, with_long ? heavy : anchor)) return;
            }
        }
    }
    report(state, anchor, heavy, load_start, each);
}

// The program with a recordings folder holding a short take, and the long file when asked.
struct SetsBench : frame_testing::HeadlessApp {
    explicit SetsBench(bool with_long) {
        start();
        const fs::path out = home.path() / "out";
        fs::create_directories(out);
        vantorell_testing::must(fmt::format("sox -n -r 44100 -c 2 {} synth 1 sine 440 vol 0.3",
                                            vantorell_testing::quote((out / "short.flac").string())));
        if (with_long) fs::create_symlink(long_flac(), out / "long.flac");
        app->prefs.output_dir = out;
        app->tab = 0;
        for (int i = 0; i < 5; ++i) frame();  // the layout settles
    }
    // Three frames of the Record tab, then three of the Sets tab.
    void visit() {
        app->tab = 0;
        for (int i = 0; i < 3; ++i) frame();
        app->tab = 2;
        for (int i = 0; i < 3; ++i) frame();
    }
};

void SetsVisit(benchmark::State& state) {
    const int visits = setting("VANTORELL_BENCH_VISITS", 5);
    alternate(state, "visit", [&](bool with_long, Side& side) {
        SetsBench bench(with_long);
        bench.visit();  // the tab's first drawing
        for (int v = 0; v < visits; ++v) {
            if (with_long) touch(long_flac());
            bench.app->longest_frame_cpu_ms = 0.0;
            const double before = thread_cpu_ms();
            bench.visit();
            side.each_ms.push_back(thread_cpu_ms() - before);
            side.longest_ms = std::max(side.longest_ms, bench.app->longest_frame_cpu_ms);
        }
        if (bench.app->sets.size() != (with_long ? 2u : 1u)) state.SkipWithError("the takes were not listed");
        return true;
    });
}

// A FLAC take from the scripted mixer, with the long file in its folder when asked.
struct TakeBench : window_figures::MixerApp {
    explicit TakeBench(bool with_long) {
        start_with_mixer();
        fs::create_directories(home.path() / "out");
        if (with_long) fs::create_symlink(long_flac(), home.path() / "out" / "long.flac");
        app->prefs.raw_format = "flac";
        app->save_to = (home.path() / "out" / "set.flac").string();
        app->press_record();
    }
};

void TakeFrame(benchmark::State& state) {
    const double seconds = setting("VANTORELL_BENCH_SECONDS", 5);
    alternate(state, "frame", [&](bool with_long, Side& side) {
        TakeBench bench(with_long);
        if (!bench.app->live) {
            state.SkipWithError("the take did not start");
            return false;
        }
        bench.app->longest_frame_cpu_ms = 0.0;
        const auto start = Clock::now();
        auto next_visit = start + std::chrono::seconds(1);
        std::uint64_t frame = 0;
        int on_sets = 0;  // frames of the Sets tab still to draw
        while (Clock::now() - start < std::chrono::duration<double>(seconds)) {
            // Every second a visit of the Sets tab, three frames, and back.
            if (on_sets == 0 && Clock::now() >= next_visit) {
                if (with_long) touch(long_flac());
                next_visit += std::chrono::seconds(1);
                on_sets = 3;
            }
            bench.app->tab = on_sets > 0 ? 2 : 0;
            if (on_sets > 0) --on_sets;
            const double before = thread_cpu_ms();
            bench.frame();
            side.each_ms.push_back(thread_cpu_ms() - before);
            ++frame;
            std::this_thread::sleep_until(start + frame * std::chrono::microseconds(16'667));
        }
        side.longest_ms = std::max(side.longest_ms, bench.app->longest_frame_cpu_ms);
        if (bench.app->take_elapsed_ms == 0) state.SkipWithError("the take's clock never moved");
        return true;
    });
}

BENCHMARK(SetsVisit)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(TakeFrame)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
