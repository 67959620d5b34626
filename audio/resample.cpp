#include "audio/resample.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>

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
// Ratios with more offsets than this (rates that share no large factor) compute weights afresh.
constexpr std::uint32_t max_table_phases = 1024;
constexpr int padded_taps = 68;         // whole vectors of four

// One tap's weight at distance d (input samples) from the output position.
double tap_weight(double d, double cutoff) {
    if (std::abs(d) >= half_width) return 0.0;
    const double x = cutoff * d;
    const double sinc = std::abs(x) < 1e-8 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
    const double theta = ((d * 0.03125 + 1.0) * 0.5) * (2.0 * std::numbers::pi);
    const double window = 0.42 - 0.5 * std::cos(theta) + 0.08 * std::cos(2.0 * theta);
    return window * sinc * cutoff;
}

// Cosine and sine of j * pi / 32 and of twice that, per tap j: the window's two cosines at an
// offset are these angles turned back by the offset's own angle.
struct WindowTable {
    std::array<double, padded_taps> cos1, sin1, cos2, sin2;
};

const WindowTable& window_table() {
    static const WindowTable table = [] {
        WindowTable t{};
        for (int j = 0; j < padded_taps; ++j) {
            const double angle = std::numbers::pi * static_cast<double>(j) / 32.0;
            t.cos1[j] = std::cos(angle);
            t.sin1[j] = std::sin(angle);
            t.cos2[j] = std::cos(2.0 * angle);
            t.sin2[j] = std::sin(2.0 * angle);
        }
        return t;
    }();
    return table;
}

// A tap at d = j - 32 - fraction has the sinc angle pi * cutoff * (j - 32) - pi * cutoff * fraction
// and the window angle pi * j / 32 - pi * fraction / 32. Expanding the sine and cosines of those
// differences leaves four trigonometric calls per output instead of three per tap. Every other
// step (the distance, the cut-off test, the sinc's divisor, the window's sum and the product) is
// the written formula's, so the weights differ from it only in the last bits of the sine and
// cosines; the two sums are taken in four interleaved parts. An output can move by one float step
// (none did in 1.76 million outputs of real music at 32, 48 and 96 kHz). The loops vectorise; the
// AVX2 copy computes the very same numbers (no fused multiply-add), only more of them at once.
[[gnu::target_clones("avx2", "default")]]
float fast_output(const double* sinc_sin, const double* sinc_cos, double cutoff, int centre_reach, double fraction, const double* samples) {
    const WindowTable& w = window_table();
    const double sinc_angle = std::numbers::pi * (cutoff * fraction);
    const double sinc_s = std::sin(sinc_angle);
    const double sinc_c = std::cos(sinc_angle);
    const double window_angle = std::numbers::pi * fraction / 32.0;
    const double s1 = std::sin(window_angle);
    const double c1 = std::cos(window_angle);
    const double s2 = 2.0 * s1 * c1;
    const double c2 = 1.0 - 2.0 * s1 * s1;
    auto weight = [&](int j, bool centre) {
        const double d = static_cast<double>(j - half_width) - fraction;
        const double sinc = centre ? 1.0 : (sinc_sin[j] * sinc_c - sinc_cos[j] * sinc_s) / (std::numbers::pi * (cutoff * d));
        const double cos_theta = w.cos1[j] * c1 + w.sin1[j] * s1;
        const double cos_2theta = w.cos2[j] * c2 + w.sin2[j] * s2;
        const double window = 0.42 - 0.5 * cos_theta + 0.08 * cos_2theta;
        return window * sinc * cutoff;
    };
    // Every tap as if it were neither the centre nor out of reach, in a loop without branches...
    alignas(32) std::array<double, padded_taps> weights;
    for (int j = 0; j < padded_taps; ++j) weights[j] = weight(j, false);
    // ...then the few taps where the formula's two tests can hold: |d| >= 32 only at the ends,
    // |cutoff * d| < 1e-8 only within centre_reach of the centre; the padding weighs nothing.
    for (const int j : {0, tap_count - 1}) {
        if (std::abs(static_cast<double>(j - half_width) - fraction) >= half_width) weights[j] = 0.0;
    }
    for (int j = half_width - centre_reach; j <= half_width + centre_reach; ++j) {
        const double d = static_cast<double>(j - half_width) - fraction;
        if (std::abs(d) < half_width && std::abs(cutoff * d) < 1e-8) weights[j] = weight(j, true);
    }
    for (int j = tap_count; j < padded_taps; ++j) weights[j] = 0.0;
    std::array<double, 4> sum_w{};
    std::array<double, 4> sum{};
    for (int j = 0; j < padded_taps; j += 4) {
        for (int k = 0; k < 4; ++k) {
            sum_w[k] += weights[j + k];
            sum[k] += samples[j + k] * weights[j + k];
        }
    }
    const double total_w = (sum_w[0] + sum_w[1]) + (sum_w[2] + sum_w[3]);
    const double total = (sum[0] + sum[1]) + (sum[2] + sum[3]);
    return std::abs(total_w) < 1e-12 ? 0.0f : static_cast<float>(total / total_w);
}

} // namespace

