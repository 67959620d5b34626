// The `record` command: one take from an input device into a file, with a live status line on
// standard error, ended by ctrl-c (or SIGTERM, or a closed terminal) or after a set number of
// seconds; then the summary and, when asked, levelling and matching of the take.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "capture/record.h"

namespace vantorell_cli {

// The `record` command body is record_set in commands.h. With --process it levels the take into
// its levelled sibling and matches it exactly as the `process` command does.

// "\r{clock}  peak {:>6.1} dB  rms {:>6.1} dB   ": overwrites itself on a terminal.
std::string status_line(std::uint64_t elapsed_ms, float peak_db, float rms_db);
// "recorded {clock} from {device}  {rate} Hz  {mono|stereo}  peak {:.1} dBFS  {path}\n"
std::string summary_line(const vantorell_capture::RecordStats& stats);
// The note for mixers whose USB inputs are not the master mix; none for other devices.
std::optional<std::string> mixer_note(const std::string& device, std::uint16_t pair);

} // namespace vantorell_cli
