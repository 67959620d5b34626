#include "audio/resample.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace vantorell_audio {

std::vector<float> downmix_mono(std::span<const float> samples, std::size_t channels) {
    if (channels <= 1) return {samples.begin(), samples.end()};
    const std::size_t frame_count = samples.size() / channels;
    const float scale = 1.0f / static_cast<float>(channels);
    std::vector<float> mono(frame_count);
    const float* frame = samples.data();
    for (std::size_t i = 0; i < frame_count; ++i, frame += channels) {
        float sum = 0.0f;
        for (std::size_t c = 0; c < channels; ++c) sum += frame[c];
        mono[i] = sum * scale;
    }
    return mono;
}

namespace resample {
namespace {

constexpr int half_width = 32;           // taps each side of the centre
constexpr int tap_count = 2 * half_width + 1;
constexpr std::size_t trim_slack = 8192; // held input kept beyond need before it is moved
constexpr std::size_t phase_cache_size = 64;

// One tap's weight at distance d (input samples) from the output position.
double tap_weight(double d, double cutoff) {
    if (std::abs(d) >= half_width) return 0.0;
    const double x = cutoff * d;
    const double sinc = std::abs(x) < 1e-8 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
    const double theta = ((d * 0.03125 + 1.0) * 0.5) * (2.0 * std::numbers::pi);
    const double window = 0.42 - 0.5 * std::cos(theta) + 0.08 * std::cos(2.0 * theta);
    return window * sinc * cutoff;
}

} // namespace

Resampler::Resampler(std::uint32_t from_rate, std::uint32_t to_rate)
    : step_(static_cast<double>(from_rate) / static_cast<double>(to_rate)),
      cutoff_(std::min(static_cast<double>(to_rate) / static_cast<double>(from_rate), 1.0)),
      pass_through_(from_rate == to_rate) {
    phases_.reserve(phase_cache_size);
}

std::expected<Resampler, AudioError> Resampler::create(std::uint32_t from_rate, std::uint32_t to_rate) {
    if (from_rate == 0 || to_rate == 0) return std::unexpected(AudioError::message("sample rate must be greater than zero"));
    return Resampler(from_rate, to_rate);
}

std::expected<std::vector<float>, AudioError> Resampler::process(std::span<const float> input) {
    if (pass_through_) return std::vector<float>(input.begin(), input.end());
    held_.insert(held_.end(), input.begin(), input.end());
    total_ += input.size();
    return emit(false);
}

std::expected<std::vector<float>, AudioError> Resampler::finish() {
    if (pass_through_) return std::vector<float>{};
    held_.insert(held_.end(), half_width, 0.0f);
    return emit(true);
}

// The weights of an output at position c + fraction (c the nearest integer) depend only on the
// fraction: a tap k = c + j lies at d = k - position, and since position - c is exact in binary
// floating point, d rounds to the same double as j - fraction. Converting 44100 Hz to 11025 Hz
// (or any integer ratio) needs a single set of weights; other ratios keep a few recent ones.
const Resampler::Phase& Resampler::phase_for(double fraction) {
    for (const Phase& phase : phases_) {
        if (phase.fraction == fraction) return phase;
    }
    // Ratios whose offsets never repeat overwrite the cache in turn.
    Phase& phase = phases_.size() < phase_cache_size ? phases_.emplace_back() : phases_[next_victim_++ % phase_cache_size];
    phase.fraction = fraction;
    double sum = 0.0;
    for (int j = 0; j < tap_count; ++j) {
        const double w = tap_weight(static_cast<double>(j - half_width) - fraction, cutoff_);
        phase.weights[j] = w;
        sum += w;
    }
    phase.weight_sum = sum;
    return phase;
}

std::vector<float> Resampler::emit(bool final) {
    std::vector<float> out;
    const double limit = static_cast<double>(final ? total_ : (total_ > half_width ? total_ - half_width : 0));
    if (position_ < limit) out.reserve(static_cast<std::size_t>((limit - position_) / step_) + 1);
    const std::int64_t first = static_cast<std::int64_t>(offset_);
    const std::int64_t end = first + static_cast<std::int64_t>(held_.size());
    while (position_ < limit) {
        const double centre = std::round(position_);
        const auto c = static_cast<std::int64_t>(centre);
        const Phase& phase = phase_for(position_ - centre);
        // Taps outside the held input (before the start, or past the end) read as silence.
        const std::int64_t lo = c - half_width;
        double acc = 0.0;
        if (lo >= first && lo + tap_count <= end) {
            const float* s = held_.data() + (lo - first);
            for (int j = 0; j < tap_count; ++j) acc += static_cast<double>(s[j]) * phase.weights[j];
        } else {
            for (int j = 0; j < tap_count; ++j) {
                const std::int64_t k = lo + j;
                const double sample = (k >= 0 && k >= first && k < end) ? static_cast<double>(held_[static_cast<std::size_t>(k - first)]) : 0.0;
                acc += sample * phase.weights[j];
            }
        }
        out.push_back(std::abs(phase.weight_sum) < 1e-12 ? 0.0f : static_cast<float>(acc / phase.weight_sum));
        position_ += step_;
    }
    const double floor_position = std::floor(position_);
    const std::uint64_t keep = floor_position > half_width + 2 ? static_cast<std::uint64_t>(floor_position) - (half_width + 2) : 0;
    if (keep > offset_ + trim_slack && keep - offset_ < held_.size()) {
        held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(keep - offset_));
        offset_ = keep;
    }
    return out;
}

} // namespace resample
} // namespace vantorell_audio