Resampler::Resampler(std::uint32_t from_rate, std::uint32_t to_rate)
    : phases_(to_rate / std::gcd(from_rate, to_rate)), step_whole_(from_rate / to_rate),
      step_residue_(from_rate % to_rate / std::gcd(from_rate, to_rate)),
      cutoff_(std::min(static_cast<double>(to_rate) / static_cast<double>(from_rate), 1.0)),
      pass_through_(from_rate == to_rate) {
    if (phases_ <= max_table_phases) {
        table_.resize(phases_);
        return;
    }
    // Taps farther than this from the centre have |d| > reach - 0.5, so |cutoff * d| >= 1e-8.
    while (centre_reach_ < half_width && cutoff_ * (static_cast<double>(centre_reach_ + 1) - 0.5) < 2e-8) ++centre_reach_;
    for (int j = 0; j < padded_taps; ++j) {
        const double angle = std::numbers::pi * (cutoff_ * static_cast<double>(j - half_width));
        sinc_.sin[j] = std::sin(angle);
        sinc_.cos[j] = std::cos(angle);
    }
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

namespace {

// The offset of an output at whole + residue / phases from its nearest input sample (halves go
// up), rounded once.
double fraction_of(std::uint32_t residue, std::uint32_t phases) {
    const bool up = 2 * std::uint64_t{residue} >= phases;
    return static_cast<double>(static_cast<std::int64_t>(residue) - (up ? std::int64_t{phases} : 0)) /
           static_cast<double>(phases);
}

// For each of `count` outputs (1 to 4), the sum of sample x weight over its 65 taps, taken in
// four interleaved parts: part k sums taps k, k + 4, k + 8, ... in that order, and the parts are
// added as (0 + 1) + (2 + 3). The outputs' sums are independent chains of additions, taken side by
// side so that one's additions need not wait for the last of another's. Samples are read in
// place, as floats; the padding taps 65 to 67 weigh nothing and are not read (adding their +0
// products would change no sum). The loops vectorise; the AVX2 copy computes the very same numbers.
[[gnu::target_clones("avx2", "default")]]
void weighted_sums(const float* const* samples, const double* const* weights, int count, double* sums) {
    const float* s[4];
    const double* w[4];
    for (int o = 0; o < 4; ++o) {
        s[o] = samples[o < count ? o : 0];
        w[o] = weights[o < count ? o : 0];
    }
    double part[4][4] = {};
    for (int j = 0; j < 64; j += 4) {
        for (int o = 0; o < 4; ++o) {
            for (int k = 0; k < 4; ++k) part[o][k] += static_cast<double>(s[o][j + k]) * w[o][j + k];
        }
    }
    for (int o = 0; o < count; ++o) {
        part[o][0] += static_cast<double>(s[o][64]) * w[o][64];
        sums[o] = (part[o][0] + part[o][1]) + (part[o][2] + part[o][3]);
    }
}

} // namespace

// A tap k = c + j - 32 of an output at c + fraction (c the nearest input sample) lies at
// d = (j - 32) - fraction, so the weights depend only on the fraction, that is on the residue.
const Resampler::Phase& Resampler::phase(std::uint32_t residue) {
    Phase& phase = table_[residue];
    if (phase.ready) return phase;
    const double fraction = fraction_of(residue, phases_);
    double sum = 0.0;
    for (int j = 0; j < tap_count; ++j) {
        const double w = tap_weight(static_cast<double>(j - half_width) - fraction, cutoff_);
        phase.weights[j] = w;
        sum += w;
    }
    phase.weight_sum = sum;
    phase.ready = true;
    return phase;
}

std::vector<float> Resampler::emit(bool final) {
    std::vector<float> out;
    const std::uint64_t limit = final ? total_ : (total_ > half_width ? total_ - half_width : 0);
    // An output is due while its position is below the limit, that is while its whole part is:
    // ceil(limit * to / from) outputs in all.
    if (whole_ < limit) {
        const unsigned __int128 due = (static_cast<unsigned __int128>(limit - whole_) * phases_ - residue_ +
                                       (std::uint64_t{step_whole_} * phases_ + step_residue_) - 1) /
                                      (std::uint64_t{step_whole_} * phases_ + step_residue_);
        out.reserve(static_cast<std::size_t>(due));
    }
    const std::int64_t first = static_cast<std::int64_t>(offset_);
    const std::int64_t end = first + static_cast<std::int64_t>(held_.size());
    // Outputs of the kept weights wait here in fours: their sums are taken side by side.
    const float* batch_samples[4];
    const double* batch_weights[4];
    double batch_sums[4];
    const Phase* batch_phases[4];
    alignas(32) float edge[4][tap_count];  // taps of outputs at the input's edges
    int batched = 0;
    const auto flush = [&] {
        if (batched == 0) return;
        weighted_sums(batch_samples, batch_weights, batched, batch_sums);
        for (int o = 0; o < batched; ++o) {
            const double weight_sum = batch_phases[o]->weight_sum;
            out.push_back(std::abs(weight_sum) < 1e-12 ? 0.0f : static_cast<float>(batch_sums[o] / weight_sum));
        }
        batched = 0;
    };
    const bool batch = !table_.empty() && phases_ > 1;
    for (; whole_ < limit; whole_ += step_whole_) {
        const std::uint32_t residue = residue_;
        const bool up = 2 * std::uint64_t{residue} >= phases_;
        const auto c = static_cast<std::int64_t>(whole_ + (up ? 1 : 0));
        residue_ += step_residue_;
        if (residue_ >= phases_) {
            residue_ -= phases_;
            ++whole_;
        }
        // Taps outside the held input (before the start, or past the end) read as silence.
        const std::int64_t lo = c - half_width;
        const bool inside = lo >= first && lo + tap_count <= end;
        if (batch) {
            const float* taps = edge[batched];
            if (inside) {
                taps = held_.data() + (lo - first);
            } else {
                float* copy = edge[batched];
                for (int j = 0; j < tap_count; ++j) {
                    const std::int64_t k = lo + j;
                    copy[j] = (k >= 0 && k >= first && k < end) ? held_[static_cast<std::size_t>(k - first)] : 0.0f;
                }
            }
            const Phase& p = phase(residue);
            batch_samples[batched] = taps;
            batch_weights[batched] = p.weights.data();
            batch_phases[batched] = &p;
            if (++batched == 4) flush();
            continue;
        }
        alignas(32) std::array<double, padded_taps> samples;
        if (inside) {
            const float* s = held_.data() + (lo - first);
            for (int j = 0; j < tap_count; ++j) samples[j] = static_cast<double>(s[j]);
        } else {
            for (int j = 0; j < tap_count; ++j) {
                const std::int64_t k = lo + j;
                samples[j] = (k >= 0 && k >= first && k < end) ? static_cast<double>(held_[static_cast<std::size_t>(k - first)]) : 0.0;
            }
        }
        for (int j = tap_count; j < padded_taps; ++j) samples[j] = 0.0;
        if (table_.empty()) {
            out.push_back(fast_output(sinc_.sin.data(), sinc_.cos.data(), cutoff_, centre_reach_,
                                      fraction_of(residue, phases_), samples.data()));
            continue;
        }
        // Whole ratios: the formula's own order of summing.
        const Phase& p = phase(residue);
        double acc = 0.0;
        for (int j = 0; j < tap_count; ++j) acc += samples[j] * p.weights[j];
        out.push_back(std::abs(p.weight_sum) < 1e-12 ? 0.0f : static_cast<float>(acc / p.weight_sum));
    }
    flush();
    const std::uint64_t keep = whole_ > half_width + 2 ? whole_ - (half_width + 2) : 0;
    if (keep > offset_ + trim_slack && keep - offset_ < held_.size()) {
        held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(keep - offset_));
        offset_ = keep;
    }
    return out;
}

} // namespace resample
} // namespace vantorell_audio
