// The window thread's frames per second where a long input once slowed them, each next to its
// anchor in the same run, on a headless ImGui context at the window's size with the theme's
// fonts, frames back to back (NewFrame to Render: the window's own work, not the GPU's):
//
//   TracksTab   the Tracks tab with a list of 100,000 rows, next to one of 10 rows; the take is
//               not on disk (no waveform, nothing to play)
//   RecordTab   the Record tab during a take (a scripted stereo input at its real pace), with
//               Serato's newest session a 64 MiB file of 2.68 million plays, next to no session
//
// The two sides alternate over VANTORELL_BENCH_ROUNDS rounds (default 3) of
// VANTORELL_BENCH_SECONDS seconds a side (default 5). Counters: each side's frames per second
// (the median of its rounds), the ratio of the anchor's to the long input's (goal: at most 1.5),
// each side's longest frame in ms, and the load average over the last minute, read at the start
// and at the end of the benchmark.
//
//   bench_long_inputs [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "testing/testing.h"
#include "ui/app.h"
#include "ui/testing/frame_testing.h"
#include "capture/device_fake.h"
#include "bench/mixer_app.h"
#include "bench/window_figures.h"

namespace {

using namespace vantorell_ui;
using Clock = std::chrono::steady_clock;
using window_figures::rows_of;
using vantorell_capture::device::FakeDevice;
using vantorell_capture::device::SampleFormat;
namespace fs = std::filesystem;

using window_figures::load_average;
using window_figures::setting;

// The frames of one side: frames per second of each round and the longest frame.
struct Side {
    std::vector<double> fps;
    double longest_ms = 0.0;

    // Runs `frame` back to back for `seconds`.
    template <class F>
    void run(double seconds, F&& frame) {
        const auto start = Clock::now();
        const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
        std::uint64_t frames = 0;
        auto now = start;
        while (now < end) {
            const auto before = now;
            frame();
            ++frames;
            now = Clock::now();
            longest_ms = std::max(longest_ms, std::chrono::duration<double, std::milli>(now - before).count());
        }
        fps.push_back(static_cast<double>(frames) / std::chrono::duration<double>(now - start).count());
    }
    double median() const {
        std::vector<double> sorted = fps;
        std::sort(sorted.begin(), sorted.end());
        return sorted.empty() ? 0.0 : sorted[sorted.size() / 2];
    }
};

void report(benchmark::State& state, const Side& anchor, const Side& heavy, double load_start) {
    state.counters["fps_anchor"] = anchor.median();
    state.counters["fps_long"] = heavy.median();
    state.counters["ratio"] = heavy.median() > 0.0 ? anchor.median() / heavy.median() : 0.0;
    state.counters["longest_frame_anchor_ms"] = anchor.longest_ms;
    state.counters["longest_frame_long_ms"] = heavy.longest_ms;
    state.counters["load_1m_start"] = load_start;
    state.counters["load_1m_end"] = load_average();
}

struct TracksBench : frame_testing::HeadlessApp {
    explicit TracksBench(const vantorell_fingerprint::Tracklist& list) {
        FakeDevice out;
        out.uid = "speakers";
        out.name = "Speakers";
        out.input = false;
        out.output = true;
        out.output_configs = {{48000, 48000, 2, SampleFormat::F32, 0, 0}};
        devices.devices_list.push_back(out);
        devices.default_output_uid = "speakers";
        start();
        app->tab = 1;
        app->take = home.path() / "set.wav";
        app->replace_tracklist(list, app->take);
        for (int i = 0; i < 5; ++i) frame();  // the layout settles
    }
};

void TracksTab(benchmark::State& state) {
    const double seconds = setting("VANTORELL_BENCH_SECONDS", 5);
    const int rounds = setting("VANTORELL_BENCH_ROUNDS", 3);
    const double load_start = load_average();
    const auto short_list = rows_of(10);
    const auto long_list = rows_of(100'000);
    Side anchor, heavy;
    for (auto _ : state) {
        for (int round = 0; round < rounds; ++round) {
            {
                TracksBench bench(short_list);
                anchor.run(seconds, [&] { bench.frame(); });
            }
            {
                TracksBench bench(long_list);
                if (bench.app->rows.size() != long_list.segments.size()) state.SkipWithError("the rows were not made");
                heavy.run(seconds, [&] { bench.frame(); });
            }
        }
    }
    report(state, anchor, heavy, load_start);
}

// Serato's session file of `bytes` bytes: one-letter plays, the last one named.
void write_long_session(const fs::path& path, std::size_t bytes) {
    const auto be32 = [](std::size_t v) {
        return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                           static_cast<char>(v)};
    };
    const auto play = [&](const std::string& title) {
        const std::string fields = be32(6) + be32(title.size()) + title;
        const std::string adat = "adat" + be32(fields.size()) + fields;
        return "oent" + be32(adat.size()) + adat;
    };
    const std::string one = play("A"), last = play("The Last Play");
    std::string content;
    content.reserve(bytes);
    while (content.size() + one.size() + last.size() <= bytes) content += one;
    content += last;
    vantorell_testing::write_file(path, content);
}

struct RecordBench : window_figures::MixerApp {
    // With `session`, Serato's newest session is that file.
    explicit RecordBench(const std::optional<fs::path>& session) {
        if (session) {
            const fs::path folder = home.path() / "Music" / "_Serato_" / "History" / "Sessions";
            fs::create_directories(folder);
            fs::create_symlink(*session, folder / "long.session");
        }
        start_with_mixer();
        app->press_record();
    }
};

void RecordTab(benchmark::State& state) {
    const double seconds = setting("VANTORELL_BENCH_SECONDS", 5);
    const int rounds = setting("VANTORELL_BENCH_ROUNDS", 3);
    const double load_start = load_average();
    const vantorell_testing::TempDir folder;
    const fs::path session = folder.path() / "long.session";
    write_long_session(session, std::size_t{64} << 20);
    Side anchor, heavy;
    for (auto _ : state) {
        for (int round = 0; round < rounds; ++round) {
            for (const bool with_session : {false, true}) {
                RecordBench bench(with_session ? std::optional(session) : std::nullopt);
                if (!bench.app->live) {
                    state.SkipWithError("the take did not start");
                    return;
                }
                (with_session ? heavy : anchor).run(seconds, [&] { bench.frame(); });
                if (bench.app->take_elapsed_ms == 0) state.SkipWithError("the take's clock never moved");
            }
        }
    }
    report(state, anchor, heavy, load_start);
}

BENCHMARK(TracksTab)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(RecordTab)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
