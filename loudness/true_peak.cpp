#include "loudness/true_peak.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace vantorell_loudness::level {

namespace {

// Keeps the larger of `best` and |candidate|, skipping a candidate that is not a number.
inline float take_peak(float best, float candidate) {
    const float magnitude = std::fabs(candidate);
    return magnitude > best ? magnitude : best;
}

// Shape of the Kaiser window: a main lobe narrow enough to keep the band flat to 0.4 of the
// sample rate with 32 taps, side lobes low enough to keep images out.
constexpr double kaiser_beta = 4.5;

double kaiser(double x) {
    if (x <= -1.0 || x >= 1.0) return 0.0;
    return std::cyl_bessel_i(0.0, kaiser_beta * std::sqrt(1.0 - x * x)) / std::cyl_bessel_i(0.0, kaiser_beta);
}

double sinc(double x) {
    if (x == 0.0) return 1.0;
    const double a = std::numbers::pi * x;
    return std::sin(a) / a;
}

} // namespace

const TruePeak::Weights& TruePeak::weights() {
    static const Weights table = [] {
        constexpr double half = static_cast<double>(taps / 2);
        std::array<std::array<double, taps>, 2> point{};  // the points at 1/4 and 1/2
        for (std::size_t k = 0; k < 2; ++k) {
            // The point at p between the frames half - 1 and half of the window (0-based).
            const double p = static_cast<double>(k + 1) / 4.0;
            double sum = 0.0;
            for (std::size_t j = 0; j < taps; ++j) {
                const double t = p - (static_cast<double>(j) - (half - 1.0));
                point[k][j] = sinc(t) * kaiser(t / half);
                sum += point[k][j];
            }
            // Each point passes a constant unchanged.
            for (double& weight : point[k]) weight /= sum;
        }
        Weights w{};
        for (std::size_t j = 0; j < taps / 2; ++j) {
            const std::size_t mirror = taps - 1 - j;
            w.even[j] = static_cast<float>(0.5 * (point[0][j] + point[0][mirror]));
            w.odd[j] = static_cast<float>(0.5 * (point[0][j] - point[0][mirror]));
            w.half[j] = static_cast<float>(0.5 * (point[1][j] + point[1][mirror]));
        }
        return w;
    }();
    return table;
}

TruePeak::TruePeak(std::uint16_t channels)
    : weights_(&weights()), channels_(std::max<std::size_t>(channels, 1)), history_(channels_ * 2 * taps, 0.0f) {}

float TruePeak::points_peak(const Weights& w, const float* window) {
    // Four taps at a time from each end of the window (see `Weights`); the sums stay in registers.
    using Vector = float __attribute__((vector_size(16)));
    using Order = int __attribute__((vector_size(16)));
    static_assert(taps % 8 == 0);
    const auto load = [](const float* from) {
        Vector v;
        std::memcpy(&v, from, sizeof v);
        return v;
    };
    Vector even = {}, odd = {}, half = {};
    for (std::size_t j = 0; j < taps / 2; j += 4) {
        const Vector front = load(window + j);
        const Vector back = __builtin_shuffle(load(window + taps - 4 - j), Order{3, 2, 1, 0});
        const Vector sum = front + back;
        even += sum * load(w.even.data() + j);
        half += sum * load(w.half.data() + j);
        odd += (front - back) * load(w.odd.data() + j);
    }
    const auto total = [](Vector s) { return (s[0] + s[1]) + (s[2] + s[3]); };
    const float e = total(even);
    const float o = total(odd);
    float g = take_peak(0.0f, e + o);
    g = take_peak(g, total(half));
    return take_peak(g, e - o);
}

TruePeak::Reading TruePeak::push(const float* frame) {
    Reading r;
    for (std::size_t c = 0; c < channels_; ++c) {
        const float* h = history_.data() + c * 2 * taps;
        // The points come from the window that ends with the previous frame: reading the sample
        // just stored through the vector loads would wait for the store to complete.
        r.points = std::max(r.points, points_peak(*weights_, h + at_ + 1));
        r.samples = take_peak(r.samples, frame[c]);
    }
    at_ = at_ + 1 == taps ? 0 : at_ + 1;
    for (std::size_t c = 0; c < channels_; ++c) {
        float* h = history_.data() + c * 2 * taps;
        h[at_] = frame[c];
        h[at_ + taps] = frame[c];
    }
    return r;
}

float TruePeak::drain() const {
    float g = 0.0f;
    float window[2 * taps];
    for (std::size_t c = 0; c < channels_; ++c) {
        // The channel's last `taps` samples followed by zeros; the window of the last frame and
        // those ending at each of the zeros hold the gaps the pushes have not yet completed.
        const float* h = history_.data() + c * 2 * taps + at_ + 1;
        std::copy(h, h + taps, window);
        std::fill(window + taps, window + 2 * taps, 0.0f);
        for (std::size_t k = 0; k < delay; ++k) g = std::max(g, points_peak(*weights_, window + k));
    }
    return g;
}

} // namespace vantorell_loudness::level
