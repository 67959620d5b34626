// The waveform scan of a long take, next to FFmpeg decoding the same file and nothing else.
//
//   bench_wave [SECONDS [RUNS]]
//     For a take of SECONDS (7200) of 48 kHz stereo as WAV (16-bit), FLAC and MP3 320k: the
//     wall time of `play::scan_file` and of `ffmpeg -threads 1 -i F -f null -`, each pinned to
//     the same core, alternated RUNS (3) times; the best of each and their ratio.
//
// The source is the singularity-music package's music when installed, else pink noise with a
// tone. The files are made once and kept in $TMPDIR/vantorell-bench-wave-SECONDS.
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "testing/testing.h"
#include "ui/player/wave_scan.h"

namespace {

namespace fs = std::filesystem;
using vantorell_testing::quote;
using Clock = std::chrono::steady_clock;

void must(const std::string& command) {
    const auto r = vantorell_testing::shell(command);
    if (r.exit_code != 0) {
        std::fprintf(stderr, "failed: %s\n%s\n", command.c_str(), r.err.c_str());
        std::exit(1);
    }
}

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

fs::path make_take(const fs::path& folder, int seconds) {
    const fs::path wav = folder / "take.wav";
    if (fs::exists(wav)) return wav;
    fs::create_directories(folder);
    const fs::path music = "/usr/share/games/singularity/music";
    if (fs::is_directory(music)) {
        // The package's tracks, repeated to the length.
        must(fmt::format("cd {} && sox *.ogg -r 48000 -c 2 -b 16 {} repeat 40 trim 0 {}", quote(music.string()),
                         quote(wav.string()), seconds));
    } else {
        must(fmt::format("ffmpeg -v error -y -f lavfi -i 'anoisesrc=color=pink:amplitude=0.2:r=48000:d={0}' -f lavfi "
                         "-i 'sine=f=440:r=48000:d={0}' -filter_complex amix=inputs=2,aformat=channel_layouts=stereo "
                         "-c:a pcm_s16le {1}",
                         seconds, quote(wav.string())));
    }
    return wav;
}

fs::path encoded(const fs::path& wav, const std::string& name, const std::string& options) {
    const fs::path file = wav.parent_path() / name;
    if (!fs::exists(file)) must(fmt::format("ffmpeg -v error -y -i {} {} {}", quote(wav.string()), options, quote(file.string())));
    return file;
}

} // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 7200;
    const int runs = argc > 2 ? std::max(std::atoi(argv[2]), 1) : 3;
    if (seconds <= 0) {
        std::fprintf(stderr, "usage: bench_wave [SECONDS [RUNS]]\n");
        return 2;
    }
    // One core for both, FFmpeg included (it inherits the mask).
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(0, sizeof(set), &set);
    int cpu = 0;
    while (cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &set)) ++cpu;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    sched_setaffinity(0, sizeof(set), &set);

    const fs::path folder = fs::temp_directory_path() / fmt::format("vantorell-bench-wave-{}", seconds);
    const fs::path wav = make_take(folder, seconds);
    const std::pair<const char*, fs::path> files[] = {
        {"WAV", wav},
        {"FLAC", encoded(wav, "take.flac", "-c:a flac")},
        {"MP3 320k", encoded(wav, "take.mp3", "-c:a libmp3lame -b:a 320k")},
    };
    std::printf("%d s of 48 kHz stereo, best of %d, on cpu %d\n", seconds, runs, cpu);
    std::printf("%-10s %10s %10s %8s %8s\n", "format", "scan s", "ffmpeg s", "ratio", "columns");
    for (const auto& [name, path] : files) {
        double ours = 1e30, theirs = 1e30;
        std::size_t columns = 0;
        for (int run = 0; run < runs; ++run) {
            auto start = Clock::now();
            const auto wave = vantorell_ui::play::scan_file(path);
            ours = std::min(ours, since(start));
            if (!wave) {
                std::fprintf(stderr, "%s: %s\n", name, wave.error().c_str());
                return 1;
            }
            columns = wave->peaks.size();
            start = Clock::now();
            must(fmt::format("ffmpeg -v error -threads 1 -i {} -f null -", quote(path.string())));
            theirs = std::min(theirs, since(start));
        }
        std::printf("%-10s %10.2f %10.2f %8.2f %8zu\n", name, ours, theirs, ours / theirs, columns);
    }
    return 0;
}
