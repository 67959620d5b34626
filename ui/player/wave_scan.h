// The heard file's waveform: a summary of its peaks (`Wave`) and the background scan that computes
// it. The Tracks tab draws it as a strip (ui/wave_strip.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/channel.h"

namespace vantorell_ui::play {

inline constexpr std::size_t WAVE_COLUMNS = 900;

struct Wave {
    // (low, high) per column of the strip, low ≤ 0 ≤ high, in sample units; at most WAVE_COLUMNS.
    std::vector<std::pair<float, float>> peaks;
    std::uint64_t duration_ms = 0;

    bool operator==(const Wave&) const = default;
};

// A wave, or the text of the audio error that kept the file from being read.
using ScanResult = std::expected<Wave, std::string>;

// Reads the whole file into 50 ms bins of peaks and reduces them to at most WAVE_COLUMNS columns.
// A file without samples gives one flat column and duration 0.
ScanResult scan_file(const std::filesystem::path& path);

// Scans `path` on a thread of its own; the receiver gets exactly one result unless it is dropped
// first, which stops the scan within one chunk; a scan that cannot start or run to its end
// answers with the sentence of its failure. The last two waves are kept by path, size and
// modification time: scanning one of them again answers at once.
vantorell_base::Channel<ScanResult>::Receiver scan(const std::filesystem::path& path);

} // namespace vantorell_ui::play
