// Loudness measurement and levelling.
//
// A `Meter` K-weights every channel of an interleaved float stream and keeps the mean power of
// each 100 ms block; the integrated loudness (gated, LUFS), a short-term curve (one value per
// block over a 3 s window centred on it) and the loudness range (LU) are pure functions of that
// block list. `plan_gains` turns the block list into one smoothed gain per block, and `Limiter`
// holds the levelled stream's inter-sample peaks under a ceiling. `level_file` puts them
// together: it meters a recording, then decodes it again, applies the gains, limits and writes a
// 24-bit copy, and reports the loudness before and after and the true peak of the copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "loudness/error.h"
#include "loudness/filter.h"
#include "loudness/true_peak.h"

namespace vantorell_loudness {

// The levelling settings.
struct LevelParams {
    float target_lufs = -14.0f;  // short-term loudness the gains aim at (LUFS)
    float max_boost = 8.0f;      // largest gain the plan applies (dB)
    float max_cut = 12.0f;       // largest attenuation the plan applies (dB, a positive number)
    float tau = 6.0f;            // time constant of the gain smoothing (seconds, positive)
    float true_peak = -1.0f;     // ceiling of the limiter (dBTP)
};

// What a levelling run measured.
struct LevelReport {
    float lufs_in = 0;    // integrated loudness of the input (LUFS)
    float lufs_out = 0;   // integrated loudness of the output (LUFS)
    float range_in = 0;   // loudness range of the input (LU)
    float range_out = 0;  // loudness range of the output (LU)
    float true_peak = 0;  // true peak of the output as a true-peak meter reads it (dBTP; -120 for silence)
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
};

namespace level {

using vantorell_loudness::LevelParams;
using vantorell_loudness::LevelReport;

// Loudness of a mean power: 10*log10(p) - 0.691 LUFS, or the floor -200 for p <= 1e-20.
double loudness_of(double power);

// Streaming block meter: construct, push interleaved samples any number of times, finish once.
// Filters and powers are double precision. Samples that are not finite count as silence.
class Meter {
public:
    // `channels` of 0 counts as 1.
    Meter(std::uint32_t sample_rate, std::uint16_t channels);

    // Uses the whole frames of `samples`; a trailing partial frame is ignored, not carried over.
    void push(std::span<const float> samples);

    // The power of every block, in time order; a last partial block counts when it holds more
    // than half a block.
    std::vector<double> finish() &&;

    // Frames per block: a tenth of the sample rate, at least 1.
    std::size_t block_len() const { return block_len_; }

private:
    struct Channel {
        filter::Biquad shelf;
        filter::Biquad high_pass;
        double weight;
    };
    std::vector<Channel> filters_;
    std::vector<double> blocks_;
    std::size_t channels_;
    std::size_t block_len_;
    std::size_t filled_ = 0;
    double sum_ = 0;
};

// Gated integrated loudness in LUFS: -200 for no blocks, the plain mean for 1 to 3 blocks, else
// 400 ms windows gated at -70 LUFS and then 10 LU below their mean (-70 when none passes).
double gated_integrated(std::span<const double> blocks);

// One short-term loudness per block (LUFS): the mean power of the blocks from 1.5 s before to
// 1.5 s after the block's start, -200 where fewer than 4 blocks fall in that window.
std::vector<float> short_term(std::span<const double> blocks);

// Loudness range in LU: the 95th minus the 10th percentile (nearest rank below, no
// interpolation) of the short-term values above -45; 0 when fewer than 4 qualify.
float loudness_range(std::span<const float> short_term);

// One linear gain per block that brings the short-term loudness towards the target within the
// boost and cut limits, smoothed with the time constant `tau`. Blocks quieter than -50 LUFS want
// 0 dB. Expects -max_cut <= max_boost.
std::vector<float> plan_gains(std::span<const double> blocks, const LevelParams& params);

// Lookahead true-peak limiter. Each frame's peak estimate is the largest of its samples and of
// the inter-sample points a true-peak meter reads near it (`TruePeak`, four times oversampled,
// the points raised by `point_margin`); the points between two frames are read
// `TruePeak::delay` frames later and join the estimate of the frame read then. An envelope drops
// at once to what the loudest estimate of the next `lookahead` frames allows and recovers with a
// 50 ms time constant. The gain applied is the envelope's average over its last
// `lookahead` - `TruePeak::taps` frames: a drop becomes a ramp that has ended before the
// interpolator's span around the estimate that asked for it begins (a step in the gain would
// itself raise the points between the samples it falls between).
//
// Rules it keeps:
// - As many frames come out as went in, in order, each sample scaled by a gain in (0, 1].
// - No output sample exceeds the ceiling (beyond one rounding step).
// - With a lookahead longer than the interpolator's span (from 3300 Hz up), the gain over the
//   whole span around every point is at most what the point allows, so the output's true peak,
//   as an ideal band-limited meter reads it, stays within 0.1 dB of the ceiling wherever the
//   music lies below 0.45 of the sample rate.
// - A stream whose every estimate is at most the ceiling passes unchanged.
class Limiter {
public:
    Limiter(std::uint32_t sample_rate, std::uint16_t channels, float ceiling_dbtp);

