// The desktop's process job on an hour-long take made of real music, next to what the console
// does for the same result: `vantorell process` (level, match, sidecars) followed by ffmpeg's
// 320 kbit/s MP3 encode of the levelled file, at the encoder quality the job's copy uses (LAME's
// best, quality 0: `-compression_level 0`; ffmpeg's default is a faster, poorer one).
//
// The take strings the tracks of Debian's singularity-music (or VANTORELL_BENCH_MUSIC) together
// until an hour is filled, as 44.1 kHz stereo 16-bit WAV; the same folder is indexed into the
// library that both sides match against. Each side runs once per iteration; the counter
// x_real_time is the hour divided by the wall time. Run alone: both sides use every core while
// matching.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "library/indexing.h"
#include "testing/testing.h"
#include "ui/jobs.h"

namespace {

namespace fs = std::filesystem;
using vantorell_testing::must;
using vantorell_testing::quote;

struct Setup {
    vantorell_testing::TempDir dir;
    fs::path take = dir / "take.wav";
    fs::path library = dir / "library.vantorell";
    double seconds = 3600.0;

    Setup() {
        const char* env = std::getenv("VANTORELL_BENCH_MUSIC");
        const fs::path music = env && *env ? fs::path(env) : fs::path("/usr/share/games/singularity/music");
        std::vector<fs::path> tracks;
        for (const auto& entry : fs::directory_iterator(music)) {
            if (entry.path().extension() == ".ogg" || entry.path().extension() == ".flac" ||
                entry.path().extension() == ".mp3" || entry.path().extension() == ".wav") {
                tracks.push_back(entry.path());
            }
        }
        std::ranges::sort(tracks);
        if (tracks.empty()) {
            std::fprintf(stderr, "no music in %s: using generated audio\n", music.c_str());
            must("sox -n -r 44100 -c 2 -b 16 " + quote(take.string()) + " synth 3600 pinknoise tremolo 0.005 40 gain -6");
            return;
        }
        // Enough rounds of the folder to fill the hour, then cut at the hour.
        const fs::path list = dir / "list.txt";
        std::string lines;
        for (int round = 0; round < 40; ++round) {
            for (const auto& t : tracks) lines += "file " + quote(t.string()) + "\n";
        }
        vantorell_testing::write_file(list, lines);
        must("ffmpeg -v error -y -f concat -safe 0 -i " + quote(list.string()) +
             " -t 3600 -ar 44100 -ac 2 -c:a pcm_s16le " + quote(take.string()));
        auto report = vantorell_library::index_library(music, library, 900, {});
        if (!report) std::fprintf(stderr, "indexing failed: %s\n", report.error().text().c_str());
        else std::fprintf(stderr, "library: %llu tracks\n", static_cast<unsigned long long>(report->tracks));
    }
};

Setup& setup() {
    static Setup s;
    return s;
}

void clean(const fs::path& folder) {
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().filename().string().find(".leveled") != std::string::npos) fs::remove(entry.path());
    }
}

void BM_ProcessJob(benchmark::State& state) {
    Setup& s = setup();
    ::setenv("VANTORELL_LIBRARY", s.library.c_str(), 1);
    for (auto _ : state) {
        vantorell_ui::Job job = vantorell_ui::Job::process(s.take, std::nullopt, vantorell_audio::AudioFormat::Flac);
        bool done = false;
        while (!done) {
            for (const auto& update : job.drain()) done = done || vantorell_ui::jobs::is_final(update);
            if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        state.PauseTiming();
        clean(s.dir.path());
        state.ResumeTiming();
    }
    state.counters["x_real_time"] =
        benchmark::Counter(s.seconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ProcessJob)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

void BM_ProcessCommandThenFfmpegMp3(benchmark::State& state) {
    Setup& s = setup();
    const fs::path leveled = s.dir / "take.leveled.flac";
    for (auto _ : state) {
        must(std::string(VANTORELL_BINARY) + " --db " + quote(s.library.string()) + " process " + quote(s.take.string()) +
             " -o " + quote(leveled.string()) + " >/dev/null 2>&1");
        must("ffmpeg -v error -y -i " + quote(leveled.string()) + " -c:a libmp3lame -b:a 320k -compression_level 0 " +
             quote((s.dir / "take.leveled.mp3").string()));
        state.PauseTiming();
        clean(s.dir.path());
        state.ResumeTiming();
    }
    state.counters["x_real_time"] =
        benchmark::Counter(s.seconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ProcessCommandThenFfmpegMp3)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
