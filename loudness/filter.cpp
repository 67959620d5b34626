/*
 * Derives the K-weighting coefficients for a sample rate, and the channel weights. Both sections
 * follow the bilinear transform, with k the tangent of pi times corner over rate. Dividing by a0
 * leaves the leading 1 that Biquad::process takes for granted.
 */
#include "loudness/filter.h"

#include <cmath>

namespace vantorell_loudness::filter {

std::pair<Biquad, Biquad> k_weight(double sample_rate) {
    Biquad shelf;
    {
        // 5284.07... is pi times the shelf's corner of about 1682 Hz.
        const double k = std::tan(5284.078578647628 / sample_rate);
        // The shelf's gain works out as 1 at 0 Hz and vh at half the sample rate.
        const double vh = 1.5848647011308556;
        const double vb = 1.2587209302325617;
        const double q = 0.7071752369554196;
        const double a0 = 1.0 + k / q + k * k;
        shelf.b0 = (vh + vb * k / q + k * k) / a0;
        shelf.b1 = 2.0 * (k * k - vh) / a0;
        shelf.b2 = (vh - vb * k / q + k * k) / a0;
        shelf.a1 = 2.0 * (k * k - 1.0) / a0;
        shelf.a2 = (1.0 - k / q + k * k) / a0;
    }
    Biquad high_pass;
    {
        // A corner of about 38 Hz.
        const double k = std::tan(119.8061151453059 / sample_rate);
        const double q = 0.5003270373238773;
        const double a0 = 1.0 + k / q + k * k;
        // The numerator sums to zero, so a constant offset is removed.
        high_pass.b0 = 1.0 / a0;
        high_pass.b1 = -2.0 / a0;
        high_pass.b2 = 1.0 / a0;
        high_pass.a1 = 2.0 * (k * k - 1.0) / a0;
        high_pass.a2 = (1.0 - k / q + k * k) / a0;
    }
    return {shelf, high_pass};
}

double channel_weight(std::size_t index) {
    return index == 3 || index == 4 ? 1.41 : 1.0;
}

} // namespace vantorell_loudness::filter
