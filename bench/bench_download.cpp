// A 200 MB update package downloaded over HTTPS from a local server, next to `curl -o` fetching
// the same reply from the same server.
//
//   build/bench/bench_download
//
// Counters: seconds of each download and their ratio (goal: ours_s / curl_s <= 1.2) and the
// download's peak resident memory growth (goal: at most 16 MiB).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/process_status.h"
#include "testing/testing.h"
#include "update/download.h"

namespace {

constexpr std::uint64_t kBytes = 200'000'000;

// reply_server.py over TLS with a certificate of a throw-away authority.
class Server {
public:
    // Returns only once the port file exists, so host() is complete as soon as the object is
    // built. Certificates and the reply description are written before the fork because the
    // server's arguments name that folder and those files.
    explicit Server(const std::filesystem::path& folder) {
        const auto q = [&](const char* name) { return vantorell_testing::quote((folder / name).string()); };
        // Clients connect by IP address, so the certificate must carry that address as an
        // alternative name to pass their host check.
        vantorell_testing::write_file(folder / "leaf.ext", "subjectAltName=IP:127.0.0.1\n");
        // Three chained steps: a self-signed authority, a key and request for the server, then the
        // request signed by the authority with the extension file.
        vantorell_testing::shell(fmt::format(
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout {} -out {} -days 2 "
            "-subj '/CN=Bench CA' && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout {} "
            "-out {} -subj /CN=127.0.0.1 && openssl x509 -req -in {} -CA {} -CAkey {} -CAcreateserial -out {} -days 2 "
            "-extfile {} 2>/dev/null",
            q("ca.key"), q("ca.pem"), q("key.pem"), q("leaf.csr"), q("leaf.csr"), q("ca.pem"), q("ca.key"), q("cert.pem"),
            q("leaf.ext")));
        // Doubled braces are fmt's escape for literal ones; only the size is filled in.
        vantorell_testing::write_file(folder / "replies.json",
                                      fmt::format(R"([{{"status":200,"fill":"p","size":{},"content_type":"application/vnd.debian.binary-package"}}])", kBytes));
        // The child becomes the Python server. _exit is reached only if exec fails, and it ends
        // the child without running the exit handlers copied from the parent.
        pid_ = ::fork();
        if (pid_ == 0) {
            const std::string script = std::string(VANTORELL_SOURCE_DIR) + "/online/reply_server.py";
            ::execlp("python3", "python3", script.c_str(), folder.c_str(), "--tls", (folder / "cert.pem").c_str(),
                     (folder / "key.pem").c_str(), nullptr);
            ::_exit(127);
        }
        while (!std::filesystem::exists(folder / "port")) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        host_ = "127.0.0.1:" + vantorell_testing::read_file(folder / "port");
        ca_ = folder / "ca.pem";
    }
    // Waiting reaps the child and makes sure it is gone before its folder is removed.
    ~Server() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    const std::string& host() const { return host_; }
    const std::filesystem::path& ca() const { return ca_; }

private:
    pid_t pid_ = -1;
    std::string host_;
    std::filesystem::path ca_;
};

using vantorell_bench::status_kib;

void BM_DownloadNextToCurl(benchmark::State& state) {
    // Declared before the server so that it is destroyed after it: the folder outlives the process
    // using it.
    vantorell_testing::TempDir server_dir, out;
    Server server(server_dir.path());
    const std::string address = fmt::format("https://{}/vantorell/releases/vantorell_0.2.7_amd64.deb", server.host());
    vantorell_update::DownloadOptions options;
    // Host and port together, matching the address built above.
    options.host = server.host();
    options.folder = out / "update";
    options.ca_file = server.ca();

    double ours = 0, curl = 0;
    long growth_kib = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        const auto r = vantorell_testing::run(
            {"curl", "-s", "--cacert", server.ca().string(), "-o", (out / "curl.deb").string(), address});
        // Includes starting the curl process, whereas the download below runs inside this one.
        curl = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (r.exit_code != 0) state.SkipWithError("curl failed");

        vantorell_testing::write_file("/proc/self/clear_refs", "5");  // restarts the peak count
        // Read straight after the reset, so the peak starts from about this level. Growth is the
        // later peak minus this: 30720 - 20480 KiB is 10240 KiB, shown as 10 MiB.
        const long before = status_kib("VmRSS:");
        start = std::chrono::steady_clock::now();
        auto got = vantorell_update::download_installer(address, options);
        ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        growth_kib = status_kib("VmHWM:") - before;
        if (!got) state.SkipWithError(got.error().c_str());
    }
    // These hold the last iteration's values, not sums, which fits the single iteration registered
    // below.
    state.counters["ours_s"] = ours;
    state.counters["curl_s"] = curl;
    state.counters["time_ratio"] = ours / curl;
    state.counters["rss_growth_MiB"] = growth_kib / 1024.0;
}
// Wall time is needed because curl's work happens in another process. The benchmark's own time
// spans both downloads; the counters separate them.
BENCHMARK(BM_DownloadNextToCurl)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
