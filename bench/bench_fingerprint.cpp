// Fingerprint extraction throughput: ten minutes of generated music-like audio (mono, 11025 Hz)
// through one Fingerprinter on one core. The "x_realtime" counter is seconds of audio analysed
// per second of CPU time on one core.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "fingerprint/extract.h"
#include "fingerprint/index.h"
#include "fingerprint/parallel_extract.h"
#include "testing/testing.h"

namespace {

using vantorell_fingerprint::Fingerprinter;
using vantorell_fingerprint::kSampleRate;

// A deterministic four-on-the-floor pattern at 124 bpm: a decaying kick, a bass line, chords of
// harmonic tones that change every bar, a plucked melody on eighth notes and noisy hi-hats.
std::vector<float> music(double seconds) {
    const std::size_t total = static_cast<std::size_t>(seconds * kSampleRate);
    std::vector<float> out(total);
    const double rate = kSampleRate;
    const double beat = 60.0 / 124.0;
    const double two_pi = 2.0 * std::numbers::pi;
    const int scale[] = {0, 2, 3, 5, 7, 8, 10, 12};
    const int chords[][3] = {{0, 3, 7}, {5, 8, 12}, {-2, 2, 5}, {3, 7, 10}};
    std::uint32_t noise = 12345;
    auto note_hz = [](double semitones) { return 220.0 * std::pow(2.0, semitones / 12.0); };
    for (std::size_t i = 0; i < total; ++i) {
        const double t = static_cast<double>(i) / rate;
        const auto beat_index = static_cast<std::uint64_t>(t / beat);
        const double in_beat = t - static_cast<double>(beat_index) * beat;
        const std::uint64_t bar = beat_index / 4;
        const int* chord = chords[bar % 4];

        const double kick = std::sin(two_pi * (50.0 + 80.0 * std::exp(-in_beat * 30.0)) * in_beat) *
                            std::exp(-in_beat * 8.0);
        const double bass = 0.5 * std::sin(two_pi * note_hz(chord[0] - 24) * t) * (1.0 - std::exp(-in_beat * 40.0));
        double pad = 0.0;
        for (int n = 0; n < 3; ++n) {
            const double f = note_hz(chord[n]);
            for (int h = 1; h <= 4; ++h) pad += std::sin(two_pi * f * h * t) / (h * 8.0);
        }
        const double eighth = beat / 2.0;
        const auto step = static_cast<std::uint64_t>(t / eighth);
        const double in_step = t - static_cast<double>(step) * eighth;
        const double lead_hz = note_hz(12 + scale[(step * 5 + bar * 3) % 8]);
        const double lead = 0.4 * std::exp(-in_step * 6.0) *
                            (std::sin(two_pi * lead_hz * t) + 0.3 * std::sin(two_pi * 2.0 * lead_hz * t));
        noise = noise * 1664525u + 1013904223u;
        const double white = static_cast<double>(noise >> 8) / 8388608.0 - 1.0;
        const double hat = 0.15 * white * std::exp(-std::fmod(in_beat + beat / 2.0, beat) * 40.0);
        out[i] = static_cast<float>(0.3 * (kick + bass + pad + lead + hat));
    }
    return out;
}

// Ten minutes of music pushed in 4096-sample chunks through a fresh `F`, as a recording is read.
template <class F>
void fingerprint_ten_minutes(benchmark::State& state) {
    const double seconds = 600.0;
    static const std::vector<float> audio = music(seconds);
    const std::size_t chunk = 4096;
    std::size_t fingerprints = 0;
    for (auto _ : state) {
        F fingerprinter;
        for (std::size_t at = 0; at < audio.size(); at += chunk) {
            const std::size_t n = std::min(chunk, audio.size() - at);
            fingerprinter.push({audio.data() + at, n});
        }
        const auto result = std::move(fingerprinter).finish();
        fingerprints = result.size();
        benchmark::DoNotOptimize(result.data());
    }
    state.counters["x_realtime"] =
        benchmark::Counter(seconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["fingerprints"] = static_cast<double>(fingerprints);
}

void BM_FingerprintTenMinutes(benchmark::State& state) { fingerprint_ten_minutes<Fingerprinter>(state); }
BENCHMARK(BM_FingerprintTenMinutes)->Unit(benchmark::kMillisecond);

// The same ten minutes through a ParallelFingerprinter (as a recording is fingerprinted): parts
// on every core but the pushing one. Here "x_realtime" is seconds of audio per second of wall
// time; the fingerprints are the ones above.
void BM_FingerprintTenMinutesAllCores(benchmark::State& state) {
    fingerprint_ten_minutes<vantorell_fingerprint::ParallelFingerprinter>(state);
    state.counters["workers"] = static_cast<double>(vantorell_fingerprint::ParallelFingerprinter::default_workers());
}
BENCHMARK(BM_FingerprintTenMinutesAllCores)->Unit(benchmark::kMillisecond)->UseRealTime();

// A library of 2000 three-minute tracks at about 12 fingerprints a second: 4.3 million postings.
const vantorell_fingerprint::Index& library() {
    static const vantorell_fingerprint::Index index = [] {
        vantorell_fingerprint::Index built;
        std::mt19937 random(1);
        std::vector<vantorell_fingerprint::Fingerprint> prints(2160);
        for (std::uint32_t id = 1; id <= 2000; ++id) {
            for (std::size_t i = 0; i < prints.size(); ++i) {
                prints[i] = {static_cast<std::uint32_t>(random() & 0x3FFFF), static_cast<std::uint32_t>(i * 83), static_cast<std::uint16_t>(random() % 143),
                             static_cast<std::uint16_t>(1 + random() % 976)};
            }
            built.insert({id, "/music/artist/album/track " + std::to_string(id) + ".flac", "Artist", "Title", "Release",
                          1'700'000'000'000, 9'000'000, 180'000},
                         prints);
        }
        return built;
    }();
    return index;
}

void BM_IndexSave(benchmark::State& state) {
    vantorell_testing::TempDir dir;
    const auto& index = library();
    for (auto _ : state) {
        if (!index.save(dir / "library.vantorell")) state.SkipWithError("save failed");
    }
    state.counters["postings"] = static_cast<double>(index.fingerprint_count());
}
BENCHMARK(BM_IndexSave)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_IndexLoad(benchmark::State& state) {
    vantorell_testing::TempDir dir;
    if (!library().save(dir / "library.vantorell")) state.SkipWithError("save failed");
    for (auto _ : state) {
        auto loaded = vantorell_fingerprint::Index::load(dir / "library.vantorell");
        if (!loaded) state.SkipWithError("load failed");
        benchmark::DoNotOptimize(loaded);
    }
}
BENCHMARK(BM_IndexLoad)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
