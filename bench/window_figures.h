// What the window benchmarks share: their settings and the load average, the CPU time of the
// calling thread (a frame's own cost, apart from the time other programs took the core), and the
// long tracklist they draw.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <utility>

#include "fingerprint/tracklist.h"

namespace window_figures {

// A positive whole number from the environment variable `name`, else `fallback`.
inline int setting(const char* name, int fallback) {
    const char* text = std::getenv(name);
    const int value = text != nullptr ? std::atoi(text) : 0;
    return value > 0 ? value : fallback;
}

// The load average over the last minute, or -1 when it cannot be read.
inline double load_average() {
    double one = -1.0;
    if (std::FILE* file = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(file, "%lf", &one) != 1) one = -1.0;
        std::fclose(file);
    }
    return one;
}

inline double thread_cpu_ms() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// `count` seventy-two-second records, every ninth one unsure.
inline vantorell_fingerprint::Tracklist rows_of(std::size_t count) {
    vantorell_fingerprint::Tracklist list;
    list.segments.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) {
        vantorell_fingerprint::Segment segment;
        segment.start_ms = i * 72000;
        segment.end_ms = segment.start_ms + 72000;
        segment.artist = "Artist " + std::to_string(i % 17);
        segment.title = "Title of record " + std::to_string(i);
        segment.release = "Release " + std::to_string(i % 23);
        segment.confidence = i % 9 == 0 ? 0.5f : 0.95f;
        segment.votes = 5;
        segment.index = static_cast<std::uint32_t>(i + 1);
        list.segments.push_back(std::move(segment));
    }
    list.mix_duration_ms = count * 72000;
    return list;
}

// A hundred of them.
inline vantorell_fingerprint::Tracklist hundred_rows() { return rows_of(100); }

}  // namespace window_figures
