// A 432 MB mix (three hours at 320 kbit/s) uploaded to a local server that reads and drops the
// body, next to curl streaming the same file to the same server (`curl -X POST -T file`). The file is made once in
// $VANTORELL_BENCH_DIR (default: the system's temporary folder) and kept for later runs.
//
//   build/bench/bench_upload
//
// Counters: seconds of each upload and their ratio (goal: ours at least 80% of curl's
// throughput, curl_s / ours_s >= 0.8), the upload's peak resident memory growth (goal: at most
// 32 MiB) and the number of files it left in its temporary folder (goal: 0).
//
// BM_WindowDuringUpload: the same file sent by the desktop's upload job, started from the Mixcloud
// panel's Upload, while the window draws the Tracks tab (100 rows, rules and Mixcloud panels
// open) every 16 ms without a screen. Counters: the window thread's CPU time from NewFrame to
// Render, median and 99th percentile (goal: the Tracks tab's 1 ms and 4 ms), and the process's
// peak resident memory growth over the upload (goal: at most 32 MiB).
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "capture/device_fake.h"
#include "online/mixcloud.h"
#include "testing/testing.h"
#include "ui/app.h"
#include "ui/testing/frame_testing.h"
#include "bench/window_figures.h"
#include "bench/process_status.h"
#include "bench/reply_server.h"

namespace {

using window_figures::thread_cpu_ms;

constexpr std::uint64_t kBytes = 432'000'000;

std::filesystem::path bench_dir() {
    const char* dir = std::getenv("VANTORELL_BENCH_DIR");
    return dir && *dir ? std::filesystem::path(dir) : std::filesystem::temp_directory_path();
}

std::filesystem::path make_mix() {
    const auto path = bench_dir() / "bench-upload.mp3";
    std::error_code ec;
    if (std::filesystem::file_size(path, ec) == kBytes && !ec) return path;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::mt19937_64 random(3);
    std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
    for (std::uint64_t written = 0; written < kBytes;) {
        for (auto& w : block) w = random();
        const std::uint64_t n = std::min<std::uint64_t>(block.size() * 8, kBytes - written);
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
        written += n;
    }
    return path;
}

// reply_server.py in discard mode, answering every request with a show key.
class Server : public vantorell_bench::ReplyServerProcess {
public:
    explicit Server(const std::filesystem::path& folder)
        : ReplyServerProcess(folder, R"([{"status":200,"discard":true,"body":"{\"result\":{\"key\":\"/k/\"}}"}])") {}
};

using vantorell_bench::status_kib;

double curl_seconds(const std::filesystem::path& file, const std::string& url) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::freopen("/dev/null", "w", stdout);
        // Streamed from the file (--data-binary @file would read it into memory first).
        ::execlp("curl", "curl", "-s", "-o", "/dev/null", "-H", "Expect:", "-X", "POST", "-T", file.c_str(),
                 (url + "/upload/").c_str(), nullptr);
        ::_exit(127);
    }
    ::waitpid(pid, nullptr, 0);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_UploadNextToCurl(benchmark::State& state) {
    const auto mix = make_mix();
    vantorell_testing::TempDir server_dir, tmp;
    Server server(server_dir.path());
    ::setenv("VANTORELL_MIXCLOUD_URL", server.url().c_str(), 1);
    ::setenv("VANTORELL_MIXCLOUD_API_URL", server.url().c_str(), 1);
    // Temporary files land where they can be counted, and only for this benchmark: the folder
    // goes with it.
    const vantorell_ui::frame_testing::EnvOverride tmpdir("TMPDIR", tmp.path().c_str());
    const std::vector<vantorell_online::mixcloud::Section> sections(200, {"Artist", "Title", 60});

    double ours = 0, curl = 0;
    long growth_kib = 0;
    for (auto _ : state) {
        curl = curl_seconds(mix, server.url());
        vantorell_testing::write_file("/proc/self/clear_refs", "5");  // restarts the peak count
        const long before = status_kib("VmRSS:");
        const auto start = std::chrono::steady_clock::now();
        auto got = vantorell_online::mixcloud::upload("token", mix, "Bench", "A long set", sections);
        ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        growth_kib = status_kib("VmHWM:") - before;
        if (!got) state.SkipWithError(got.error().text().c_str());
    }
    const double mb = kBytes / 1e6;
    state.counters["ours_s"] = ours;
    state.counters["curl_s"] = curl;
    state.counters["ours_MB_per_s"] = mb / ours;
    state.counters["curl_MB_per_s"] = mb / curl;
    state.counters["throughput_ratio"] = curl / ours;
    state.counters["rss_growth_MiB"] = growth_kib / 1024.0;
    // The server saw the whole body: the file and the form around it.
    const std::string seen = vantorell_testing::read_file(server_dir / "request-2.json");
    const auto at = seen.find("\"length\": ");
    state.counters["server_got_MB"] = at == std::string::npos ? 0 : std::atof(seen.c_str() + at + 10) / 1e6;
    state.counters["tmp_files"] = static_cast<double>(
        std::distance(std::filesystem::directory_iterator(tmp.path()), std::filesystem::directory_iterator()));
}
BENCHMARK(BM_UploadNextToCurl)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(at, values.size() - 1)];
}