    // Takes exactly one frame; appends nothing while the delay line fills, afterwards the frame
    // that has waited `lookahead` frames.
    void process_frame(std::span<const float> frame, std::vector<float>& out);

    // Appends every frame still held. Afterwards as many frames have come out as went in.
    void flush(std::vector<float>& out);

    // Largest absolute value of any sample output so far.
    float peak() const { return peak_; }
    std::size_t lookahead() const { return lookahead_; }

    // The interpolated points are held this much further under the ceiling than the samples
    // (10^(0.05 / 20): 0.05 dB): room for the interpolator's own error towards the top of the
    // band and for the ripple of a changing gain. Samples are exact and may reach the ceiling.
    static constexpr float point_margin = 1.0057731f;

private:
    float target_for(float loudest) const;
    void emit(const float* frame, float loudest, std::vector<float>& out);

    std::size_t channels_;
    std::size_t lookahead_;
    std::vector<float> delay_;   // lookahead x channels samples, one frame per slot
    std::vector<float> peaks_;   // the peak estimate of the frame in each slot
    TruePeak detector_;          // the peak estimate of each frame received
    // The gain is the envelope averaged over the last `smoothing_` frames (its last
    // smoothing_ x channels values), which turns each drop into a ramp.
    std::size_t smoothing_;
    std::vector<float> envelope_;
    std::size_t envelope_at_ = 0;
    double envelope_sum_ = 0.0;
    bool smoothing_started_ = false;
    std::size_t pos_ = 0;
    std::size_t filled_ = 0;
    float gain_ = 1.0f;          // the envelope: instant attack, exponential release
    float release_;
    float ceiling_;
    float peak_ = 0.0f;

    // Running maximum of the peaks of the held frames and the newest one, over runs of
    // lookahead + 1 frames: the peaks of the run being filled, its maximum so far, and for the
    // last complete run the maximum from each position to its end.
    std::vector<float> run_peaks_;
    std::vector<float> tail_max_;
    std::size_t run_at_ = 0;
    float run_max_ = 0.0f;
};

// Refuses settings that levelling cannot use: NotFinite for the first setting (in field order)
// that is not a finite number, else NoGainRange when the boost limit is below minus the cut
// limit. The time constant's sign is checked once the input is open.
std::optional<LoudnessError> check_level_params(const LevelParams& params);

// Levels `input` into `output` (WAV, AIFF or FLAC by its extension, 24-bit): meters the input,
// plans the gains, then decodes it again, applies the gains, limits, writes and meters the
// output. The output is written beside its final name and put in place only when complete, so a
// failure leaves an earlier file of that name untouched. `progress` receives the fraction done
// (0 to 1, at most once per whole percent of each pass, never decreasing) on the calling thread,
// and 1.0 once the output is in place.
//
// Refuses, before opening anything, an output that is the input (by name or as the same file),
// settings that are not finite and a boost limit below minus the cut limit.
std::expected<LevelReport, LoudnessError> level_file_with(const std::filesystem::path& input,
                                                          const std::filesystem::path& output,
                                                          const LevelParams& params,
                                                          const std::function<void(float)>& progress);

// level_file_with without progress.
std::expected<LevelReport, LoudnessError> level_file(const std::filesystem::path& input,
                                                     const std::filesystem::path& output,
                                                     const LevelParams& params);

} // namespace level

} // namespace vantorell_loudness
