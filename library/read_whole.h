// Reading a small file whole, for the library's readers: the shared capped read of outside files.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/file.h"

namespace vantorell_library {

using vantorell_base::max_whole_file_bytes;
using vantorell_base::read_capped;

// The file's bytes, or none when read_capped fails.
std::optional<std::string> read_whole(const std::filesystem::path& path);

} // namespace vantorell_library
