// Levelling and matching as the commands use them: `normalize`, `tracklist`, `process`, and the
// recording command's --process option.
#pragma once

#include <expected>
#include <filesystem>

#include "cli/error.h"
#include "cli/grammar.h"
#include "fingerprint/identify.h"
#include "loudness/level.h"

namespace vantorell_cli {

// The levelling settings, refused with a sentence naming the option when levelling could not use
// them (not finite, or a boost limit below the negated cut limit).
std::expected<vantorell_loudness::LevelParams, CliError> level_params(const LevelArgs& level);

// The matching settings, with the two the command line leaves fixed: ratio 1.7, run of 2 windows.
vantorell_fingerprint::IdentifyParams identify_params(const MatchArgs& matching);

// "loudness {in} -> {out} LUFS   range ... LU   true peak ... dBTP\n" on standard error.
void print_loudness(const vantorell_loudness::LevelReport& report);

} // namespace vantorell_cli
