// The program's entry: parse the command line, resolve the library file, run one subcommand.
#pragma once

#include <filesystem>
#include <span>
#include <string>

#include "cli/commands.h"
#include "cli/grammar.h"

namespace vantorell_cli {

// The library file: --db when given, else the user's default library.
std::filesystem::path library_path(const Cli& cli);

// Runs the parsed command with the resolved library path. Failures come back unchanged.
CommandResult run(const Cli& cli);

// The whole program: returns the exit status (0 success or help, 1 a failed command after
// "error: " and the chain, 2 a usage error). `args` holds the program path first.
int main(std::span<const std::string> args);

} // namespace vantorell_cli
