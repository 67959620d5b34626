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

// The plays of one session file, read against the bounds of one import.
struct SessionPlays {
    std::vector<Played> plays;  // in file order
    // The budget's sentence when a play would pass a bound: the reading stopped at that play,
    // which is not among `plays`.
    std::optional<LibraryError> refused;
    // Where the reading stopped: past the last complete chunk (the end of a whole file), or
    // past the entry that held the refused play.
    std::size_t read_to = 0;
};

// The plays of a whole session file, in file order, each counted against the bounds of one import
// as it is read (ImportBudget): a session beyond them is refused at the play that passes them,
// and nothing after it is read. Truncated or unknown content gives fewer plays or none.
SessionPlays parse_serato_session(std::string_view bytes);

// "{artist} — {title}" of the last play in the newest session (or the one of the two that is
// not empty); none when there is no session, no readable file, no play, or a session beyond the
// bounds of one import.
std::optional<std::string> latest_serato_title();

// latest_serato_title with a memory: the newest session is read again only when it is another
// file or has changed (its size, its times, or what it is) since the last look; otherwise the
// title found then stands. The session folder is taken from the home folder when the watch is
// made. A watch is used by one thread at a time; it may be handed to another between looks.
class SeratoTitleWatch {
public:
    SeratoTitleWatch();

    // Lists the session folder and gives the latest title, reading the newest session only when
    // it changed.
    const std::optional<std::string>& look();
    const std::optional<std::string>& title() const { return title_; }
    // How many times a session file was read.
    std::size_t reads() const { return reads_; }

    // A session file as it stood: which file it is, and its size and times.
    struct Stamp {
        std::filesystem::path path;
        std::uint64_t device = 0, inode = 0, size = 0;
        std::int64_t modified_ns = 0, changed_ns = 0;
        bool operator==(const Stamp&) const = default;
    };

private:
    std::filesystem::path folder_;
    std::optional<Stamp> seen_;
    std::optional<std::string> title_;
    std::size_t reads_ = 0;
};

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
