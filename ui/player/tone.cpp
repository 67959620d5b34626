#include "ui/player/tone.h"

#include <cmath>

namespace vantorell_ui::play {

namespace {

// 2π·f0 for the three centres.
constexpr double LOW_W = 753.9822368615503;   // 120 Hz
constexpr double MID_W = 6283.185307179586;   // 1000 Hz
constexpr double HIGH_W = 50265.48245743669;  // 8000 Hz
constexpr double SHELF_ALPHA = 0.7071067811865476; // slope 1
constexpr double PEAK_ALPHA = 0.5;                 // Q 1

// The highest centre, as a fraction of the rate, at which a band still runs. The shelves' poles
// leave the unit circle as the centre nears Nyquist (at 8 kHz and 11025 Hz they sit at 2.25), so
// a band above this is switched off instead of ringing up to infinity.
constexpr double MAX_CENTRE = 0.45;

enum class Shape { LowShelf, Peak, HighShelf };

Section design(Shape shape, double w0, float gain_db) {
    const double a = std::pow(10.0, static_cast<double>(gain_db) / 40.0);
    const double c = std::cos(w0);
    const double s = std::sin(w0);
    double b0, b1, b2, a0, a1, a2;
    switch (shape) {
    case Shape::LowShelf: {
        const double k = 2.0 * std::sqrt(a) * (s * SHELF_ALPHA);
        b0 = a * ((a + 1) - (a - 1) * c + k);
        b1 = 2 * a * ((a - 1) - (a + 1) * c);
        b2 = a * ((a + 1) - (a - 1) * c - k);
        a0 = (a + 1) + (a - 1) * c + k;
        a1 = -2 * ((a - 1) + (a + 1) * c);
        a2 = (a + 1) + (a - 1) * c - k;
        break;
    }
    case Shape::Peak: {
        const double alpha = s * PEAK_ALPHA;
        b0 = 1 + alpha * a;
        b1 = -2 * c;
        b2 = 1 - alpha * a;
        a0 = 1 + alpha / a;
        a1 = -2 * c;
        a2 = 1 - alpha / a;
        break;
    }
    case Shape::HighShelf: {
        const double k = 2.0 * std::sqrt(a) * (s * SHELF_ALPHA);
        b0 = a * ((a + 1) + (a - 1) * c + k);
        b1 = -2 * a * ((a - 1) + (a + 1) * c);
        b2 = a * ((a + 1) + (a - 1) * c - k);
        a0 = (a + 1) - (a - 1) * c + k;
        a1 = 2 * ((a - 1) - (a + 1) * c);
        a2 = (a + 1) - (a - 1) * c - k;
        break;
    }
    }
    return Section{b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0};
}

// Builds one band for both channels; returns whether it is on.
bool band(Shape shape, double centre_hz, double two_pi_f0, float gain_db, std::uint32_t rate, Section& left,
          Section& right) {
    const bool on = std::isfinite(gain_db) && std::fabs(gain_db) >= 0.05f && centre_hz < MAX_CENTRE * rate;
    left = right = on ? design(shape, two_pi_f0 / rate, gain_db) : Section{};
    return on;
}

} // namespace

void Tone::set(const ToneSettings& settings, std::uint32_t rate) {
    low_on = band(Shape::LowShelf, 120.0, LOW_W, settings.low, rate, left_low, right_low);
    mid_on = band(Shape::Peak, 1000.0, MID_W, settings.mid, rate, left_mid, right_mid);
    high_on = band(Shape::HighShelf, 8000.0, HIGH_W, settings.high, rate, left_high, right_high);
}

void Tone::process(std::span<float> stereo) {
    if (!active()) return;
    const std::size_t frames = stereo.size() / 2;
    for (std::size_t i = 0; i < frames; ++i) {
        double l = stereo[2 * i];
        double r = stereo[2 * i + 1];
        if (low_on) {
            l = left_low.process(l);
            r = right_low.process(r);
        }
        if (mid_on) {
            l = left_mid.process(l);
            r = right_mid.process(r);
        }
        if (high_on) {
            l = left_high.process(l);
            r = right_high.process(r);
        }
        stereo[2 * i] = static_cast<float>(l);
        stereo[2 * i + 1] = static_cast<float>(r);
    }
}

} // namespace vantorell_ui::play
