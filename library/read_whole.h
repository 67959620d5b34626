// Reading a small file whole, for the library's readers that treat any failure as "nothing".
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vantorell_library {

// The file's bytes, or none when it cannot be opened or read (a folder included).
std::optional<std::string> read_whole(const std::filesystem::path& path);

} // namespace vantorell_library
