// The tracklist as rows of typed text, and the operations every editing path ends in.
//
// The tracklist is the truth; `rows` is a view of it that the user types into. Row i edits
// segment i. A row may hold text that differs from its segment between rebuilds: that is how
// typing works. The VantorellApp members that change the list as a whole (load_drafts,
// normalize_times, add_track, persist_tracklist, commit_edits, replace_tracklist) live in rows.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fingerprint/tracklist.h"

namespace vantorell_ui {

// One editable row, as typed: the two times and the three names.
struct RowDraft {
    std::string start;
    std::string end;
    std::string artist;
    std::string title;
    std::string release;

    bool operator==(const RowDraft&) const = default;
};

// A time as a row shows it: "HH:MM:SS" with whole hours (not wrapped), milliseconds dropped.
std::string time_text(std::uint64_t ms);

// The value of one field of digits "0" to "9" only; none when empty, anything else is in it, or
// it exceeds the 64-bit range.
std::optional<std::uint64_t> parse_part(std::string_view text);

// A typed time in milliseconds: "s", "m:s" or "h:m:s" after trimming white space, each part all
// digits, minutes and seconds not limited to 59. Saturates at the 64-bit maximum.
std::optional<std::uint64_t> parse_clock(std::string_view text);

// Whether a row needs a person to check it: confidence below 0.8 (NaN is not below), or a blank
// artist with a blank title or the title "unknown" (ASCII case ignored).
bool unsure(const vantorell_fingerprint::Segment& segment);

// Whether a segment names no record: a blank artist with a blank title or the title "unknown"
// (ASCII case ignored), as the naming service leaves a stretch it could not name.
bool names_nothing(const vantorell_fingerprint::Segment& segment);

// Whether a list holds anything a person put there or checked: a segment that is not unsure (a
// typed name is sure).
bool holds_names(const vantorell_fingerprint::Tracklist& list);

// Gives `to` the record of `from`: names, path, release, confidence, position in the track and
// tempo. Times, votes and the place in the list stay.
void take_record(vantorell_fingerprint::Segment& to, const vantorell_fingerprint::Segment& from);

// What a naming job's list `found` makes of a take's own list `kept` without replacing it: the
// kept segments with their times, each unsure one named after the sure record `found` plays in
// its middle (names, path, release, confidence, position in the track and tempo). Sure segments
// keep their names: a match never replaces a name the user typed. Every record of `found` whose
// middle no kept segment covers joins the list, cut to the stretch between the kept segments
// around it, so nothing the job found is dropped. The result is in time order and numbered; the
// duration is the larger one.
vantorell_fingerprint::Tracklist fill_names(vantorell_fingerprint::Tracklist kept,
                                            const vantorell_fingerprint::Tracklist& found);

// What a naming the user confirmed makes of the take's list: the job's list `found` in place of
// `kept`, except that a record the service names nothing keeps the name `kept` has in its middle,
// and every segment of `kept` that is not in `before` (the list when the naming started: an edit
// made while the job ran) stays with its times and names, as fill_names keeps a typed row. A
// `found` without segments leaves `kept` as it is.
vantorell_fingerprint::Tracklist replace_names(const vantorell_fingerprint::Tracklist& found,
                                               const vantorell_fingerprint::Tracklist& kept,
                                               const vantorell_fingerprint::Tracklist& before);

// The row of a segment: its times as time text and its names as they are.
RowDraft draft_of(const vantorell_fingerprint::Segment& segment);

} // namespace vantorell_ui
