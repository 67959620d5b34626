// Levelling and matching as the commands use them: `normalize`, `tracklist`, `process`, and the
// recording command's --process option.
#pragma once

#include <expected>
#include <filesystem>

#include "cli/error.h"
#include "cli/grammar.h"
#include "fingerprint/identify.h"
#include "fingerprint/tracklist.h"
#include "loudness/level.h"

namespace vantorell_cli {

// The levelling settings, refused with a sentence naming the option when levelling could not use
// them (not finite, or a boost limit below the negated cut limit).
std::expected<vantorell_loudness::LevelParams, CliError> level_params(const LevelArgs& level);

// The matching settings, with the two the command line leaves fixed: ratio 1.7, run of 2 windows.
vantorell_fingerprint::IdentifyParams identify_params(const MatchArgs& matching);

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

} // namespace vantorell_cli
