// Files the program reads and cannot understand (a take's tracklist record, the preferences) are
// moved aside before anything is written in their place: the user may still want what they hold.
// The first is kept as "{name}.damaged", later ones as "{name}.damaged-2", "-3"..., so that a kept
// copy is never written over, whatever else (a folder too) holds one of those names.
#pragma once

#include <expected>
#include <filesystem>

#include "base/error.h"

namespace vantorell_ui::kept {

// Moves `file` (whatever it is: a file, a link, a folder) to the first free kept name beside it,
// and returns that name. The move never replaces anything already there.
std::expected<std::filesystem::path, vantorell_base::IoError> keep_aside(const std::filesystem::path& file);

// Moves `from` to `to` unless something is at `to` already; returns 0 or the error number (EEXIST
// for a taken name). File systems without the no-replace rename get a hard link and an unlink,
// which refuse an existing target too.
int move_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

} // namespace vantorell_ui::kept