void BM_WindowDuringUpload(benchmark::State& state) {
    namespace ui = vantorell_ui;
    const auto mix = make_mix();
    vantorell_testing::TempDir server_dir, home;
    Server server(server_dir.path());
    ::setenv("VANTORELL_MIXCLOUD_URL", server.url().c_str(), 1);
    ::setenv("VANTORELL_MIXCLOUD_API_URL", server.url().c_str(), 1);
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("VANTORELL_LIBRARY", (home / "none.vantorell").c_str(), 1);

    vantorell_capture::device::FakeHost devices;
    ui::frame_testing::MemoryKeychain keychain;
    ui::frame_testing::Headless imgui;
    ui::frame_testing::RecordingHost host;
    ui::Services services;
    services.devices = &devices;
    services.keychain = &keychain;
    services.library_totals_thread = false;
    services.release_check = false;
    auto app = ui::VantorellApp::create(services);
    vantorell_fingerprint::Tracklist list;
    for (std::uint64_t i = 0; i < 100; ++i) {
        vantorell_fingerprint::Segment s;
        s.artist = fmt::format("Artist {}", i % 30);
        s.title = fmt::format("Title {}", i);
        s.release = fmt::format("Release {}", i % 40);
        s.start_ms = i * 100'000;
        s.end_ms = (i + 1) * 100'000;
        s.index = static_cast<std::uint32_t>(i + 1);
        list.segments.push_back(s);
    }
    list.mix_duration_ms = 10'000'000;
    app->replace_tracklist(list, mix);
    app->take = mix;
    app->tab = 1;
    app->show_rules = true;
    app->show_mixcloud = true;
    app->prefs.mixcloud_token = "token";
    app->run_mixcloud_check();
    for (int i = 0; i < 10; ++i) imgui.frame(*app, host);  // the layout settles

    std::vector<double> frame_ms;
    long growth_kib = 0;
    double seconds = 0;
    for (auto _ : state) {
        vantorell_testing::write_file("/proc/self/clear_refs", "5");
        const long before = status_kib("VmRSS:");
        const auto start = std::chrono::steady_clock::now();
        app->start_upload();
        while (app->job) {
            const double cpu = thread_cpu_ms();
            imgui.frame(*app, host);
            frame_ms.push_back(thread_cpu_ms() - cpu);
            std::this_thread::sleep_for(std::chrono::milliseconds(16));
        }
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        growth_kib = status_kib("VmHWM:") - before;
        if (!app->status || !app->status->starts_with("Uploaded.")) state.SkipWithError(app->status.value_or("no status").c_str());
    }
    state.counters["upload_s"] = seconds;
    state.counters["frames"] = static_cast<double>(frame_ms.size());
    state.counters["frame_cpu_median_ms"] = percentile(frame_ms, 0.5);
    state.counters["frame_cpu_p99_ms"] = percentile(frame_ms, 0.99);
    state.counters["rss_growth_MiB"] = growth_kib / 1024.0;
}
BENCHMARK(BM_WindowDuringUpload)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
