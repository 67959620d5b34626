// Levelling and matching as the commands use them: `normalize`, `tracklist`, `process`, and the
// recording command's --process option. The work is the pipeline component's; these functions
// print what it reports.
#pragma once

#include <expected>
#include <filesystem>

#include "cli/error.h"
#include "cli/grammar.h"
#include "fingerprint/identify.h"
#include "fingerprint/tracklist.h"
#include "loudness/error.h"
#include "loudness/level.h"
#include "pipeline/process.h"

namespace vantorell_cli {

// "loudness {in} -> {out} LUFS   range ... LU   true peak ... dBTP\n" on standard error.
void print_loudness(const vantorell_loudness::LevelReport& report);

// Loads the library, announces the match on standard error and matches the whole recording.
// The library is dropped again before this returns.
std::expected<vantorell_fingerprint::Tracklist, CliError> match_file(const std::filesystem::path& input,
                                                                    const std::filesystem::path& library,
                                                                    const vantorell_fingerprint::IdentifyParams& params);

// Levels the input into the output, then matches the raw input and writes the sidecar files
// beside the output and prints the tracklist. A matching failure is only a note on standard
// error: the levelled file stands and the call succeeds.
std::expected<void, CliError> process_file(const std::filesystem::path& input, const std::filesystem::path& output,
                                           const std::filesystem::path& library, const LevelArgs& level,
                                           const vantorell_fingerprint::IdentifyParams& params);

// The events of a processing run as the console shows them: the loudness and "wrote" lines once
// the output is levelled, the "matching" line once the library is loaded.
vantorell_pipeline::ProcessEvents console_process_events(const std::filesystem::path& input,
                                                         const std::filesystem::path& output);

// What a processing run ends with on the console: an error (with the context "leveling {input}")
// when levelling failed; else the note when no tracklist came, an error when the sidecar files
// could not be written, or the tracklist printed.
std::expected<void, CliError> finish_processing(
    const std::filesystem::path& input,
    const std::expected<vantorell_pipeline::Processed, vantorell_loudness::LoudnessError>& processed);

} // namespace vantorell_cli
