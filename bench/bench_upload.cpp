// A 432 MB mix (three hours at 320 kbit/s) uploaded to a local server that reads and drops the
// body, next to curl streaming the same file to the same server (`curl -X POST -T file`). The file is made once in
// $VANTORELL_BENCH_DIR (default: the system's temporary folder) and kept for later runs.
//
//   build/bench/bench_upload
//
// Counters: seconds of each upload and their ratio (goal: ours at least 80% of curl's
// throughput, curl_s / ours_s >= 0.8), the upload's peak resident memory growth (goal: at most
// 32 MiB) and the number of files it left in its temporary folder (goal: 0).
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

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

#include "online/mixcloud.h"
#include "testing/testing.h"

namespace {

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
class Server {
public:
    explicit Server(const std::filesystem::path& folder) : folder_(folder) {
        vantorell_testing::write_file(folder / "replies.json",
                                      R"([{"status":200,"discard":true,"body":"{\"result\":{\"key\":\"/k/\"}}"}])");
        pid_ = ::fork();
        if (pid_ == 0) {
            const std::string script = std::string(VANTORELL_SOURCE_DIR) + "/online/reply_server.py";
            ::execlp("python3", "python3", script.c_str(), folder.c_str(), nullptr);
            ::_exit(127);
        }
        while (!std::filesystem::exists(folder / "port")) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        url_ = "http://127.0.0.1:" + vantorell_testing::read_file(folder / "port");
    }
    ~Server() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    const std::string& url() const { return url_; }

private:
    std::filesystem::path folder_;
    pid_t pid_ = -1;
    std::string url_;
};

long status_kib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with(field)) return std::atol(line.c_str() + std::string(field).size());
    }
    return 0;
}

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
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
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

}  // namespace

BENCHMARK_MAIN();
