// Tracklists written out for people and beside the audio: the plain timed list (also the text
// sidecar and the console's printed list), the Mixcloud post and the YouTube chapter list, the
// review listing of the command-line tool, and the three sidecar files (text list, JSON record,
// CUE sheet) of which the JSON record is read back.
//
// The namespace is `exports` because `export` is a reserved word in C++.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "fingerprint/tracklist.h"
#include "library/error.h"

namespace vantorell_library::exports {

using vantorell_fingerprint::Tracklist;

// The path with the extension of its file name replaced by `ext` (given without its dot). The
// extension is the text after the last dot of the name unless that dot is the name's first
// character; a name without one gets "." and `ext` appended. The file name is the last component
// that is a name: trailing separators and "." components are passed over, so "out/" gives
// "out.json"; a path that has no file name ("", "/", ".", "a/..") is returned unchanged.
std::filesystem::path with_ext(const std::filesystem::path& path, std::string_view ext);

// One line per segment, "HH:MM:SS name\n", or the no-match sentence and a line feed.
std::string format_plain(const Tracklist& list);

// The trimmed title and description (each on its line when not empty, then a blank line when
// either was written), followed by format_plain.
std::string format_post(const Tracklist& list, std::string_view title, std::string_view description);

// The same head, then a chapter list: "M:SS name" below an hour, "H:MM:SS name" from an hour on,
// led by a "0:00" line when the first segment starts later.
std::string format_youtube(const Tracklist& list, std::string_view title, std::string_view description);

// The review of a matched tracklist for the console: one row per segment with its start,
// names, confidence, the position in the library file and any tempo push of 1.5% or more, then
// a coverage line.
std::string format_review(const Tracklist& list);

// The JSON record of a tracklist exactly as the sidecar stores it (no final line feed).
std::string format_json(const Tracklist& list);

// Writes "{name}.txt", "{name}.json" and "{name}.cue" beside the audio file as one unit: each is
// written whole to a temporary sibling, and only once all three are on disk are they renamed over
// the old ones. A place that cannot take its file (a folder, a FIFO, a device, a link to one, a
// link that leads nowhere) or a failed write leaves all three as they were; the error names the
// file. Names are stored cleaned (vantorell_base::printable), in the JSON record too.
std::expected<void, vantorell_base::IoError> write_sidecars(const std::filesystem::path& audio,
                                                            const Tracklist& list);

// The tracklist stored in the JSON sidecar of `audio`, numbered 1, 2, ... in stored order; none
// when the file is missing, unreadable or not a well-formed record.
std::optional<Tracklist> read_sidecar(const std::filesystem::path& audio);
// The same, telling a missing sidecar (none) from one that is there but cannot be read as a
// tracklist (an error naming the file and why: damaged, not a record, larger than 64 MiB).
std::expected<std::optional<Tracklist>, LibraryError> load_sidecar(const std::filesystem::path& audio);

} // namespace vantorell_library::exports
