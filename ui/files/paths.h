// Which file the next take is written to. The "Save to" text is what the user typed or chose:
// "~/" stands for the home folder, a relative name lies in the output folder, a name of a folder
// (ending in "/" or naming one that exists) takes the first free "set" name in it, and a name
// without an audio extension gets the raw format's.
#pragma once

#include <filesystem>
#include <string_view>

namespace vantorell_ui::paths {

// The take's path for a "Save to" text; empty for an empty (or blank) text. `raw_format` that
// names no format, or MP3, gives ".wav".
std::filesystem::path take_path(std::string_view save_to, std::string_view raw_format,
                                const std::filesystem::path& output_dir, const std::filesystem::path& home);

// Whether anything (a file, a folder, a dangling link) is at `path`; a path that cannot be
// inspected counts as taken.
bool taken(const std::filesystem::path& path);

// `path` when nothing is there, else the first free "{stem}-{n}{ext}" beside it, counting on from
// a "-{n}" the stem already ends in (set.wav → set-2.wav, set-2.wav → set-3.wav), up to 9999;
// "{stem}-next{ext}" after that.
std::filesystem::path next_free(const std::filesystem::path& path);

} // namespace vantorell_ui::paths
