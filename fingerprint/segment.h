// Finds where one record hands over to the next in a DJ set, without any library. The finder
// follows the harmonic content of the mono 11025 Hz signal (a 12-bin chroma vector every 2048
// samples), measures at several time scales how different the music before a moment is from the
// music after it, and cuts at the strongest, well-separated peaks of that novelty. Each stretch
// between two cuts becomes a Handover with one listening clip placed inside it.
//
// Streaming shape: construct, push any number of chunks, then ask for handovers (any number of
// times). The chroma frames depend only on the concatenated samples, never on the chunking.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "fingerprint/fft.h"

namespace vantorell_fingerprint {

// One span of a recording between two hand-over points, with its listening clip. Milliseconds
// from the start of the recording; the clip lies inside the span.
struct Handover {
    std::uint64_t start_ms = 0;
    std::uint64_t end_ms = 0;
    std::uint64_t clip_start_ms = 0;
    std::uint64_t clip_len_ms = 0;

    bool operator==(const Handover&) const = default;
};

// Settings of the finder, all in milliseconds. There are no defaults: the caller chooses.
struct HandoverParams {
    // Novelty time scales, examined in this order; the first also sets the shortest recording
    // that can hold more than one span.
    std::vector<std::uint64_t> scales_ms;
    std::uint64_t min_gap_ms = 0;   // least distance between two boundaries
    std::uint64_t settle_ms = 0;    // how far after a novelty peak a boundary may move
    std::uint64_t clip_ms = 0;      // longest clip
    std::uint64_t min_span_ms = 0;  // shortest middle part that trimming may leave
    std::uint64_t edge_ms = 0;      // most trimmed from each end of a span before the clip
};

using Chroma = std::array<float, 12>;  // bin 0 is the pitch class of E

class BoundaryFinder {
public:
    static constexpr std::size_t frame_len = 4096;
    static constexpr std::size_t hop = 2048;

    BoundaryFinder();

    // Mono samples at 11025 Hz, nominally in [-1, 1]; any chunk size, empty allowed.
    void push(std::span<const float> samples);

    // The spans of the recording, never empty, consecutive from 0 to
    // max(duration_ms, analysed length). Reads the finder without changing it.
    std::vector<Handover> handovers(std::uint64_t duration_ms, const HandoverParams& params) const;

    // One vector per analysed frame, in frame order.
    const std::vector<Chroma>& chroma() const { return chroma_; }

private:
    void analyse(const float* frame);

    RealFft fft_;
    std::vector<float> window_;
    std::vector<std::int8_t> band_of_bin_;  // -1: the bin feeds the energy only
    std::vector<float> pending_;
    std::size_t pending_start_ = 0;  // first unconsumed sample in pending_
    std::vector<Chroma> chroma_;
};

namespace segment {

// Novelty at half-width k frames: how far the mean chroma of the k frames before each frame lies
// from that of the k frames from it on (cosine distance, 0 to 2), smoothed over 7 frames.
// n zeros when k is 0 or there are fewer than 2k frames.
std::vector<float> novelty(std::span<const Chroma> chroma, std::uint64_t k);

}  // namespace segment

}  // namespace vantorell_fingerprint
