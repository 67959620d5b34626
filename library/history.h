// Play history from DJ software, as a stand-in for matching audio: the plays of a Serato
// session file or of the history playlists in a rekordbox XML export, turned into a tracklist
// for the recording. Serato's session folder is also listed for the import menu, and its newest
// play names the now-playing file. Nothing here writes anything; what cannot be read is absent.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fingerprint/tracklist.h"
#include "library/error.h"

namespace vantorell_library::history {

// One play taken from a DJ program's history.
struct Played {
    // When the track started, in whole seconds on the source's own clock (only differences
    // between plays matter); Serato plays carry it, rekordbox plays do not.
    std::optional<std::uint64_t> start_secs;
    // The track's length; rekordbox plays carry it, Serato plays do not.
    std::optional<std::uint64_t> duration_ms;
    std::string artist;
    std::string title;
    std::string release;  // Serato plays never have one

    bool operator==(const Played&) const = default;
};

// One Serato session file offered for import.
struct HistorySession {
    std::string name;             // the file name with its extension, lossily as UTF-8
    std::filesystem::path path;   // the session folder joined with the name

    bool operator==(const HistorySession&) const = default;
};

// What one import may bring, so that its tracklist fits in memory, in the window and in the
// tracklist record beside the take, which is read back with a cap (its every character escaped,
// plus each row's fields, stays below it). A history beyond either bound is refused whole.
inline constexpr std::size_t max_import_plays = 100'000;
inline constexpr std::size_t max_import_name_bytes = std::size_t{4} << 20;  // artist, title, release of all plays

// Counts what an import brings, play by play, against the bounds above.
class ImportBudget {
public:
    // Fails with the sentence naming the bound that `play` would pass.
    std::expected<void, LibraryError> take(const Played& play);

private:
    std::size_t plays_ = 0;
    std::size_t name_bytes_ = 0;
};

// Nothing when the plays are within the bounds of one import, else the budget's sentence.
std::expected<void, LibraryError> check_import(const std::vector<Played>& plays);

// The newest (by modification time) "*.session" entries of Music/_Serato_/History/Sessions
// under the home folder, at most 12, newest first; empty when the folder cannot be listed. The
// home folder is HOME when set (even to an empty value, which means the current folder), else
// USERPROFILE when set, else the current folder.
std::vector<HistorySession> list_serato_sessions();

// The plays of a whole session file, in file order. Truncated or unknown content gives fewer
// plays or none; it never fails.
std::vector<Played> parse_serato_session(std::string_view bytes);

// "{artist} — {title}" of the last play in the newest session (or the one of the two that is
// not empty); none when there is no session, no readable file or no play.
std::optional<std::string> latest_serato_title();

// The plays of the history playlists of a rekordbox XML export (a NODE whose Name contains
// "history" in any case), each resolved through the collection; the whole collection when the
// export has no history playlist. Plays carry the track's length and no start time. XML that is
// not well formed gives the reader's sentence, one whose plays pass an import's bounds the
// budget's sentence, and one whose names cannot be read (text that is not in the encoding it
// is read in, a value of a track or playlist the import uses that holds an entity other than
// XML's own or a reference to no character) a sentence that says why.
std::expected<std::vector<Played>, LibraryError> parse_rekordbox_xml(std::string_view bytes);

// A tracklist for a recording of `recording_ms` (0 when unknown). With start times the segments
// start where their plays started, counted from the earliest; without any, the plays are laid
// end to end from 0. Every segment lasts at least 1 ms and the list's length is at least the
// recording's.
vantorell_fingerprint::Tracklist plays_to_tracklist(const std::vector<Played>& plays, std::uint64_t recording_ms);

} // namespace vantorell_library::history

namespace vantorell_library {
using history::HistorySession;
using history::Played;
} // namespace vantorell_library
