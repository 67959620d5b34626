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
#include "ui/lists/take_list.h"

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

// The rules of a take's list (ui/lists/take_list.h), named here as the rows use them.
using lists::fill_names;
using lists::holds_names;
using lists::names_nothing;
using lists::replace_names;
using lists::take_record;
using lists::unsure;

// The row of a segment: its times as time text and its names as they are.
RowDraft draft_of(const vantorell_fingerprint::Segment& segment);

} // namespace vantorell_ui
