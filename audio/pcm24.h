// The one rule by which the WAV, AIFF and FLAC writers turn float samples into 24-bit integers.
#pragma once

#include <cstdint>

namespace vantorell_audio {

// Clamps to [-1, 1] (NaN counts as 0), multiplies by 8388607 in single precision and rounds to
// the nearest integer, halves away from zero: 1.0 -> 8388607, -1.0 -> -8388607, 0.5 -> 4194304.
// Branch-free so that the writers' conversion loops vectorise.
inline std::int32_t to_pcm24(float sample) {
    float x = sample == sample ? sample : 0.0f;
    x = x > 1.0f ? 1.0f : x;
    x = x < -1.0f ? -1.0f : x;
    const float scaled = x * 8388607.0f;
    const auto whole = static_cast<std::int32_t>(scaled); // toward zero; |scaled| < 2^23
    // The fraction of a float of this size is exact, so the comparison decides the rounding.
    const float fraction = scaled - static_cast<float>(whole);
    return whole + (fraction >= 0.5f) - (fraction <= -0.5f);
}

} // namespace vantorell_audio
