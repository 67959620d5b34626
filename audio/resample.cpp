#include "audio/resample.h"

namespace vantorell_audio {

std::vector<float> downmix_mono(std::span<const float> samples, std::size_t) {
    return {samples.begin(), samples.end()};
}

namespace resample {

Resampler::Resampler(std::uint32_t, std::uint32_t) {}

std::expected<Resampler, AudioError> Resampler::create(std::uint32_t from_rate, std::uint32_t to_rate) {
    if (from_rate == 0 || to_rate == 0) return std::unexpected(AudioError::message("sample rate must be greater than zero"));
    return Resampler(from_rate, to_rate);
}

std::expected<std::vector<float>, AudioError> Resampler::process(std::span<const float> input) {
    return std::vector<float>(input.begin(), input.end());
}

std::expected<std::vector<float>, AudioError> Resampler::finish() { return std::vector<float>{}; }

std::vector<float> Resampler::emit(bool) { return {}; }

const Resampler::Phase& Resampler::phase_for(double) { return phases_.front(); }

} // namespace resample
} // namespace vantorell_audio
