// Levelling a recording and naming its records from the fingerprint library, as both front ends
// run it (the console's `tracklist`, `process` and `record --process`, the desktop's process
// job). The operations return what happened as values; a caller that shows progress passes
// callbacks, which run on the calling thread.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>

#include "base/error.h"
#include "fingerprint/identify.h"
#include "fingerprint/tracklist.h"
#include "loudness/error.h"
#include "loudness/level.h"
#include "pipeline/error.h"

namespace vantorell_pipeline {

struct MatchEvents {
    // The library is loaded and holds this many tracks; matching begins. May be empty.
    std::function<void(std::size_t tracks)> started;
    // The fraction of the recording read, 0 to 1, once per whole percent of the length the file
    // states. May be empty.
    std::function<void(float)> reading;
};

// Loads the library, refuses an empty one, and matches the whole recording. The library is
// dropped again before this returns.
std::expected<vantorell_fingerprint::Tracklist, MatchError> match_file(const std::filesystem::path& recording,
                                                                       const std::filesystem::path& library,
                                                                       const vantorell_fingerprint::IdentifyParams& params,
                                                                       const MatchEvents& events = {});

// What naming a recording from the library gave.
struct Named {
    // The tracklist, or why there is none.
    std::expected<vantorell_fingerprint::Tracklist, MatchError> tracklist;
    // Writing the sidecar files; tried only when there is a tracklist.
    std::expected<void, vantorell_base::IoError> sidecars;
};

// Matches `recording` and, when that gives a tracklist, writes its sidecar files named after
// `sidecar_path` (which may be another file: the levelled copy of the recording).
Named name_from_library(const std::filesystem::path& recording, const std::filesystem::path& library,
                        const vantorell_fingerprint::IdentifyParams& params, const std::filesystem::path& sidecar_path,
                        const MatchEvents& events = {});

struct ProcessEvents {
    // Fraction of the levelling done, 0 to 1. May be empty.
    std::function<void(float)> leveling;
    // The levelled file is in place; matching comes next. May be empty.
    std::function<void(const vantorell_loudness::LevelReport&)> leveled;
    MatchEvents matching;
};

// A levelled recording and what naming it gave: the matching and sidecar outcomes are notes
// beside a levelling that stands.
struct Processed {
    vantorell_loudness::LevelReport loudness;
    Named named;
};

// Levels `input` into `output`, then matches the raw input (not the levelled copy) and writes the
// sidecar files beside the output. Fails only when levelling fails.
std::expected<Processed, vantorell_loudness::LoudnessError> process_file(
    const std::filesystem::path& input, const std::filesystem::path& output, const std::filesystem::path& library,
    const vantorell_loudness::LevelParams& level, const vantorell_fingerprint::IdentifyParams& params,
    const ProcessEvents& events = {});

} // namespace vantorell_pipeline
