// Levelling settings from the command line are free floats; these are the ones levelling can
// work with.
#pragma once

#include <expected>

#include "cli/error.h"
#include "cli/grammar.h"

namespace vantorell_cli {

// Succeeds when every setting is a finite number and the gain limits form a range (the largest
// boost is not below the negated largest cut). The time constant's sign is the levelling
// component's to judge.
std::expected<void, CliError> check_level_args(const LevelArgs& level);

} // namespace vantorell_cli
