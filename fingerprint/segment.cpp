/*
 * Audio goes in through push, which buffers samples and hands overlapping frames to analyse; each
 * frame leaves one chroma vector, so a vector's index doubles as its time. A later call to
 * handovers turns those vectors into one novelty curve per time scale and merges the curves by
 * maximum. Peaks of the merged curve are thinned by distance, moved later within limits and
 * converted to milliseconds as cuts. place_clip then builds each span with its clip. Where there
 * is too little audio, no scale or no peak, the result is one span over the whole duration.
 */
#include "fingerprint/segment.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "base/numeric.h"

namespace vantorell_fingerprint {
namespace {

constexpr std::size_t bin_count = BoundaryFinder::frame_len / 2 + 1;  // 2049
constexpr int band_count = 48;       // semitones from E2 up to just below E6
constexpr std::uint64_t ms_per_frame_den = 185;  // ms -> frames divides by 185, not 185.76

// Frame number to milliseconds, rounded down (about 185.76 ms a frame).
std::uint64_t frame_to_ms(std::uint64_t frame) {
    // A hop of 2048 samples lasts 2048000 / 11025 ms. Multiplying before dividing rounds only
    // once, so the error does not grow with the frame number: frame 52 gives 9659, where 52 times
    // a rounded 185 would give 9620.
    return vantorell_base::saturating_mul<std::uint64_t>(frame, 2048000) / 11025;
}

// The clip of a span [s, e): trimmed by a fifth (at most edge_ms) from each end unless that
// leaves less than min_span_ms, then at most clip_ms centred in what remains.
Handover place_clip(std::uint64_t s, std::uint64_t e, const HandoverParams& params) {
    using vantorell_base::saturating_add;
    using vantorell_base::saturating_sub;
    const std::uint64_t len = saturating_sub(e, s);
    // With edge_ms 8000 and clip_ms 12000, a 60000 ms span is trimmed by min(12000, 8000) = 8000
    // at each end. That leaves 44000, and the clip starts at 8000 + (44000 - 12000) / 2 = 24000.
    std::uint64_t trim = std::min(len / 5, params.edge_ms);
    std::uint64_t inner = saturating_sub(saturating_sub(e, trim), saturating_add(s, trim));
    if (inner < params.min_span_ms) {
        trim = 0;
        inner = len;
    }
    const std::uint64_t clip_len = std::min(inner, params.clip_ms);
    const std::uint64_t clip_start =
        saturating_add(saturating_add(s, trim), saturating_sub(inner, clip_len) / 2);
    return {s, e, clip_start, clip_len};
}

std::vector<Handover> single_span(std::uint64_t duration, const HandoverParams& params) {
    return {place_clip(0, duration, params)};
}

// Candidate frames of the combined curve, strongest first; keeps those at least `gap` frames
// from every stronger one (equal values: the earlier frame first), returned in ascending order.
std::vector<std::size_t> suppress_peaks(const std::vector<std::pair<std::size_t, float>>& candidates,
                                        std::uint64_t gap) {
    float largest = 0.0f;
    for (const auto& [frame, value] : candidates) largest = std::max(largest, value);
    // The relative part drops peaks that are weak beside the strongest one; the floor takes over
    // in flat curves. A largest value of 1.0 gives 0.4, while 0.1 would give 0.04 and is raised to
    // 0.045.
    const float threshold = std::max(0.4f * largest, 0.045f);

    std::vector<std::pair<std::size_t, float>> strong;
    for (const auto& candidate : candidates) {
        if (candidate.second >= threshold) strong.push_back(candidate);
    }
    // Candidates arrive in ascending frame order, so the sort must be stable for equal values to
    // keep the earlier frame first.
    std::stable_sort(strong.begin(), strong.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });

