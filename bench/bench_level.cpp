// Loudness metering, limiting and levelling a file.
//
// The stage benchmarks report throughput as a multiple of real time for stereo 44.1 kHz audio.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "loudness/level.h"

namespace {

using namespace vantorell_loudness;

constexpr unsigned rate = 44100;

// 60 s of stereo noise whose level wanders by +-10 dB.
const std::vector<float>& minute_of_music() {
    static const std::vector<float> samples = [] {
        std::mt19937 random(1);
        std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
        std::vector<float> out(2 * 60 * rate);
        for (std::size_t i = 0; i < out.size(); ++i) {
            const double t = static_cast<double>(i / 2) / rate;
            out[i] = uniform(random) * static_cast<float>(0.1 * std::pow(10.0, 0.5 * std::sin(t / 3.0)));
        }
        return out;
    }();
    return samples;
}

void report_real_time(benchmark::State& state, double seconds_per_iteration) {
    state.counters["x_real_time"] = benchmark::Counter(seconds_per_iteration * static_cast<double>(state.iterations()),
                                                       benchmark::Counter::kIsRate);
}

void BM_MeterPush(benchmark::State& state) {
    const auto& samples = minute_of_music();
    for (auto _ : state) {
        level::Meter meter(rate, 2);
        for (std::size_t at = 0; at < samples.size(); at += 16384) {
            meter.push(std::span(samples).subspan(at, std::min<std::size_t>(16384, samples.size() - at)));
        }
        benchmark::DoNotOptimize(std::move(meter).finish());
    }
    report_real_time(state, 60.0);
}
BENCHMARK(BM_MeterPush)->Unit(benchmark::kMillisecond);

// Tone then a minute of digital silence: the filters ring down towards subnormal numbers.
void BM_MeterSilenceAfterMusic(benchmark::State& state) {
    std::vector<float> samples(minute_of_music().begin(), minute_of_music().begin() + 2 * rate);
    samples.resize(2 * 61 * rate, 0.0f);
    for (auto _ : state) {
        level::Meter meter(rate, 2);
        meter.push(samples);
        benchmark::DoNotOptimize(std::move(meter).finish());
    }
    report_real_time(state, 61.0);
}
BENCHMARK(BM_MeterSilenceAfterMusic)->Unit(benchmark::kMillisecond);

void BM_Limiter(benchmark::State& state) {
    const auto& samples = minute_of_music();
    std::vector<float> loud(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) loud[i] = samples[i] * 8.0f;
    std::vector<float> out;
    out.reserve(loud.size());
    for (auto _ : state) {
        out.clear();
        level::Limiter limiter(rate, 2, -1.0f);
        for (std::size_t at = 0; at < loud.size(); at += 2) limiter.process_frame(std::span(loud).subspan(at, 2), out);
        limiter.flush(out);
        benchmark::DoNotOptimize(out.data());
    }
    report_real_time(state, 60.0);
}
BENCHMARK(BM_Limiter)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
