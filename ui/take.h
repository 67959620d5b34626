// What a take leaves behind beside its file (take.cpp): the summary line, its length, the
// clip-point file and the now-playing file that streaming software reads during a set.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "capture/record.h"

namespace vantorell_ui::take {

// A take's length from its frames (the capture layer's count).
using vantorell_capture::length_ms;

// "recorded 00:12:04 from Mixer  ·  48000 Hz  ·  peak -1.2 dBFS  ·  /path/set.wav".
std::string summary(const vantorell_capture::RecordStats& stats);

// The take's path with the extension "clip".
std::filesystem::path clip_point_path(const std::filesystem::path& take);
// Replaces the clip-point file with the milliseconds as digits; failures are ignored.
void write_clip_point(const std::filesystem::path& take, std::uint64_t ms);

// "now-playing.txt" in the output folder.
std::filesystem::path now_playing_path(const std::filesystem::path& output_dir);
// The latest Serato title when there is one, else "Recording  HH:MM:SS"; with its line end.
std::string now_playing_line(std::uint64_t elapsed_ms, const std::optional<std::string>& serato_title);
// Replaces the file whole (never half-written for a reader), creating its folder; errors ignored.
void write_now_playing(const std::filesystem::path& output_dir, const std::string& content);

} // namespace vantorell_ui::take