    std::vector<std::size_t> accepted;
    for (const auto& [frame, value] : strong) {
        // Only accepted peaks block others. With a gap of 243 and frames 100, 300 and 500 in
        // falling strength, 300 is dropped for being 200 from 100, yet 500 stays because it is 400
        // from 100.
        const bool clear = std::all_of(accepted.begin(), accepted.end(), [&](std::size_t other) {
            const std::size_t distance = frame > other ? frame - other : other - frame;
            return distance >= gap;
        });
        if (clear) accepted.push_back(frame);
    }
    std::sort(accepted.begin(), accepted.end());
    return accepted;
}

std::vector<Handover> cues_from_curves(const std::vector<std::vector<float>>& curves,
                                       const std::vector<std::uint64_t>& half_widths,
                                       std::uint64_t duration, const HandoverParams& params) {
    const std::size_t n = curves.front().size();
    std::vector<float> combined(n, 0.0f);
    for (const auto& curve : curves) {
        // Indexing by the first curve's length requires curves of equal length, which holds
        // because novelty returns one value per chroma frame.
        for (std::size_t i = 0; i < n; ++i) combined[i] = std::max(combined[i], curve[i]);
    }

    std::vector<std::pair<std::size_t, float>> candidates;
    for (std::size_t i = 1; i + 1 < n; ++i) {
        const float c = combined[i];
        // The uneven comparisons make a plateau yield one candidate, its last frame: in 0.2, 0.5,
        // 0.5, 0.3 only the second 0.5 qualifies.
        if (c >= 0.045f && c >= combined[i - 1] && c > combined[i + 1]) candidates.emplace_back(i, c);
    }
    if (candidates.empty()) return single_span(duration, params);

    // A gap of at least 1 keeps the accepted frames distinct, which the limit below relies on.
    // 45000 ms becomes 243 frames.
    const std::uint64_t gap = std::max<std::uint64_t>(params.min_gap_ms / ms_per_frame_den, 1);
    const std::vector<std::size_t> peaks = suppress_peaks(candidates, gap);

    // Move each peak later, towards where the novelty of each scale has fallen away: a peak
    // marks the middle of a blend, the next record stands alone a little after it.
    const std::uint64_t settle = params.settle_ms / ms_per_frame_den;
    std::vector<std::uint64_t> boundaries;
    std::uint64_t previous = 0;
    bool have_previous = false;
    for (std::size_t j = 0; j < peaks.size(); ++j) {
        const std::uint64_t p = peaks[j];
        const std::uint64_t next = j + 1 < peaks.size() ? peaks[j + 1] : n - 1;
        // Stopping one frame short of the next peak keeps the boundaries in order. For the last
        // peak the limit is at most n - 2, so reading curve[fall + 1] stays in range.
        const std::uint64_t limit = std::min(next - 1, vantorell_base::saturating_add(p, settle));
        std::uint64_t refined = p;
        for (std::size_t s = 0; s < curves.size(); ++s) {
            const auto& curve = curves[s];
            // A scale that shows hardly any novelty at this peak has no say in where the boundary
            // goes.
            if (!(curve[p] >= 0.03f)) continue;
            const float thr = std::max(0.55f * curve[p], 0.03f);
            std::uint64_t fall = p;
            while (fall < limit && curve[fall + 1] >= thr) ++fall;
            // A wide window makes the curve fall slowly even after an abrupt change, so 45% of the
            // half-width is taken back. Between two steady, unrelated chords the unsmoothed curve
            // passes 55% about a third of a half-width after the cut; the subtraction then lands
            // before p and the clamp returns it to p. Only a longer decline moves the boundary.
            std::uint64_t candidate = vantorell_base::saturating_sub(
                fall, vantorell_base::saturating_mul<std::uint64_t>(45, half_widths[s]) / 100);
            candidate = std::min(std::max(candidate, p), limit);
            // The scale asking for the latest position wins.
            refined = std::max(refined, candidate);
        }

        const std::uint64_t ms = frame_to_ms(refined);
        if (ms == 0 || ms >= duration) continue;
        // Moving peaks can bring them closer than the gap they were chosen with. If frame 300
        // moves to 400 and the next peak stays at 550, they are 27864 ms apart, and with a minimum
        // of 45000 the later one is dropped.
        if (have_previous && vantorell_base::saturating_sub(ms, previous) < params.min_gap_ms) continue;
        boundaries.push_back(ms);
        previous = ms;
        have_previous = true;
    }

    std::vector<Handover> spans;
    std::uint64_t start = 0;
    for (std::uint64_t boundary : boundaries) {
        spans.push_back(place_clip(start, boundary, params));
        start = boundary;
    }
    // The stretch after the last cut closes the list, so the spans number one more than the
    // boundaries and reach exactly to duration.
    spans.push_back(place_clip(start, duration, params));
    return spans;
}

}  // namespace

