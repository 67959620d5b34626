// Replacing files whole: the new content goes to a sibling in the same folder, which is renamed
// over the target only once it is complete, so a crash or a full disk never leaves a torn file.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "base/error.h"

namespace vantorell_base {

// A fresh, unused sibling name for `target`: ".{name}.{random}.tmp" in the same folder.
std::filesystem::path temporary_sibling(const std::filesystem::path& target);

// Writes `bytes` to a temporary sibling (`mode` before the umask), flushes it and renames it
// over `target`. On failure the target is untouched and the sibling is removed.
std::expected<void, IoError> replace_file(const std::filesystem::path& target, std::string_view bytes,
                                          unsigned mode = 0666);

} // namespace vantorell_base
