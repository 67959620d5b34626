// Segments and lists for the tests of a take's list, here and in the window's tests.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "fingerprint/tracklist.h"

namespace vantorell_ui::lists::testing {

using vantorell_fingerprint::Segment;
using vantorell_fingerprint::Tracklist;

// A named segment with full confidence.
inline Segment segment(std::uint64_t start_ms, std::uint64_t end_ms, std::string artist = "Artist",
                       std::string title = "Title", std::string release = "Release", float confidence = 1.0f) {
    Segment s;
    s.start_ms = start_ms;
    s.end_ms = end_ms;
    s.artist = std::move(artist);
    s.title = std::move(title);
    s.release = std::move(release);
    s.confidence = confidence;
    s.votes = 5;
    return s;
}

inline Tracklist list_of(std::vector<Segment> segments, std::uint64_t mix_duration_ms) {
    Tracklist list;
    list.segments = std::move(segments);
    for (std::size_t i = 0; i < list.segments.size(); ++i) list.segments[i].index = static_cast<std::uint32_t>(i + 1);
    list.mix_duration_ms = mix_duration_ms;
    return list;
}

// (start, end) of every segment.
inline std::vector<std::pair<std::uint64_t, std::uint64_t>> times(const Tracklist& list) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
    for (const auto& s : list.segments) out.emplace_back(s.start_ms, s.end_ms);
    return out;
}

} // namespace vantorell_ui::lists::testing