BoundaryFinder::BoundaryFinder()
    : fft_(frame_len), window_(frame_len), band_of_bin_(bin_count, -1) {
    // A half cosine rising over the whole frame, from 0 at the first sample to 1 at the last.
    for (std::size_t i = 0; i < frame_len; ++i) {
        const float x = static_cast<float>(i) * std::numbers::pi_v<float> / 4095.0f;
        window_[i] = 0.5f - 0.5f * std::cos(x);
    }
    // Each bin's semitone band from its note number, rounded down; computed once here rather
    // than per frame, with exactly the same single-precision steps.
    for (std::size_t k = 2; k < bin_count; ++k) {
        // Bins are 11025 / 4096, about 2.69 Hz, apart. Bin 126 lies at 339.1 Hz, note 64.49, which
        // floors to 64 and gives band 24, hence chroma bin 0.
        const float f = (static_cast<float>(k) * 11025.0f) * (1.0f / 4096.0f);
        if (!(f >= 40.0f)) continue;
        const float note = std::floor(12.0f * std::log2(f / 440.0f) + 69.0f);
        const int band = static_cast<int>(note) - 40;
        if (band >= 0 && band < band_count) band_of_bin_[k] = static_cast<std::int8_t>(band);
    }
}

void BoundaryFinder::push(std::span<const float> samples) {
    // Consumed samples are erased only once they make up at least half the buffer, so an erase
    // moves no more samples than it discards and many tiny pushes stay cheap.
    if (pending_start_ > 0 && pending_start_ >= pending_.size() / 2) {
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(pending_start_));
        pending_start_ = 0;
    }
    pending_.insert(pending_.end(), samples.begin(), samples.end());
    // Frames advance by half their length, so the second half of the latest frame stays buffered
    // for the next one. What remains is shorter than a frame and waits for more samples; handovers
    // does not analyse it.
    while (pending_.size() - pending_start_ >= frame_len) {
        analyse(pending_.data() + pending_start_);
        pending_start_ += hop;
    }
}

void BoundaryFinder::analyse(const float* frame) {
    const auto input = fft_.input();
    for (std::size_t i = 0; i < frame_len; ++i) input[i] = frame[i] * window_[i];
    const auto bins = fft_.forward();

    std::array<float, band_count> bands{};
    float energy = 0.0f;
    for (std::size_t k = 1; k < bin_count; ++k) {
        const float magnitude = std::hypot(bins[k].real(), bins[k].imag());
        energy += magnitude * magnitude;
        const int band = band_of_bin_[k];
        // A band takes its strongest bin rather than a sum, so the higher bands, which cover more
        // bins, gain nothing from their width.
        if (band >= 0 && magnitude > bands[band]) bands[band] = magnitude;
    }

    Chroma chroma{};
    // A quiet frame keeps an all-zero chroma, which novelty treats as silence. Other frames fold
    // four octaves into 12 bins and are scaled to unit length, so loudness does not count as a
    // change.
    if (!(std::sqrt(energy / 2049.0f) < 0.001f)) {
        for (int b = 0; b < band_count; ++b) chroma[b % 12] += bands[b];
        float squares = 0.0f;
        for (float c : chroma) squares += c * c;
        const float norm = std::sqrt(squares);
        if (norm >= 1e-6f) {
            for (float& c : chroma) c /= norm;
        }
    }
    // Silent frames are stored too; leaving them out would shift the time of all later frames.
    chroma_.push_back(chroma);
}

