// Helpers for tests that run the built program.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "testing/testing.h"

namespace vantorell_cli::testing {

// Runs build/vantorell with these arguments.
inline vantorell_testing::CommandResult vantorell(std::vector<std::string> args) {
    args.insert(args.begin(), VANTORELL_BINARY);
    return vantorell_testing::run(args);
}

// A path quoted for a shell command line.
inline std::string q(const std::filesystem::path& p) { return vantorell_testing::quote(p.string()); }

} // namespace vantorell_cli::testing
