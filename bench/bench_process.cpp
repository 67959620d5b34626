// The desktop's process job on an hour-long take made of real music, next to what the console
// does for the same result: `vantorell process` (level, match, sidecars) followed by ffmpeg's
// 320 kbit/s MP3 encode of the levelled file, at the encoder quality the job's copy uses (LAME's
// best, quality 0: `-compression_level 0`; ffmpeg's default is a faster, poorer one).
//
//   bench_process [--benchmark_filter=...]
//
// The take strings the tracks of Debian's singularity-music (or VANTORELL_BENCH_MUSIC) together
// until the hour (or VANTORELL_BENCH_SECONDS) is filled, as 44.1 kHz stereo 16-bit WAV; the same
// folder is indexed into the library that both sides match against.
//
// BM_ProcessJobNextToAnchor runs both sides VANTORELL_BENCH_ROUNDS times (default 3), in
// alternating order so that a load that rises or falls over the run weighs on both alike, and
// reports the medians: wall seconds of each side and of their stages, CPU seconds of each side
// (what a busy machine inflates least), the ratio of the medians (goal: at most 1.1) and the load
// average before and after.
//
// BM_Mp3CopyNextToFfmpeg: the job's MP3 copy (`encode_mp3`) of the levelled file, next to ffmpeg's
// encode of the same file, rounds alternating the same way; wall and CPU medians and their ratio.
//
// BM_WindowDuringProcessJob: the Tracks tab (100 rows) drawn every 16 ms on a headless ImGui
// context while the process job runs beside it, started as a finished take starts it; the window
// thread's CPU time and wall time from NewFrame to Render, median and 99th percentile (goal: the
// Tracks tab's 1 ms median and 4 ms p99; jobs never work on the window thread).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "audio/mp3_out.h"
#include "library/indexing.h"
#include "loudness/level.h"
#include "testing/testing.h"
#include "ui/app.h"
#include "ui/testing/frame_testing.h"
#include "ui/jobs/jobs.h"
#include "ui/jobs/process.h"
#include "bench/window_figures.h"

namespace {

using window_figures::thread_cpu_ms;
using window_figures::hundred_rows;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using vantorell_testing::must;
using vantorell_testing::quote;

double env_number(const char* name, double fallback) {
    const char* value = std::getenv(name);
    return value && *value ? std::atof(value) : fallback;
}

struct Setup {
    vantorell_testing::TempDir dir;
    fs::path take = dir / "take.wav";
    fs::path library = dir / "library.vantorell";
    double seconds = env_number("VANTORELL_BENCH_SECONDS", 3600.0);

    Setup() {
        const char* env = std::getenv("VANTORELL_BENCH_MUSIC");
        const fs::path music = env && *env ? fs::path(env) : fs::path("/usr/share/games/singularity/music");
        std::vector<fs::path> tracks;
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator(music, ignored)) {
            const fs::path ext = entry.path().extension();
            if (ext == ".ogg" || ext == ".flac" || ext == ".mp3" || ext == ".wav") tracks.push_back(entry.path());
        }
        std::ranges::sort(tracks);
        const std::string length = std::to_string(seconds);
        if (tracks.empty()) {
            std::fprintf(stderr, "no music in %s: using generated audio\n", music.c_str());
            must("sox -n -r 44100 -c 2 -b 16 " + quote(take.string()) + " synth " + length +
                 " pinknoise tremolo 0.005 40 gain -6");
            return;
        }
        // Enough rounds of the folder to fill the length, then cut there.
        const fs::path list = dir / "list.txt";
        std::string lines;
        for (int round = 0; round < 40; ++round) {
            for (const auto& t : tracks) lines += "file " + quote(t.string()) + "\n";
        }
        vantorell_testing::write_file(list, lines);
        must("ffmpeg -v error -y -f concat -safe 0 -i " + quote(list.string()) + " -t " + length +
             " -ar 44100 -ac 2 -c:a pcm_s16le " + quote(take.string()));
        auto report = vantorell_library::index_library(music, library, 900, {});
        if (!report) std::fprintf(stderr, "indexing failed: %s\n", report.error().text().c_str());
        else std::fprintf(stderr, "library: %llu tracks\n", static_cast<unsigned long long>(report->tracks));
    }
};

Setup& setup() {
    static Setup s;
    return s;
}

// Everything the processing of the take wrote (the levelled files and the sidecars named after them).
void clean(const fs::path& folder) {
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().filename().string().find(".leveled") != std::string::npos) fs::remove(entry.path());
    }
}

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double seconds_of(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

// CPU seconds (user and system) of this process, or of its waited-for children.
double cpu_seconds(int who) {
    rusage usage{};
    ::getrusage(who, &usage);
    return seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime);
}

