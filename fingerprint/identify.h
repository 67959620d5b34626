// Finds which library tracks play where in a recording. A window slides over the recording; in
// each window every fingerprint votes, through the index, for (track, offset) pairs, where the
// offset is the position in the track that corresponds to the window's start, corrected by the
// ratio of the stored and the observed span (so a record played up to about 15 % faster or slower
// still lines up). A window is labelled with a track whose best offset collects enough votes and
// clearly more than any other track's, copies and versions of it (an edit, an extended mix: the
// same audio filed again) aside; runs of windows with one label become segments.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "fingerprint/extract.h"
#include "fingerprint/index.h"
#include "fingerprint/index_view.h"
#include "fingerprint/tracklist.h"

namespace vantorell_fingerprint {

// The matching options, as both front ends pass them.
struct IdentifyParams {
    std::uint64_t window_ms = 12000;  // length of a voting window
    std::uint64_t hop_ms = 4000;      // distance between window starts (0 counts as 1)
    std::uint32_t min_votes = 8;      // votes the best track must reach in a window
    float min_ratio = 1.7f;           // how many times the second track's votes the best needs
    std::uint32_t min_run = 2;        // consecutive windows a track needs to become a segment
};

namespace identify {

// Labels the windows of a recording and joins them into segments. `fingerprints` are sorted by
// t_ms, as Fingerprinter::finish returns them. Never fails; mix_duration_ms is duration_ms.
// Segments carry the matched track's id in `index`. Reads the index only, so one index may
// serve several calls at once.
Tracklist identify(const Index& index, std::span<const Fingerprint> fingerprints,
                   std::uint64_t duration_ms, const IdentifyParams& params);
// The same over a library file opened read-only: the same tracklist as over the loaded index.
Tracklist identify(const IndexView& index, std::span<const Fingerprint> fingerprints,
                   std::uint64_t duration_ms, const IdentifyParams& params);

// The hash and its neighbours (each band step and the ratio step moved by -1, 0 or +1, the
// ratio step kept within 1 to 15), written into `out` in a fixed order; returns their count.
std::size_t probe_hashes(std::uint32_t hash, std::array<std::uint32_t, 27>& out);

}  // namespace identify
}  // namespace vantorell_fingerprint
