// Hand-over finder throughput: one hour of mono 11025 Hz audio pushed in decoder-sized chunks,
// then the hand-overs with the settings online identification uses. The "x_realtime" counter is
// the multiple of real time (goal: at least 1000).
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "fingerprint/segment.h"

namespace {

using vantorell_fingerprint::BoundaryFinder;
using vantorell_fingerprint::HandoverParams;

constexpr std::size_t rate = 11025;

// A set-like signal: a new three-note chord every 3 to 5 minutes, over a little noise.
std::vector<float> one_hour() {
    std::vector<float> out(3600 * rate);
    std::mt19937 random(7);
    std::uniform_real_distribution<double> note(0.0, 36.0), length(180.0, 300.0);
    std::normal_distribution<float> noise(0.0f, 0.02f);
    std::size_t at = 0;
    while (at < out.size()) {
        const std::size_t end = std::min(out.size(), at + static_cast<std::size_t>(length(random) * rate));
        double hz[3];
        for (double& h : hz) h = 110.0 * std::pow(2.0, std::floor(note(random)) / 12.0);
        for (std::size_t i = at; i < end; ++i) {
            double sum = 0;
            for (double h : hz) sum += std::sin(2.0 * std::numbers::pi * h * static_cast<double>(i) / rate);
            out[i] = static_cast<float>(0.2 * sum) + noise(random);
        }
        at = end;
    }
    return out;
}

void FinderOneHour(benchmark::State& state) {
    static const std::vector<float> samples = one_hour();
    const HandoverParams params{{8000, 24000, 48000, 96000}, 45000, 40000, 12000, 4000, 8000};
    std::size_t spans = 0;
    for (auto _ : state) {
        BoundaryFinder finder;
        constexpr std::size_t chunk = 4608;
        for (std::size_t at = 0; at < samples.size(); at += chunk) {
            finder.push(std::span(samples).subspan(at, std::min(chunk, samples.size() - at)));
        }
        const auto handovers = finder.handovers(3600000, params);
        spans = handovers.size();
        benchmark::DoNotOptimize(handovers.data());
    }
    state.counters["spans"] = static_cast<double>(spans);
    state.counters["x_realtime"] =
        benchmark::Counter(3600.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(FinderOneHour)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
