// Loudness metering, limiting and levelling a file.
//
// Every benchmark reports its throughput as a multiple of real time (x_real_time) for stereo
// 44.1 kHz audio. The hour-long ones make a 635 MB take in a temporary folder; run them alone with
// --benchmark_filter=Hour.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "loudness/level.h"
#include "testing/testing.h"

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


// ---- Levelling an hour-long take, next to ffmpeg's loudnorm filter on the same file ----
//
// The take is an hour of stereo 44.1 kHz pink noise at about -18.5 LUFS whose level drifts slowly
// by a few dB (loudness range about 4 LU), made once with 16-bit samples by sox;
// VANTORELL_BENCH_TAKE names another file to use instead. Both levellers write a 24-bit WAV;
// ffmpeg runs single-threaded. For one core, run the program under `taskset -c N`. The counters
// give the multiple of real time and how far ffmpeg's ebur128 filter finds each output from the
// -14 LUFS target.

namespace fs = std::filesystem;

struct HourTake {
    vantorell_testing::TempDir dir;
    fs::path take;
    double seconds = 3600.0;

    HourTake() {
        if (const char* given = std::getenv("VANTORELL_BENCH_TAKE"); given != nullptr && *given != '\0') {
            take = given;
            const auto frames = vantorell_testing::run({"sox", "--i", "-D", take.string()});
            seconds = std::stod(frames.out);
            return;
        }
        take = dir / "hour.wav";
        vantorell_testing::must("sox -n -r 44100 -c 2 -b 16 " + vantorell_testing::quote(take.string()) +
                                " synth 3600 pinknoise tremolo 0.005 40 gain -6");
    }
};

HourTake& hour_take() {
    static HourTake take;
    return take;
}

double ffmpeg_integrated(const fs::path& path) {
    const auto result = vantorell_testing::run({"ffmpeg", "-nostdin", "-hide_banner", "-nostats", "-i", path.string(), "-af",
                                                "ebur128=metadata=1,ametadata=mode=print:key=lavfi.r128.I:file=-",
                                                "-f", "null", "-"});
    const auto at = result.out.rfind("lavfi.r128.I=");
    return at == std::string::npos ? std::nan("") : std::stod(result.out.substr(at + 13));
}

void BM_LevelFileHour(benchmark::State& state) {
    HourTake& take = hour_take();
    const fs::path output = take.dir / "ours.wav";
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto report = level::level_file(take.take, output, {});
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        if (!report) {
            state.SkipWithError(report.error().text().c_str());
            return;
        }
        state.SetIterationTime(elapsed.count());
        state.counters["x_real_time"] = take.seconds / elapsed.count();
    }
    state.counters["lu_from_target"] = ffmpeg_integrated(output) + 14.0;
}
BENCHMARK(BM_LevelFileHour)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_FfmpegLoudnormHour(benchmark::State& state) {
    HourTake& take = hour_take();
    const fs::path output = take.dir / "loudnorm.wav";
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const auto result = vantorell_testing::run({"ffmpeg", "-nostdin", "-v", "error", "-threads", "1",
                                                    "-filter_threads", "1", "-i", take.take.string(), "-af",
                                                    "loudnorm=I=-14:TP=-1", "-ar", "44100", "-c:a", "pcm_s24le",
                                                    "-y", output.string()});
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        if (result.exit_code != 0) {
            state.SkipWithError(result.err.c_str());
            return;
        }
        state.SetIterationTime(elapsed.count());
        state.counters["x_real_time"] = take.seconds / elapsed.count();
    }
    state.counters["lu_from_target"] = ffmpeg_integrated(output) + 14.0;
}
BENCHMARK(BM_FfmpegLoudnormHour)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