std::vector<Handover> BoundaryFinder::handovers(std::uint64_t duration_ms,
                                                const HandoverParams& params) const {
    const std::size_t n = chroma_.size();
    const std::uint64_t duration = std::max(duration_ms, frame_to_ms(n));
    if (params.scales_ms.empty()) return single_span(duration, params);

    std::vector<std::uint64_t> half_widths;
    for (std::uint64_t scale : params.scales_ms) {
        half_widths.push_back(std::max<std::uint64_t>(scale / ms_per_frame_den, 4));
    }
    // Both windows of the first scale must fit. 8000 ms is 43 frames, so fewer than 86 frames give
    // one span. A later scale that does not fit yields a curve of zeros and leaves the maximum
    // unchanged.
    if (n / 2 < half_widths.front()) return single_span(duration, params);

    std::vector<std::vector<float>> curves;
    for (std::uint64_t k : half_widths) curves.push_back(segment::novelty(chroma_, k));
    return cues_from_curves(curves, half_widths, duration, params);
}

namespace segment {

std::vector<float> novelty(std::span<const Chroma> chroma, std::uint64_t k) {
    const std::size_t n = chroma.size();
    std::vector<float> result(n, 0.0f);
    if (k == 0 || n / 2 < k) return result;

    // Single-precision running sums: prefix[i] is the sum of frames 0 to i - 1.
    std::vector<Chroma> prefix(n + 1);
    prefix[0].fill(0.0f);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t c = 0; c < 12; ++c) prefix[i + 1][c] = prefix[i][c] + chroma[i][c];
    }
    // The difference of two prefix sums gives the mean of frames first to end - 1 at the same cost
    // for any window width.
    const auto mean = [&](std::size_t first, std::size_t end) {
        Chroma m{};
        if (first == end) return m;
        const float count = static_cast<float>(end - first);
        for (std::size_t c = 0; c < 12; ++c) m[c] = (prefix[end][c] - prefix[first][c]) / count;
        return m;
    };
    const auto norm = [](const Chroma& v) {
        float squares = 0.0f;
        for (float x : v) squares += x * x;
        return std::sqrt(squares);
    };

    std::vector<float> raw(n, 0.0f);
    // Frames closer than k to the start, and the last k frames, lack a full window and keep 0.
    for (std::size_t f = k; f < n - k; ++f) {
        const Chroma left = mean(f - k, f);
        const Chroma right = mean(f, f + k);
        const float left_norm = norm(left);
        const float right_norm = norm(right);
        const bool left_quiet = left_norm < 0.001f;
        const bool right_quiet = right_norm < 0.001f;
        // Cosine distance is undefined for a zero vector, so silence is decided first: silence on
        // both sides is no change, on one side a full change of 1.
        if (left_quiet && right_quiet) {
            raw[f] = 0.0f;
        } else if (left_quiet || right_quiet) {
            raw[f] = 1.0f;
        } else {
            float dot = 0.0f;
            for (std::size_t c = 0; c < 12; ++c) dot += left[c] * right[c];
            raw[f] = std::clamp(1.0f - dot / (left_norm * right_norm), 0.0f, 2.0f);
        }
    }

    for (std::size_t j = 0; j < n; ++j) {
        // Near the ends the average covers only existing frames and divides by their number: 4 at
        // j = 0, 7 in the middle.
        const std::size_t first = j >= 3 ? j - 3 : 0;
        const std::size_t last = std::min(j + 3, n - 1);
        float sum = 0.0f;
        for (std::size_t i = first; i <= last; ++i) sum += raw[i];
        result[j] = sum / static_cast<float>(last - first + 1);
    }
    return result;
}

}  // namespace segment

}  // namespace vantorell_fingerprint
