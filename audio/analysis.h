// Reading a file as an analysis signal: decoded in chunks, mixed down to mono and converted to
// the analysis rate, handed on chunk by chunk and never held whole. Fingerprinting a library
// file, matching a recording and finding the hand-overs of a set all read their files this way.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <limits>
#include <span>

#include "audio/error.h"

namespace vantorell_audio::analysis {

struct Options {
    // Files holding more audio than this are not read to the end: refused before decoding when
    // the container states their length, otherwise as soon as reading passes it.
    std::uint64_t max_seconds = std::numeric_limits<std::uint64_t>::max();
    // The fraction of the file read, 0 to 1: once per whole percent of the frames the file
    // states (never when it states none), and 1 once at the end of a whole read. May be empty.
    std::function<void(float)> progress;
    // Decode and mix down on a thread of its own, a few chunks ahead of the conversion, which
    // stays on the calling thread with `consume` and `progress`. The signal, the outcome and the
    // calls are those of a plain read. For one long file at a time (a recording); runs that read
    // many files at once gain nothing from it.
    bool read_ahead = false;
};

// What a read went through.
struct Read {
    std::uint64_t frames = 0;       // frames of the source read
    std::uint32_t sample_rate = 0;  // the source's rate (at least 1)
    bool too_long = false;          // stopped at the length limit; the signal handed on is partial

    // The length of what was read.
    std::uint64_t duration_ms() const;
};

// Reads `path` whole into `consume` as mono samples at `rate` Hz. Failures carry the audio
// error: the file could not be opened or decoded, or its rate is one that would take too long.
std::expected<Read, AudioError> read_mono(const std::filesystem::path& path, std::uint32_t rate,
                                          const std::function<void(std::span<const float>)>& consume,
                                          const Options& options = {});

} // namespace vantorell_audio::analysis
