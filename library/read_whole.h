// Reading a small file whole, for the library's readers.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "base/error.h"

namespace vantorell_library {

// Files that are read whole are refused beyond this size: a link to /dev/zero, or any file far
// larger than a tracklist or a play history can be, would otherwise fill the memory.
inline constexpr std::size_t max_whole_file_bytes = std::size_t{64} << 20;

// The file's bytes; fails when it cannot be opened or read (a folder included) or holds more
// than `max_bytes`.
std::expected<std::string, vantorell_base::IoError> read_capped(const std::filesystem::path& path,
                                                                std::size_t max_bytes = max_whole_file_bytes);

// The file's bytes, or none when read_capped fails.
std::optional<std::string> read_whole(const std::filesystem::path& path);

} // namespace vantorell_library
