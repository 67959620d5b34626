// Writing one hour of stereo 48 kHz audio as WAV, AIFF and FLAC, and encoding it to MP3, on one
// core (run it pinned: taskset -c 2 build/bench/bench_write). The "x_realtime" counter is how many times faster than real time each format is written.
//
// The audio is a track of the singularity-music package when it is installed (decoded once by
// FFmpeg and looped), else a synthetic mix of tones and noise.
#include <chrono>
#include <cmath>
#include <cstring>
#include <expected>
#include <filesystem>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "audio/mp3_out.h"
#include "audio/write.h"
#include "testing/testing.h"

namespace {

constexpr std::uint32_t rate = 48000;
constexpr std::uint16_t channels = 2;
constexpr double seconds = 3600.0;
constexpr std::size_t chunk_frames = 8192;

// A few minutes of interleaved stereo samples, looped to make the hour.
const std::vector<float>& source_audio() {
    static const std::vector<float> audio = [] {
        const std::filesystem::path track = "/usr/share/games/singularity/music/Awakening.ogg";
        std::vector<float> out;
        if (std::filesystem::exists(track)) {
            const auto decoded = vantorell_testing::run({"ffmpeg", "-nostdin", "-v", "error", "-i", track.string(),
                                                         "-ac", "2", "-ar", "48000", "-f", "f32le", "-"});
            out.resize(decoded.out.size() / sizeof(float));
            std::memcpy(out.data(), decoded.out.data(), out.size() * sizeof(float));
        }
        if (out.size() < std::size_t{rate} * channels * 10) {
            std::mt19937 random(7);
            std::normal_distribution<float> noise(0.0f, 0.05f);
            out.resize(std::size_t{rate} * channels * 60);
            for (std::size_t f = 0; f < out.size() / channels; ++f) {
                const double t = static_cast<double>(f) / rate;
                const float tone = static_cast<float>(0.3 * std::sin(2 * M_PI * 55 * t) + 0.2 * std::sin(2 * M_PI * 440 * t));
                out[f * 2] = tone + noise(random);
                out[f * 2 + 1] = tone * 0.8f + noise(random);
            }
        }
        out.resize(out.size() / (chunk_frames * channels) * chunk_frames * channels);
        return out;
    }();
    return audio;
}

// Writes the hour to `path` through PcmFile; the error's text on failure.
std::expected<void, std::string> write_hour(const std::filesystem::path& path) {
    const auto& audio = source_audio();
    auto file = vantorell_audio::PcmFile::create(path, rate, channels);
    if (!file) return std::unexpected(file.error().text());
    const std::size_t total = static_cast<std::size_t>(seconds * rate) * channels;
    const std::size_t chunk = chunk_frames * channels;
    for (std::size_t done = 0; done < total; done += chunk) {
        const std::size_t at = done % audio.size();
        const std::size_t n = std::min({chunk, total - done, audio.size() - at});
        if (auto written = file->write_interleaved(std::span(audio).subspan(at, n)); !written) {
            return std::unexpected(written.error().text());
        }
    }
    if (auto finished = std::move(*file).finalize(); !finished) return std::unexpected(finished.error().text());
    return {};
}

void report(benchmark::State& state, const std::filesystem::path& path, double elapsed_s) {
    state.counters["x_realtime"] = seconds * static_cast<double>(state.iterations()) / elapsed_s;
    state.counters["MB"] = static_cast<double>(std::filesystem::file_size(path)) / 1e6;
}

void BM_WriteHour(benchmark::State& state, const char* name) {
    source_audio();
    vantorell_testing::TempDir dir;
    const auto path = dir / name;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (auto written = write_hour(path); !written) {
            state.SkipWithError(written.error().c_str());
            return;
        }
    }
    report(state, path, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}

// The MP3 copy of an hour-long WAV take: reading, 16-bit conversion and LAME at 320 kbit/s.
void BM_EncodeHourMp3(benchmark::State& state) {
    vantorell_testing::TempDir dir;
    const auto source = dir / "hour.wav";
    if (auto written = write_hour(source); !written) {
        state.SkipWithError(written.error().c_str());
        return;
    }
    const auto destination = dir / "hour.mp3";
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (auto encoded = vantorell_audio::mp3_out::encode_mp3(source, destination); !encoded) {
            state.SkipWithError(encoded.error().text().c_str());
            return;
        }
    }
    report(state, destination, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}

BENCHMARK_CAPTURE(BM_WriteHour, wav, "hour.wav")->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(BM_WriteHour, aiff, "hour.aiff")->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(BM_WriteHour, flac, "hour.flac")->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_EncodeHourMp3)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
