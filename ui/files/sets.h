// The takes in the recordings folder as the Sets tab lists them, the day a file was last written,
// and renaming a take together with its companion files (sidecars, clip marker, tracklist image,
// levelled copies and their own sidecars).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "fingerprint/tracklist.h"

namespace vantorell_ui::sets {

// One take as the list shows it.
struct SetRow {
    std::filesystem::path path;
    std::string name;      // the file's stem, or "set" when it has none or it is not UTF-8
    std::string new_name;  // the rename field's text; starts as `name`
    std::string day{};     // format_day of the modification time
    std::uint64_t length_ms = 0;  // 0 when unknown
    // The header does not state the length and this version of the file has not been counted
    // yet: count_take_length finds it, off the window thread; length_ms is 0 meanwhile.
    bool counting = false;
    bool leveled = false;         // a levelled copy of the take exists
    std::optional<std::uint64_t> clipped_at_ms{};  // from the take's ".clip" marker
    // Being recorded (by this program or another) when last looked at: its day and length say
    // nothing yet. The window looks (capture::being_recorded); list_sets leaves it false.
    bool recording = false;

    bool operator==(const SetRow&) const = default;
};

// The takes (WAV, AIFF, FLAC in any letter case) of `folder`, newest first; takes with equal
// times keep the folder's order. Listing reads headers, sidecars and markers, never the audio: a
// take whose length its header does not state, and whose version was not counted before, is
// listed as `counting`. Levelled copies, the temporary ".leveling" files of the
// levelling step, hidden files and the ".tmp" siblings of files being replaced are not takes. An
// unreadable folder gives an empty list.
std::vector<SetRow> list_sets(const std::filesystem::path& folder);

// The line under a row: "{day}  ·  {length}" (or "counting the length…" while it is counted),
// then "  ·  Leveled" and "  ·  Clipped at {time}".
std::string details(const SetRow& row);

// The UTC day of `time` ("5 Mar 2026"); empty for a time before 1970.
std::string format_day(std::chrono::system_clock::time_point time);

// A take's tracklist has one home: the sidecar files named after the take itself. read_take_list
// reads it, or, for a take that has none (processed by the console tool), the first levelled
// copy's (WAV, AIFF, FLAC, MP3). write_take_list writes the home and, beside every levelled copy
// of the take that exists, that copy's sidecar files from the same list, so that whichever file
// the console tool is given reads the same list. The first error ends the writing.
// A tracklist record in the way that cannot be read as one (damaged, too large, not a file) is
// never written over: write_take_list moves it aside first (kept::keep_aside) and returns where
// each went; when one cannot be moved, nothing more is written and the error says so.
std::optional<vantorell_fingerprint::Tracklist> read_take_list(const std::filesystem::path& take);
std::expected<std::vector<std::filesystem::path>, vantorell_base::IoError> write_take_list(
    const std::filesystem::path& take, const vantorell_fingerprint::Tracklist& list);

// A take opened for editing: its list as read_take_list reads it, after every record that
// write_take_list would write and that cannot be read has been moved aside. `note` says what was
// found and where it is kept, for the status line, naming the files of the take's folder by
// their names; empty when everything could be read.
struct OpenedList {
    std::optional<vantorell_fingerprint::Tracklist> list;
    std::string note;
};
OpenedList open_take_list(const std::filesystem::path& take);

// The status line after write_take_list moved records aside that it found damaged.
std::string kept_aside_text(const std::vector<std::filesystem::path>& kept);

// The length of the audio file itself in milliseconds, from its header, or counted from the audio
// when the header does not state it; 0 when it cannot tell. Counting decodes the whole file: it is
// done once per version of the file (its size and modification time), and only off the window
// thread.
std::uint64_t audio_length_ms(const std::filesystem::path& path);
// The length as far as it is known without decoding: the header's, or the count kept for this
// version of the file; 0 when it cannot tell; none when the audio must be counted.
std::optional<std::uint64_t> known_length_ms(const std::filesystem::path& path);
// What a `counting` row shows once counted: the audio's length (audio_length_ms), else its
// tracklist's. Decodes the whole file: never on the window thread.
std::uint64_t count_take_length(const std::filesystem::path& take);

// The modification time of `path` (a symbolic link's own time), or none.
std::optional<std::chrono::system_clock::time_point> modified(const std::filesystem::path& path);

// The name a take's files are known by: the stem, or "set" when there is none or it is not UTF-8.
std::string stem_or_set(const std::filesystem::path& path);

// Renames the take at `take` to `name` (trimmed) with its extension kept, and moves its companion
// files along. Returns the new path, or the sentence for the status line; when refused or failed
// nothing has been moved. The name may not hold a folder or a dot, and no file of another take
// (audio or companion) may already carry it.
std::expected<std::filesystem::path, std::string> rename_set(const std::filesystem::path& take, std::string_view name);

// What a rename moved: the new path of the take, and every file moved (the take first), old to new.
struct Renamed {
    std::filesystem::path path;
    std::vector<std::pair<std::filesystem::path, std::filesystem::path>> moved;
};
// rename_set, telling also which files moved, so that state naming any of them can follow.
std::expected<Renamed, std::string> rename_take(const std::filesystem::path& take, std::string_view name);

} // namespace vantorell_ui::sets
