// The input sample formats the capture component takes, with each one's conversion to 32-bit
// float (1.0 = full scale), and the copy of a run of channels out of an interleaved block that
// every input callback hands to the cue feed and the tempo ring.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "capture/device.h"

namespace vantorell_capture {

template <device::SampleFormat F> struct Sample;
template <> struct Sample<device::SampleFormat::I16> {
    using type = std::int16_t;
    static float convert(type v) { return static_cast<float>(v) / 32768.0f; }
};
template <> struct Sample<device::SampleFormat::I24> {
    using type = std::int32_t; // 24-bit value in a 32-bit word
    static float convert(type v) { return static_cast<float>(v) / 8388608.0f; }
};
template <> struct Sample<device::SampleFormat::I32> {
    using type = std::int32_t;
    static float convert(type v) { return static_cast<float>(v) / 2147483648.0f; }
};
template <> struct Sample<device::SampleFormat::F32> {
    using type = float;
    static float convert(type v) { return v; }
};
template <> struct Sample<device::SampleFormat::F64> {
    using type = double;
    static float convert(type v) { return static_cast<float>(v); }
};

// Converts channels first .. first + count - 1 of each of the first `frames` frames of `data`
// (interleaved, `channels` per frame) into a 1024-sample block on the stack, 1024 / count whole
// frames at a time, and hands each filled part to consume(std::span<const float>, count). Does
// nothing when count or frames is 0; the caller makes sure the channels lie inside a frame.
// Real-time safe.
template <device::SampleFormat F, class Consume>
void copy_span(const typename Sample<F>::type* data, std::size_t channels, std::size_t frames, std::size_t first,
               std::size_t count, Consume&& consume) {
    if (count == 0 || frames == 0) return;
    float block[1024];
    const std::size_t run = std::max<std::size_t>(1024 / count, 1);
    const std::size_t width = std::min<std::size_t>(count, 1024);
    for (std::size_t start = 0; start < frames; start += run) {
        const std::size_t n = std::min(run, frames - start);
        std::size_t k = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const auto* frame = data + (start + i) * channels + first;
            for (std::size_t c = 0; c < width; ++c) block[k++] = Sample<F>::convert(frame[c]);
        }
        consume(std::span<const float>(block, k), width);
    }
}

} // namespace vantorell_capture
