// Commands whose components are not part of this build yet. Each body moves to its own file
// (cli/devices.cpp, cli/record.cpp, cli/identify.cpp) when its component lands; delete the
// matching function here then.
#include <fmt/format.h>

#include "cli/commands.h"

namespace vantorell_cli {
namespace {

CliError not_available(std::string_view name) {
    return CliError::sentence(fmt::format("'{}' is not available in this build yet", name));
}

} // namespace

CommandResult index_music(const Index&, const std::filesystem::path&) { return std::unexpected(not_available("index")); }

CommandResult library_status(const std::filesystem::path&) { return std::unexpected(not_available("status")); }

CommandResult normalize(const Normalize&) { return std::unexpected(not_available("normalize")); }

CommandResult tracklist(const Tracklist&, const std::filesystem::path&) {
    return std::unexpected(not_available("tracklist"));
}

CommandResult process(const Process&, const std::filesystem::path&) { return std::unexpected(not_available("process")); }

} // namespace vantorell_cli
