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

    // The tap weights (65, padded to 68 with zeros) for one fractional offset of the output
    // position from its nearest input sample, and their sum.
    struct Phase {
        bool ready = false;
        alignas(32) std::array<double, 68> weights{};
        double weight_sum = 0.0;
    };
    const Phase& phase(std::uint32_t residue);

    std::vector<float> held_;
    // Output n lies at n * from / to = whole + residue / phases (in lowest terms): the next
    // output's position is kept as these two integers, so it never drifts.
    std::uint64_t whole_ = 0;
    std::uint32_t residue_ = 0;
    std::uint32_t phases_ = 1;      // to / gcd(from, to): the distinct offsets an output can have
    std::uint32_t step_whole_ = 1;  // from / to
    std::uint32_t step_residue_ = 0; // (from mod to) / gcd(from, to)
    std::uint64_t total_ = 0;
    std::uint64_t offset_ = 0;
    double cutoff_ = 1.0;
    bool pass_through_ = false;
    // Ratios with a few offsets (every common pair of rates) keep the weights of each offset,
    // computed by the formula itself the first time the offset is met. Others compute each
    // output's weights afresh by angle addition from these per-tap sines and cosines of
    // pi * cutoff * (j - 32), padded to 68 taps.
    std::vector<Phase> table_;
    struct SincTable {
        std::array<double, 68> sin{};
        std::array<double, 68> cos{};
    };
    SincTable sinc_;
    int centre_reach_ = 0; // taps each side of the centre whose sinc term may be the limit 1
};

} // namespace resample
} // namespace vantorell_audio
