// Inter-sample peaks of a stream, read at four times its sample rate.
//
// A true-peak meter reads a stream between its samples: it interpolates the points a quarter, a
// half and three quarters of the way from each sample to the next and takes the largest magnitude
// of those and of the samples. `TruePeak` does the same, frame by frame, with a windowed-sinc
// interpolator of `taps` frames that follows the ideal band-limited curve within 0.5 % up to 0.4
// of the sample rate (17.6 kHz at 44.1 kHz) and within 1 % up to 0.45; less closely above, where
// music carries little of its level.
//
// Rules it keeps:
// - The stream is taken to be silent before its first frame, as a meter that starts with it.
// - `push` of frame n reads the samples of frame n and the three points between frames
//   n - delay and n - delay + 1 (points that need frames before the start take them as 0), over
//   all channels. A point or sample that is not a number is skipped.
// - `drain` reads the points that the next `delay` pushes would have completed had silence
//   followed the stream, and leaves the detector as it was; the reading of a whole stream is the
//   largest of every push and the drain.
// - A reading is never below the sample peak; a lone sample of 1.0 has points of about 0.90 beside
//   it (the curve a quarter of a sample away).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vantorell_loudness::level {

class TruePeak {
public:
    // Frames the interpolator spans: from taps / 2 - 1 frames before a gap to taps / 2 after.
    static constexpr std::size_t taps = 32;
    // Frames between the newest frame and the gap whose points it completes (a frame more than
    // the interpolator needs, so that it never waits for the newest sample to be stored).
    static constexpr std::size_t delay = taps / 2 + 1;

    // Largest magnitudes (linear).
    struct Reading {
        float samples = 0.0f;  // of the samples
        float points = 0.0f;   // of the interpolated points
        float peak() const { return samples > points ? samples : points; }
    };

    // `channels` of 0 counts as 1.
    explicit TruePeak(std::uint16_t channels);

    // Takes exactly one frame of `channels` samples.
    Reading push(const float* frame);

    // The largest of the points that follow, as though silence followed the stream.
    float drain() const;

private:
    // The weights of the window's frames (oldest first) for the points at 1/4, 1/2 and 3/4. The
    // point at 3/4 weighs the window as the one at 1/4 weighs it reversed, and the one at 1/2
    // weighs it symmetrically, so the first half of the window and the reversed second half give
    // all three: their sum through `even` and `half`, their difference through `odd`, and the
    // points are even + odd, half and even - odd.
    struct Weights {
        alignas(16) std::array<float, taps / 2> even;  // the symmetric part of the point at 1/4
        alignas(16) std::array<float, taps / 2> odd;   // its antisymmetric part
        alignas(16) std::array<float, taps / 2> half;  // the point at 1/2
    };
    static const Weights& weights();
    static float points_peak(const Weights& w, const float* window);

    const Weights* weights_;

    std::size_t channels_;
    // Per channel, the last `taps` samples twice over, so that the window ending at the newest
    // sample always lies in one piece: channel c's window starts at history_[c * 2 * taps + at_ + 1].
    std::vector<float> history_;
    std::size_t at_ = 0;
};

} // namespace vantorell_loudness::level
