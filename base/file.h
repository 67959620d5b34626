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

// The file that replacing `path` must replace: when `path` is a symbolic link, what it points
// to (links followed to the end, relative ones from their own folder), so that the link stays
// a link; otherwise `path` itself.
std::filesystem::path replacement_target(const std::filesystem::path& path);

// Gives the open file `fd` the permission bits of the file at `target`, when there is one: a
// replacement keeps the mode of what it replaces. Nothing happens when `target` does not exist.
std::expected<void, IoError> keep_mode(int fd, const std::filesystem::path& target);

// Writes `bytes` to a temporary sibling of the replacement target (see replacement_target),
// with the mode of the file it replaces (a new file: 0666 before the umask), flushes it and
// renames it over that target. On failure the target is untouched and the sibling is removed.
std::expected<void, IoError> replace_file(const std::filesystem::path& target, std::string_view bytes);
// The same, but the new file gets exactly `mode` (for private files such as the preferences,
// whatever mode the file it replaces had).
std::expected<void, IoError> replace_file(const std::filesystem::path& target, std::string_view bytes,
                                          unsigned mode);

// Whether anything (a file, a folder, a dangling link) is at `path`; a path that cannot be
// inspected counts as taken.
bool path_taken(const std::filesystem::path& path);

// `path` when nothing is there, else the first free "{stem}-{n}{ext}" beside it, counting on from
// a "-{n}" the stem already ends in (set.wav gives set-2.wav, set-2.wav gives set-3.wav), up to
// 9999; "{stem}-next{ext}" after that.
std::filesystem::path next_free_name(const std::filesystem::path& path);

} // namespace vantorell_base
