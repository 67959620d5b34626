// K-weighting: the high shelf and high-pass pair applied to every channel before loudness is
// measured, and the per-channel power weights.
#pragma once

#include <cstddef>
#include <utility>

namespace vantorell_loudness::filter {

// One second-order IIR section in transposed direct form II. The coefficients are already
// divided by the design's a0; the two state words start at zero.
struct Biquad {
    double b0 = 0, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
    double s1 = 0, s2 = 0;

    double process(double x) {
        double y = b0 * x + s1;
        s1 = b1 * x - a1 * y + s2;
        s2 = b2 * x - a2 * y;
        return y;
    }
};

// The two sections for `sample_rate` Hz: the high shelf (about +4 dB above 1.7 kHz) first, the
// 38 Hz high-pass second. Both numerators are divided by a0, the high-pass's included.
std::pair<Biquad, Biquad> k_weight(double sample_rate);

// The power weight of channel `index` (from 0): 1.41 for the fourth and fifth channels (the
// surrounds of a 5.1 layout), 1.0 for every other channel.
double channel_weight(std::size_t index);

} // namespace vantorell_loudness::filter