double load_average() {
    double load[1] = {0};
    return ::getloadavg(load, 1) == 1 ? load[0] : -1;
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::ranges::sort(values);
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::ranges::sort(values);
    const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(at, values.size() - 1)];
}

// Samples of named figures, one per round.
struct Samples {
    std::vector<std::pair<std::string, std::vector<double>>> series;
    void add(const std::string& name, double value) {
        for (auto& [n, v] : series) {
            if (n == name) {
                v.push_back(value);
                return;
            }
        }
        series.push_back({name, {value}});
    }
    double median_of(const std::string& name) const {
        for (const auto& [n, v] : series) {
            if (n == name) return median(v);
        }
        return 0;
    }
    void report(benchmark::State& state) const {
        for (const auto& [n, v] : series) state.counters[n] = median(v);
    }
};

// Runs the process job to its end; the stages' wall seconds go to `samples`.
bool run_job(const Setup& s, Samples& samples) {
    const double cpu = cpu_seconds(RUSAGE_SELF);
    const auto start = Clock::now();
    auto mark = start;
    vantorell_ui::Job job = vantorell_ui::Job::process(s.take, std::nullopt, vantorell_audio::AudioFormat::Flac);
    bool done = false, ok = false;
    bool copying = false, matching = false;
    while (!done) {
        for (const auto& update : job.drain()) {
            if (const auto* progress = std::get_if<vantorell_ui::jobs::Progress>(&update)) {
                if (!copying && progress->text == "Writing the 320 kbps copy") {
                    copying = true;
                    samples.add("job_level_s", since(mark));
                    mark = Clock::now();
                } else if (copying && !matching && progress->text.starts_with("Matching")) {
                    matching = true;
                    samples.add("job_mp3_s", since(mark));
                    mark = Clock::now();
                }
            }
            if (vantorell_ui::jobs::is_final(update)) {
                done = true;
                ok = std::holds_alternative<vantorell_ui::jobs::Processed>(update);
                if (const auto* failed = std::get_if<vantorell_ui::jobs::Failed>(&update)) {
                    std::fprintf(stderr, "process job failed: %s\n", failed->text.c_str());
                }
            }
        }
        if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    samples.add("job_match_s", since(mark));
    samples.add("job_s", since(start));
    samples.add("job_cpu_s", cpu_seconds(RUSAGE_SELF) - cpu);
    return ok;
}

// `vantorell process` then ffmpeg's encode of its levelled file.
void run_anchor(const Setup& s, Samples& samples) {
    const fs::path leveled = s.dir / "take.leveled.flac";
    const double cpu = cpu_seconds(RUSAGE_CHILDREN);
    const auto start = Clock::now();
    must(std::string(VANTORELL_BINARY) + " --db " + quote(s.library.string()) + " process " + quote(s.take.string()) +
         " -o " + quote(leveled.string()) + " >/dev/null 2>&1");
    samples.add("anchor_process_s", since(start));
    const auto encode = Clock::now();
    must("ffmpeg -v error -y -i " + quote(leveled.string()) + " -c:a libmp3lame -b:a 320k -compression_level 0 " +
         quote((s.dir / "take.leveled.mp3").string()));
    samples.add("anchor_ffmpeg_s", since(encode));
    samples.add("anchor_s", since(start));
    samples.add("anchor_cpu_s", cpu_seconds(RUSAGE_CHILDREN) - cpu);
}

int rounds() { return std::max(1, static_cast<int>(env_number("VANTORELL_BENCH_ROUNDS", 3))); }

// Runs each side once a round, `ours` first in even rounds and `anchor` first in odd ones, so that
// a load that changes during the run weighs on both sides alike.
template <class Ours, class Anchor>
void alternate(Ours&& ours, Anchor&& anchor) {
    const int count = rounds();
    for (int round = 0; round < count; ++round) {
        if (round % 2 == 0) {
            ours();
            anchor();
        } else {
            anchor();
            ours();
        }
    }
}

void BM_ProcessJobNextToAnchor(benchmark::State& state) {
    Setup& s = setup();
    ::setenv("VANTORELL_LIBRARY", s.library.c_str(), 1);
    Samples samples;
    const double load_before = load_average();
    for (auto _ : state) {
        alternate(
            [&] {
                if (!run_job(s, samples)) state.SkipWithError("the process job failed");
                clean(s.dir.path());
            },
            [&] {
                run_anchor(s, samples);
                clean(s.dir.path());
            });
    }
    samples.report(state);
    state.counters["ratio"] = samples.median_of("job_s") / samples.median_of("anchor_s");
    state.counters["cpu_ratio"] = samples.median_of("job_cpu_s") / samples.median_of("anchor_cpu_s");
    state.counters["x_real_time"] = s.seconds / samples.median_of("job_s");
    state.counters["load_before"] = load_before;
    state.counters["load_after"] = load_average();
}
BENCHMARK(BM_ProcessJobNextToAnchor)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

// The levelled file the MP3 copy is made from, as the job levels it.
const fs::path& leveled_file() {
    static const fs::path path = [] {
        const Setup& s = setup();
        fs::path leveled = s.dir / "copy-source.flac";
        auto report = vantorell_loudness::level::level_file_with(s.take, leveled, vantorell_loudness::LevelParams{}, {});
        if (!report) std::fprintf(stderr, "levelling failed: %s\n", report.error().text().c_str());
        return leveled;
    }();
    return path;
}

void BM_Mp3CopyNextToFfmpeg(benchmark::State& state) {
    const Setup& s = setup();
    const fs::path& source = leveled_file();
    const fs::path ours = s.dir / "copy-ours.mp3";
    const fs::path theirs = s.dir / "copy-ffmpeg.mp3";
    Samples samples;
    const double load_before = load_average();
    for (auto _ : state) {
        alternate(
            [&] {
                const double cpu = cpu_seconds(RUSAGE_SELF);
                const auto start = Clock::now();
                auto encoded = vantorell_audio::mp3_out::encode_mp3(source, ours);
                samples.add("ours_s", since(start));
                samples.add("ours_cpu_s", cpu_seconds(RUSAGE_SELF) - cpu);
                if (!encoded) state.SkipWithError(encoded.error().text().c_str());
            },
            [&] {
                const double cpu = cpu_seconds(RUSAGE_CHILDREN);
                const auto start = Clock::now();
                must("ffmpeg -v error -y -i " + quote(source.string()) +
                     " -c:a libmp3lame -b:a 320k -compression_level 0 " + quote(theirs.string()));
                samples.add("ffmpeg_s", since(start));
                samples.add("ffmpeg_cpu_s", cpu_seconds(RUSAGE_CHILDREN) - cpu);
            });
    }
    samples.report(state);
    state.counters["ratio"] = samples.median_of("ours_s") / samples.median_of("ffmpeg_s");
    state.counters["cpu_ratio"] = samples.median_of("ours_cpu_s") / samples.median_of("ffmpeg_cpu_s");
    state.counters["load_before"] = load_before;
    state.counters["load_after"] = load_average();
}
BENCHMARK(BM_Mp3CopyNextToFfmpeg)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

void BM_WindowDuringProcessJob(benchmark::State& state) {
    namespace ui = vantorell_ui;
    const Setup& s = setup();
    ui::frame_testing::HeadlessApp window;
    // The job matches against the benchmark's library, not the private home's empty one.
    ui::frame_testing::EnvOverride library("VANTORELL_LIBRARY", s.library.c_str());
    window.start();
    window.app->tab = 1;
    window.app->take = s.take;
    window.app->replace_tracklist(hundred_rows(), s.take);
    window.app->prefs.leveled_format = "flac";
    for (int i = 0; i < 5; ++i) window.frame();  // the layout settles

    std::vector<double> cpu_ms, wall_ms;
    double seconds = 0;
    const double load_before = load_average();
    for (auto _ : state) {
        const auto start = Clock::now();
        window.app->start_follow_up({s.take, false, true});
        while (window.app->job) {
            const auto frame_start = Clock::now();
            const double cpu = thread_cpu_ms();
            window.frame();
            cpu_ms.push_back(thread_cpu_ms() - cpu);
            wall_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - frame_start).count());
            std::this_thread::sleep_until(frame_start + std::chrono::milliseconds(16));
        }
        seconds = since(start);
        const std::string status = window.app->status.value_or("");
        if (!window.app->tracklist || window.app->tracklist->segments.empty()) {
            state.SkipWithError(("the job named no records: " + status).c_str());
        }
        clean(s.dir.path());
    }
    state.counters["job_s"] = seconds;
    state.counters["frames"] = static_cast<double>(cpu_ms.size());
    state.counters["cpu_median_ms"] = percentile(cpu_ms, 0.5);
    state.counters["cpu_p99_ms"] = percentile(cpu_ms, 0.99);
    state.counters["median_ms"] = percentile(wall_ms, 0.5);
    state.counters["p99_ms"] = percentile(wall_ms, 0.99);
    state.counters["load_before"] = load_before;
    state.counters["load_after"] = load_average();
}
BENCHMARK(BM_WindowDuringProcessJob)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
