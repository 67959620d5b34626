// The player's three-band tone control: a low shelf at 120 Hz, a peak at 1 kHz and a high shelf
// at 8 kHz, each a second-order section per channel with a gain in dB. It colours only what is
// heard; the playback thread runs every stereo frame through it before the frame is buffered.
#pragma once

#include <cstdint>
#include <span>

namespace vantorell_ui::play {

// Gains in dB; 0 is flat.
struct ToneSettings {
    float low = 0.0f;
    float mid = 0.0f;
    float high = 0.0f;

    bool operator==(const ToneSettings&) const = default;
};

// One second-order section in transposed direct form II; coefficients already divided by a0.
struct Section {
    double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
    double z1 = 0.0, z2 = 0.0;

    double process(double x) {
        const double y = b0 * x + z1;
        z1 = b1 * x - a1 * y + z2;
        z2 = b2 * x - a2 * y;
        return y;
    }
};

class Tone {
public:
    // Recomputes the six sections for these gains at this sample rate, clears their memories and
    // sets the switches. A band is off when its gain is below 0.05 dB in size (or not a finite
    // number), and also when its centre lies at or above 0.45 times the rate: there the cookbook
    // sections stop being stable.
    void set(const ToneSettings& settings, std::uint32_t rate);

    // Whether any band is applied.
    bool active() const { return low_on || mid_on || high_on; }

    // Filters interleaved stereo frames in place: each side through its own low, mid and high
    // sections, skipping the bands that are off. With no band on, nothing is touched.
    void process(std::span<float> stereo);

    Section left_low, left_mid, left_high;
    Section right_low, right_mid, right_high;
    bool low_on = false, mid_on = false, high_on = false;
};

} // namespace vantorell_ui::play
