// Downmix and sample-rate conversion: the two steps that bring any decoded audio to the mono
// 11025 Hz signal that fingerprinting works on (and odd rates to 48000 Hz for the MP3 encoder).
#pragma once

#include <cstddef>
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "audio/error.h"

namespace vantorell_audio {

// The average of each interleaved frame; a trailing partial frame is dropped. A channel count of
// 0 or 1 returns the samples unchanged.
std::vector<float> downmix_mono(std::span<const float> samples, std::size_t channels);

namespace resample {

// Streaming windowed-sinc conversion of one channel: a 65-tap Blackman-windowed sinc around each
// output position, normalised by the sum of its weights, with 32 input samples of look-ahead.
// Feed any number of chunks through process() and call finish() once; the outputs of all calls,
// concatenated, are the converted stream (ceil(inputs * to / from) samples).
class Resampler {
public:
    // AudioError::Message "sample rate must be greater than zero" when either rate is 0.
    static std::expected<Resampler, AudioError> create(std::uint32_t from_rate, std::uint32_t to_rate);

    // The outputs that have their look-ahead after `input` is appended.
    std::expected<std::vector<float>, AudioError> process(std::span<const float> input);
    // The remaining outputs, reading silence past the end of the input.
    std::expected<std::vector<float>, AudioError> finish();

    // The step that process() and finish() end with: every output below the input's total (or,
    // without `final`, below it minus the look-ahead).
    std::vector<float> emit(bool final);

private:
    Resampler(std::uint32_t from_rate, std::uint32_t to_rate);

    // The 65 tap weights for one fractional offset of the output position from its nearest input
    // sample, and their sum. They depend on nothing else, so they are computed once per offset.
    struct Phase {
        double fraction = 0.0;
        std::array<double, 65> weights{};
        double weight_sum = 0.0;
    };
    const Phase& phase_for(double fraction);

    // The input position of output n, n * from / to, rounded once (a running sum of the step
    // would drift from it by over a sample in a few hours).
    double position_of(std::uint64_t n) const;

    std::vector<float> held_;
    std::uint32_t from_ = 1;
    std::uint32_t to_ = 1;
    std::uint64_t emitted_ = 0; // outputs given so far
    std::uint64_t total_ = 0;
    std::uint64_t offset_ = 0;
    double cutoff_ = 1.0;
    bool pass_through_ = false;
    bool whole_step_ = false; // from_rate is a multiple of to_rate: offsets repeat, weights are cached
    // Ratios that are not whole numbers (their offsets rarely repeat) compute each output's
    // weights afresh by angle addition from these per-tap sines and cosines of
    // pi * cutoff * (j - 32), padded to 68 taps.
    struct SincTable {
        std::array<double, 68> sin{};
        std::array<double, 68> cos{};
    };
    SincTable sinc_;
    int centre_reach_ = 0; // taps each side of the centre whose sinc term may be the limit 1
    std::vector<Phase> phases_;
    std::size_t next_victim_ = 0;
};

} // namespace resample
} // namespace vantorell_audio
