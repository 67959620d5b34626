// Printing a tracklist, as every command that builds one does: the plain list on standard output
// (for copying) followed by a blank line, then the review listing on standard error (for the DJ
// checking the result).
#pragma once

#include <filesystem>
#include <string_view>

#include "fingerprint/tracklist.h"

namespace vantorell_cli {

void print_tracklist(const vantorell_fingerprint::Tracklist& list);

// The path with its file name's extension replaced by `ext` (appended when it has none), as the
// sidecar files are named.
std::filesystem::path with_ext(const std::filesystem::path& path, std::string_view ext);

} // namespace vantorell_cli
