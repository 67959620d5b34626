// The console's sentences for levelling settings the loudness component refuses: they name the
// command-line option ("--max-boost"), where the component's own text names the setting.
#pragma once

#include "cli/error.h"
#include "loudness/error.h"

namespace vantorell_cli {

// The error a command ends with for a loudness error: a refused setting as a sentence naming its
// option, anything else as the component's chain.
CliError loudness_error(const vantorell_loudness::LoudnessError& error);

} // namespace vantorell_cli
