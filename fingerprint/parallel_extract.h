// Fingerprinting a long stream on several threads while it is still being read. The stream is
// cut into parts of whole tiles (1,024 frames, about 24 s, by default); each part is analysed by
// its own Fingerprinter on a worker thread, given the frame before it and the one after it so that
// its first and last frames are picked as in one pass, and the triples are then formed in pieces
// that end at whole seconds of the anchors' times. The fingerprints are exactly those one
// Fingerprinter gives for the same samples, hash for hash, whatever the chunks and the threads.
//
// One instance per stream, driven from one thread. Nothing here throws on the workers: a part or
// piece that failed there (memory ran out) is analysed again on the calling thread at finish().
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "fingerprint/extract.h"

namespace vantorell_fingerprint {

class ParallelFingerprinter {
public:
    // Frames per part by default; a multiple of 8 (a tile).
    static constexpr std::uint32_t kPartFrames = 1024;

    // Workers besides the calling thread: one fewer than the threads the pool may run for it
    // (the calling thread keeps reading the stream), at least none.
    static std::size_t default_workers();

    // `workers` threads (0: every part is analysed on the calling thread as it completes) and
    // parts of `part_frames` frames (rounded up to a multiple of 8, at least 8). When fewer
    // threads can be started, the ones that started do the work.
    explicit ParallelFingerprinter(std::size_t workers = default_workers(), std::uint32_t part_frames = kPartFrames);
    ~ParallelFingerprinter();
    ParallelFingerprinter(const ParallelFingerprinter&) = delete;
    ParallelFingerprinter& operator=(const ParallelFingerprinter&) = delete;

    // Appends mono 11025 Hz samples; hands every part that became complete to the workers. Waits
    // while as many parts as twice the workers are still waiting or being analysed, so memory
    // stays bounded however fast the stream comes.
    void push(std::span<const float> samples);

    // Consumes the fingerprinter: its fingerprints, sorted by t_ms.
    std::vector<Fingerprint> finish() &&;

    // Consumes the fingerprinter: its peaks in emission order, before triples are formed.
    std::vector<Event> finish_peaks() &&;

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace vantorell_fingerprint
