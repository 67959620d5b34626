// `vantorell status` on a library file of about 1 GB, next to reading the same file with cat.
// The library is built once through the index API (random fingerprints of 15-minute tracks) in
// the folder $VANTORELL_BENCH_DIR (default: the system's temporary folder) and kept for later runs.
//
//   build/bench/bench_status [--benchmark_repetitions=3]
//
// Counters: wall seconds of each command, the status command's peak resident memory and the
// file size, and their ratios (goals: status under 3x the read time, memory under 1.5x the file).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "fingerprint/index.h"

namespace {

constexpr std::uint64_t kTargetBytes = 1ull << 30;

std::filesystem::path library_file() {
    const char* dir = std::getenv("VANTORELL_BENCH_DIR");
    return std::filesystem::path(dir && *dir ? dir : std::filesystem::temp_directory_path().c_str()) /
           "bench-status.vantorell";
}

void build_library(const std::filesystem::path& path) {
    std::error_code ec;
    if (std::filesystem::file_size(path, ec) >= kTargetBytes * 9 / 10 && !ec) return;
    vantorell_fingerprint::Index index;
    std::mt19937 random(7);
    // About 12 bytes per posting; 15-minute tracks hold about 60,000 fingerprints each.
    constexpr std::size_t kPerTrack = 60000;
    const std::size_t tracks = kTargetBytes / 12 / kPerTrack;
    std::vector<vantorell_fingerprint::Fingerprint> prints(kPerTrack);
    for (std::uint32_t id = 1; id <= tracks; ++id) {
        for (std::size_t i = 0; i < kPerTrack; ++i) {
            prints[i] = {static_cast<std::uint32_t>(random() & 0x3ffff), static_cast<std::uint32_t>(i * 15),
                         static_cast<std::uint16_t>(random() % 144), static_cast<std::uint16_t>(1 + random() % 2000)};
        }
        vantorell_fingerprint::Track track;
        track.id = id;
        track.path = fmt::format("/music/artist {}/album/{:04} track.flac", id % 97, id);
        track.artist = fmt::format("Artist {}", id % 97);
        track.title = fmt::format("Track {}", id);
        track.release = "Album";
        track.duration_ms = 900000;
        index.insert(std::move(track), prints);
    }
    if (auto saved = index.save(path); !saved) {
        fmt::print(stderr, "could not save the library: {}\n", saved.error().text());
        std::exit(1);
    }
}

struct Run {
    double seconds = 0;
    long peak_kib = 0;
};

// The program sits beside the bench folder: build/vantorell next to build/bench/.
std::string program() {
    std::error_code ec;
    return (std::filesystem::read_symlink("/proc/self/exe", ec).parent_path().parent_path() / "vantorell").string();
}

Run timed(const std::vector<std::string>& argv, const char* out_path) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        if (out_path) freopen(out_path, "w", stdout);
        freopen("/dev/null", "w", stderr);
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), usage.ru_maxrss};
}

void BM_StatusNextToCat(benchmark::State& state) {
    const auto path = library_file();
    build_library(path);
    const double bytes = static_cast<double>(std::filesystem::file_size(path));
    Run status, cat;
    for (auto _ : state) {
        cat = timed({"cat", path.string()}, "/dev/null");
        status = timed({program(), "--db", path.string(), "status"}, nullptr);
    }
    state.counters["file_MiB"] = bytes / (1 << 20);
    state.counters["cat_s"] = cat.seconds;
    state.counters["status_s"] = status.seconds;
    state.counters["time_ratio"] = status.seconds / cat.seconds;
    state.counters["status_peak_MiB"] = status.peak_kib / 1024.0;
    state.counters["memory_ratio"] = status.peak_kib * 1024.0 / bytes;
}
BENCHMARK(BM_StatusNextToCat)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
