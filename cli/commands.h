// One function per subcommand. Each runs on the main thread, writes its results to standard
// output and its progress to standard error, and returns success or the error chain that the
// entry prints after "error: ". `library` is the library file's path, resolved once before
// dispatching.
#pragma once

#include <expected>
#include <filesystem>

#include "cli/error.h"
#include "cli/grammar.h"

namespace vantorell_cli {

using CommandResult = std::expected<void, CliError>;

CommandResult list_devices();                                                      // devices
CommandResult record_set(const Record& args, const std::filesystem::path& library);  // record
CommandResult index_music(const Index& args, const std::filesystem::path& library);  // index
CommandResult library_status(const std::filesystem::path& library);                 // status
CommandResult normalize(const Normalize& args);                                     // normalize
CommandResult tracklist(const Tracklist& args, const std::filesystem::path& library);  // tracklist
CommandResult process(const Process& args, const std::filesystem::path& library);   // process
CommandResult identify_released(const Identify& args);                              // identify
CommandResult check_mixcloud_rules(const MixcloudCheck& args);                      // mixcloud-check

// A recording a take is still being written into (by a window or another console) is refused
// by the commands that level, match or name it: half a take would pass for the whole set.
CommandResult refuse_take_being_recorded(const std::filesystem::path& input);

} // namespace vantorell_cli
