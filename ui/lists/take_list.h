// The rules every change of a take's list keeps, whichever way it comes: the follow-up job after a
// take, "Name the tracks", a history import, a row typed, inserted or removed, and Marks.
//
//   (a) No record is on the list twice. A row of the take's list that lies over a record a job
//       found (the record plays at the row's middle, the row holds the record's middle, or the
//       record bears the row's names) is that record's row: the row's names win, and the row runs
//       on to the record's end where nothing else stands. Every other record found, where no row
//       stands at its middle, is added once, cut to the free stretch around its middle. Where Marks cut the take, the spans cover it whole, so the
//       Marks keep deciding every boundary.
//   (b) Every name typed or edited survives every job. Where a job names nothing over a row, the
//       row keeps its own times and names. Only a naming the user confirmed replaces names, and
//       only where the service names a record.
//   (c) A row removed while a job ran stays removed: nothing the job found takes its place. A row
//       added or edited while it ran is kept as it is. A change that would replace names (a
//       naming, a history import) asks first and says what goes (holds_names tells when).
//   (d) No row ends before it starts or has no length: a time that would make one is refused with
//       a sentence (time_fits), and no merge makes one.
//   (e) The window, the sidecar files and an opened take show the same list: every change here
//       returns the whole list, which is then saved as it is.
//
// A merge reads a job's list against the take's list as it is now (`kept`) and as it was when the
// job started (`before`): a row of `kept` not in `before` was added or edited meanwhile, and a row
// of `before` gone from `kept` with nothing new over it was removed. Each merge takes time in
// proportion to the lists' lengths times the logarithm, plus the records each row overlaps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "fingerprint/tracklist.h"

namespace vantorell_ui::lists {

// Whether a segment names no record: a blank artist with a blank title or the title "unknown"
// (ASCII case ignored), as the naming service leaves a stretch it could not name.
bool names_nothing(const vantorell_fingerprint::Segment& segment);

// Whether a row needs a person to check it: confidence below 0.8 (NaN is not below), or it names
// nothing.
bool unsure(const vantorell_fingerprint::Segment& segment);

// Whether a list holds anything a person put there or checked: a segment that is not unsure (a
// typed name is sure). A change that would replace such a list asks first.
bool holds_names(const vantorell_fingerprint::Tracklist& list);

// Gives `to` the record of `from`: names, path, release, confidence, position in the track and
// tempo. Times, votes and the place in the list stay.
void take_record(vantorell_fingerprint::Segment& to, const vantorell_fingerprint::Segment& from);

// What a job's list `found` makes of the take's list `kept` without replacing anything (a
// follow-up job, or a naming of a list that holds no names): every row of `kept` stays with its
// names (rule b); an unsure one is named after the record found at its middle, else the named
// record it overlaps most. A row runs on to the end of the named records it lies over (the one
// playing at its middle, those of its own name, those whose middle it holds), up to the next row
// (rule a); a record that only reaches into a row's edge is not the row's and joins the list.
// Every other record found joins the list, cut to the free stretch around its middle, unless a
// row removed since `before` stood there (rule c). The result is in time order and numbered; its
// duration is the larger one.
vantorell_fingerprint::Tracklist fill_names(const vantorell_fingerprint::Tracklist& kept,
                                            const vantorell_fingerprint::Tracklist& found,
                                            const vantorell_fingerprint::Tracklist& before);
// The same, with nothing changed while the job ran.
vantorell_fingerprint::Tracklist fill_names(const vantorell_fingerprint::Tracklist& kept,
                                            const vantorell_fingerprint::Tracklist& found);

// What a naming the user confirmed makes of the take's list: the service's records in place of
// the rows they lie over, except that a named row whose record the service names nothing keeps
// its own times and names (rule b), rows added or edited since `before` stay as they are, and
// rows removed since stay removed (rule c); everything else is as fill_names does it. A `found`
// without segments leaves `kept` as it is.
vantorell_fingerprint::Tracklist replace_names(const vantorell_fingerprint::Tracklist& found,
                                               const vantorell_fingerprint::Tracklist& kept,
                                               const vantorell_fingerprint::Tracklist& before);

// What the spans of a take cut at Marks are named after (rule a: the Marks decide the bounds): for
// each span (from, to), the first row of `list` playing at its middle, taking the last row to run
// to `last_end` when that is later than its own end (a list cut while the take ran); none in a gap.
// A sure row whose names no span then carries gives them to the unnamed span it overlaps most, so
// that a Mark never loses a name typed or checked (rule b).
std::vector<const vantorell_fingerprint::Segment*> names_for_spans(const vantorell_fingerprint::Tracklist& list,
                                                                   std::span<const std::pair<std::uint64_t, std::uint64_t>> spans,
                                                                   std::uint64_t last_end = 0);

// Which time of a row is typed.
enum class Bound { Start, End };

// Whether row `row` (0-based) of the list may take `ms` as its start or end: refused, with the
// sentence the status line shows, when the row would end at or before its start (rule d).
std::expected<void, std::string> time_fits(const vantorell_fingerprint::Segment& segment, std::size_t row, Bound bound,
                                           std::uint64_t ms);

} // namespace vantorell_ui::lists
