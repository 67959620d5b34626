// The timed tracklist that every part of the system passes around: identification, history
// import, online naming and the JSON sidecar build one; exports and front ends read it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vantorell_fingerprint {

// One stretch of a recording and the record heard in it. Times are milliseconds from the start
// of the recording; builders keep start_ms < end_ms.
struct Segment {
    std::string artist;
    std::string title;
    std::string release;  // album or label; may be empty
    std::string path;     // library file, the service's link, or empty
    std::uint64_t start_ms = 0;
    std::uint64_t end_ms = 0;
    // 1-based place in the list; identification leaves the matched track's id here instead.
    std::uint32_t index = 0;
    std::uint32_t votes = 0;
    float confidence = 0.0f;               // 0 to 1
    std::uint32_t track_position_ms = 0;   // position inside the record at start_ms
    float tempo_ratio = 1.0f;              // above 1: played faster than the library file

    bool operator==(const Segment&) const = default;
};

struct Tracklist {
    std::vector<Segment> segments;  // ascending start_ms
    std::uint64_t mix_duration_ms = 0;

    bool operator==(const Tracklist&) const = default;
};

} // namespace vantorell_fingerprint
