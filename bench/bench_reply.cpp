// A service reply of 10 MiB made of empty objects (the shape that costs a reading in the square of
// its size the most), read through the Mixcloud code exchange from a local server, next to the
// same reply of 10 KiB, in alternating rounds; and the strict reading alone of such texts from
// 10 KiB to 10 MiB (bytes a second: the same at every size when the reading is linear, but for
// the cache, which the value of a 10 MiB reply, some 370 MiB of small objects, does not fit).
//
//   build/bench/bench_reply
//
// Counters: seconds of each side (median of the rounds), their ratio next to the ratio of the
// sizes (linear: about 1024), the 10 MiB reading's peak resident memory growth and the load
// average at the start.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "online/mixcloud.h"
#include "online/wire.h"
#include "bench/process_status.h"
#include "bench/reply_server.h"
#include "testing/testing.h"

namespace {

constexpr std::size_t kSmall = 10 * 1024;
constexpr std::size_t kLarge = 10 * 1024 * 1024 - 64;

// A code exchange's reply padded with empty objects to `size` bytes.
std::string reply_of(std::size_t size) {
    std::string text = R"({"access_token":"tok","pad":[{})";
    while (text.size() + 5 < size) text += ",{}";
    text += "]}";
    return text;
}

// reply_server.py answering every request with `body`.
class Server : public vantorell_bench::ReplyServerProcess {
public:
    Server(const std::filesystem::path& folder, const std::string& body)
        : ReplyServerProcess(folder, nlohmann::json::array({{{"status", 200}, {"body", body}}}).dump()) {}
};

using vantorell_bench::status_kib;

// Resets the peak resident memory to the current one.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

double load_average() {
    double load = 0;
    std::ifstream("/proc/loadavg") >> load;
    return load;
}

double median(std::vector<double> values) {
    std::ranges::sort(values);
    return values[values.size() / 2];
}

template <class Read>
double seconds_of(Read&& read) {
    const auto start = std::chrono::steady_clock::now();
    read();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_ExchangeReply10MiBNextTo10KiB(benchmark::State& state) {
    const double load = load_average();
    vantorell_testing::TempDir small_dir, large_dir;
    Server small(small_dir.path(), reply_of(kSmall));
    Server large(large_dir.path(), reply_of(kLarge));
    const auto exchange = [](const Server& server) {
        for (const char* name : {"VANTORELL_MIXCLOUD_URL", "VANTORELL_MIXCLOUD_API_URL"}) {
            ::setenv(name, (server.url() + "/").c_str(), 1);
        }
        const auto token = vantorell_online::mixcloud::exchange_code("id", "secret", "code");
        if (!token || *token != "tok") {
            std::fprintf(stderr, "the exchange failed: %s\n", token ? token->c_str() : token.error().text().c_str());
            std::abort();
        }
    };
    std::vector<double> small_s, large_s;
    long growth_kib = 0;
    for (auto _ : state) {
        for (int i = 0; i < 20; ++i) small_s.push_back(seconds_of([&] { exchange(small); }));
        reset_peak();
        const long before = status_kib("VmRSS:");
        large_s.push_back(seconds_of([&] { exchange(large); }));
        growth_kib = std::max(growth_kib, status_kib("VmHWM:") - before);
    }
    state.counters["small_s"] = median(small_s);
    state.counters["large_s"] = median(large_s);
    state.counters["time_ratio"] = median(large_s) / median(small_s);
    state.counters["size_ratio"] = static_cast<double>(kLarge) / kSmall;
    state.counters["large_peak_growth_MiB"] = static_cast<double>(growth_kib) / 1024.0;
    state.counters["load_average"] = load;
}
BENCHMARK(BM_ExchangeReply10MiBNextTo10KiB)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StrictReading(benchmark::State& state) {
    const std::string text = reply_of(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto value = vantorell_online::wire::parse_strict(text);
        if (!value) std::abort();
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.counters["load_average"] = load_average();
}
BENCHMARK(BM_StrictReading)->Arg(kSmall)->Arg(100 * 1024)->Arg(1024 * 1024)->Arg(kLarge)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
