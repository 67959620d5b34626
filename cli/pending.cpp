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

CommandResult identify_released(const Identify&) { return std::unexpected(not_available("identify")); }

} // namespace vantorell_cli
