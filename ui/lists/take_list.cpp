#include "ui/lists/take_list.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"

namespace vantorell_ui::lists {

namespace {

using vantorell_fingerprint::Segment;
using vantorell_fingerprint::Tracklist;

std::uint64_t middle(const Segment& s) { return s.start_ms + (std::max(s.end_ms, s.start_ms) - s.start_ms) / 2; }
bool covers(const Segment& s, std::uint64_t ms) { return s.start_ms <= ms && ms < s.end_ms; }
std::uint64_t overlap_ms(const Segment& a, const Segment& b) {
    const std::uint64_t from = std::max(a.start_ms, b.start_ms), to = std::min(a.end_ms, b.end_ms);
    return to > from ? to - from : 0;
}

// The same record by its names: artist and title, white space and ASCII case aside.
bool same_record(const Segment& a, const Segment& b) {
    if (names_nothing(a) || names_nothing(b)) return false;
    return vantorell_base::ascii_iequal(vantorell_base::trim(a.artist), vantorell_base::trim(b.artist)) &&
           vantorell_base::ascii_iequal(vantorell_base::trim(a.title), vantorell_base::trim(b.title));
}

// The same row: times, names and record; its place in the list may have changed.
auto row_key(const Segment& s) { return std::tie(s.start_ms, s.end_ms, s.artist, s.title, s.release, s.path); }

bool by_time(const Segment& a, const Segment& b) {
    return a.start_ms != b.start_ms ? a.start_ms < b.start_ms : a.end_ms < b.end_ms;
}

// Stretches of time, sorted by start with the running latest end, answering which of them
// overlap a stretch or hold a moment without going through them all.
class Stretches {
public:
    explicit Stretches(std::vector<const Segment*> items) : items_(std::move(items)) {
        std::erase_if(items_, [](const Segment* s) { return s->end_ms <= s->start_ms; });
        std::stable_sort(items_.begin(), items_.end(), [](const Segment* a, const Segment* b) { return a->start_ms < b->start_ms; });
        latest_end_.reserve(items_.size());
        ends_.reserve(items_.size());
        for (const Segment* s : items_) {
            latest_end_.push_back(std::max(latest_end_.empty() ? 0 : latest_end_.back(), s->end_ms));
            ends_.push_back(s->end_ms);
        }
        std::sort(ends_.begin(), ends_.end());
    }

    // Calls `f` with every stretch that overlaps [from, to), latest start first.
    template <class F>
    void each_overlapping(std::uint64_t from, std::uint64_t to, F&& f) const {
        for (std::size_t k = starting_before(to); k > 0 && latest_end_[k - 1] > from; --k) {
            if (items_[k - 1]->end_ms > from) f(*items_[k - 1]);
        }
    }
    bool holds(std::uint64_t ms) const {
        const std::size_t k = starting_before(ms + 1);
        return k > 0 && latest_end_[k - 1] > ms;
    }
    // The latest end at or before `ms` (or `floor`), and the earliest start after it (or `ceiling`).
    std::uint64_t free_from(std::uint64_t ms, std::uint64_t floor) const {
        const auto at = std::upper_bound(ends_.begin(), ends_.end(), ms);
        return at == ends_.begin() ? floor : std::max(floor, *(at - 1));
    }
    std::uint64_t free_to(std::uint64_t ms, std::uint64_t ceiling) const { return next_start(ms + 1, ceiling); }
    // The earliest start at or after `ms` (or `ceiling`).
    std::uint64_t next_start(std::uint64_t ms, std::uint64_t ceiling) const {
        const std::size_t k = starting_before(ms);
        return k == items_.size() ? ceiling : std::min(ceiling, items_[k]->start_ms);
    }
    // Whether a stretch other than one ending at `ms` runs on past it.
    bool runs_past(std::uint64_t ms) const {
        const std::size_t k = starting_before(ms);
        return k > 0 && latest_end_[k - 1] > ms;
    }

private:
    // How many stretches start before `ms`.
    std::size_t starting_before(std::uint64_t ms) const {
        return static_cast<std::size_t>(
            std::partition_point(items_.begin(), items_.end(), [&](const Segment* s) { return s->start_ms < ms; }) -
            items_.begin());
    }

    std::vector<const Segment*> items_;
    std::vector<std::uint64_t> latest_end_;
    std::vector<std::uint64_t> ends_;
};

// What happened to the take's list while the job ran: which rows of `kept` are new or edited
// (not in `before`), and which rows of `before` were removed (gone, and not edited into a new one).
struct Meanwhile {
    std::vector<bool> fresh;
    std::vector<const Segment*> removed;
};

Meanwhile meanwhile(const Tracklist& kept, const Tracklist& before) {
    const auto order = [](const Tracklist& list) {
        std::vector<std::size_t> at(list.segments.size());
        for (std::size_t i = 0; i < at.size(); ++i) at[i] = i;
        std::stable_sort(at.begin(), at.end(),
                         [&](std::size_t a, std::size_t b) { return row_key(list.segments[a]) < row_key(list.segments[b]); });
        return at;
    };
    const auto now = order(kept), then = order(before);
    Meanwhile m;
    m.fresh.assign(kept.segments.size(), true);
    std::vector<bool> gone(before.segments.size(), true);
    // Both in the same order: one pass pairs equal rows, each at most once.
    for (std::size_t i = 0, j = 0; i < now.size() && j < then.size();) {
        const auto a = row_key(kept.segments[now[i]]), b = row_key(before.segments[then[j]]);
        if (a < b) {
            ++i;
        } else if (b < a) {
            ++j;
        } else {
            m.fresh[now[i++]] = false;
            gone[then[j++]] = false;
        }
    }
    std::vector<const Segment*> fresh_rows;
    for (std::size_t i = 0; i < kept.segments.size(); ++i) {
        if (m.fresh[i]) fresh_rows.push_back(&kept.segments[i]);
    }
    // A gone row was edited into a new one over it that keeps its start, its end or its names
    // (a typed time, a dragged boundary, a typed name); else it was removed.
    const Stretches edited(std::move(fresh_rows));
    for (std::size_t j = 0; j < before.segments.size(); ++j) {
        const Segment& s = before.segments[j];
        if (!gone[j] || s.end_ms <= s.start_ms) continue;
        bool edited_into = false;
        edited.each_overlapping(s.start_ms, s.end_ms, [&](const Segment& f) {
            edited_into = edited_into || f.start_ms == s.start_ms || f.end_ms == s.end_ms ||
                          (f.artist == s.artist && f.title == s.title);
        });
        if (!edited_into) m.removed.push_back(&s);
    }
    return m;
}

Tracklist merge(const Tracklist& kept, const Tracklist& found, const Tracklist& before, bool replace) {
    const Meanwhile changed = meanwhile(kept, before);
    std::vector<const Segment*> records;
    records.reserve(found.segments.size());
    for (const Segment& f : found.segments) records.push_back(&f);
    const Stretches heard(records);
    const auto place = [&](const Segment& f) { return static_cast<std::size_t>(&f - found.segments.data()); };

    // Each row's record: the one it overlaps most (the earlier in the job's list on a tie).
    const auto most = [&](const Segment& r) -> const Segment* {
        const Segment* best = nullptr;
        std::uint64_t best_ms = 0;
        heard.each_overlapping(r.start_ms, r.end_ms, [&](const Segment& f) {
            const std::uint64_t ms = overlap_ms(f, r);
            if (ms > best_ms || (ms == best_ms && best != nullptr && place(f) < place(*best))) best = &f, best_ms = ms;
        });
        return best;
    };

    // The rows that stand: all of them, or for a confirmed naming those it does not name afresh.
    std::vector<Segment> rows;
    rows.reserve(kept.segments.size());
    for (std::size_t i = 0; i < kept.segments.size(); ++i) {
        const Segment& r = kept.segments[i];
        if (replace && !changed.fresh[i]) {
            const Segment* record = most(r);
            if (record != nullptr && (names_nothing(r) || !names_nothing(*record))) continue;
        }
        rows.push_back(r);
    }
    // An unsure row is named after the record at its middle, else the named record it overlaps most.
    for (Segment& r : rows) {
        if (!unsure(r)) continue;
        const Segment* from = nullptr;
        std::uint64_t from_ms = 0;
        const std::uint64_t mid = middle(r);
        heard.each_overlapping(r.start_ms, std::max(r.end_ms, r.start_ms + 1), [&](const Segment& f) {
            if (names_nothing(f)) return;
            const bool at_middle = covers(f, mid);
            const std::uint64_t ms = at_middle ? std::numeric_limits<std::uint64_t>::max() : overlap_ms(f, r);
            if (ms > from_ms || (ms == from_ms && from != nullptr && place(f) < place(*from))) from = &f, from_ms = ms;
        });
        if (from != nullptr) take_record(r, *from);
    }

    // The records the rows lie over: no second row of them; a row runs on to their end.
    std::vector<bool> claimed(found.segments.size(), false);
    std::vector<std::uint64_t> runs_to(rows.size(), 0);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Segment& r = rows[i];
        runs_to[i] = r.end_ms;
        // A row without length lies over nothing.
        if (r.end_ms <= r.start_ms) continue;
        // Only records the row lies over: one playing at its middle, one whose middle it holds, or
        // one of its own name. A record that merely reaches into the row's edge is another record.
        const std::uint64_t mid = middle(r);
        heard.each_overlapping(r.start_ms, r.end_ms, [&](const Segment& f) {
            if (!covers(f, mid) && !same_record(f, r) && !covers(r, middle(f))) return;
            claimed[place(f)] = true;
            if (!names_nothing(f)) runs_to[i] = std::max(runs_to[i], f.end_ms);
        });
    }
    std::vector<const Segment*> standing;
    standing.reserve(rows.size() + changed.removed.size());
    for (const Segment& r : rows) standing.push_back(&r);
    standing.insert(standing.end(), changed.removed.begin(), changed.removed.end());
    {
        const Stretches taken(standing);
        std::vector<std::uint64_t> ends(rows.size());
        for (std::size_t i = 0; i < rows.size(); ++i) {
            Segment& r = rows[i];
            ends[i] = r.end_ms;
            // Up to the next row (or removed row), and not where another runs on past its end.
            if (runs_to[i] <= r.end_ms || taken.runs_past(r.end_ms)) continue;
            ends[i] = taken.next_start(r.end_ms, runs_to[i]);
        }
        for (std::size_t i = 0; i < rows.size(); ++i) rows[i].end_ms = ends[i];
    }

    // Every other record found, where no row stands and none was removed, within the free stretch
    // around its middle.
    const Stretches taken(standing);
    std::vector<Segment> added;
    added.reserve(found.segments.size());
    for (const Segment& f : found.segments) {
        if (claimed[place(f)] || f.end_ms <= f.start_ms) continue;
        const std::uint64_t mid = middle(f);
        if (taken.holds(mid)) continue;
        Segment s = f;
        s.start_ms = taken.free_from(mid, f.start_ms);
        s.end_ms = taken.free_to(mid, f.end_ms);
        added.push_back(std::move(s));
    }

    // In time order (the rows first on a tie), each moved once, and numbered.
    const auto at = [&](std::size_t k) -> Segment& { return k < rows.size() ? rows[k] : added[k - rows.size()]; };
    std::vector<std::size_t> order(rows.size() + added.size());
    for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return by_time(at(a), at(b)); });
    Tracklist out;
    out.segments.reserve(order.size());
    for (const std::size_t k : order) {
        out.segments.push_back(std::move(at(k)));
        out.segments.back().index = static_cast<std::uint32_t>(out.segments.size());
    }
    out.mix_duration_ms = std::max(kept.mix_duration_ms, found.mix_duration_ms);
    return out;
}

} // namespace

bool names_nothing(const Segment& segment) {
    if (!vantorell_base::trim(segment.artist).empty()) return false;
    const std::string_view title = vantorell_base::trim(segment.title);
    return title.empty() || vantorell_base::ascii_iequal(title, "unknown");
}

bool unsure(const Segment& segment) {
    if (segment.confidence < 0.8f) return true;  // false for NaN
    return names_nothing(segment);
}

bool holds_names(const Tracklist& list) {
    return std::any_of(list.segments.begin(), list.segments.end(), [](const Segment& s) { return !unsure(s); });
}

void take_record(Segment& to, const Segment& from) {
    to.artist = from.artist;
    to.title = from.title;
    to.path = from.path;
    to.release = from.release;
    to.confidence = from.confidence;
    to.track_position_ms = from.track_position_ms;
    to.tempo_ratio = from.tempo_ratio;
}

Tracklist fill_names(const Tracklist& kept, const Tracklist& found, const Tracklist& before) {
    return merge(kept, found, before, false);
}

Tracklist fill_names(const Tracklist& kept, const Tracklist& found) { return merge(kept, found, kept, false); }

Tracklist replace_names(const Tracklist& found, const Tracklist& kept, const Tracklist& before) {
    // A run that found no record at all has nothing to put in the list's place.
    if (found.segments.empty()) return kept;
    return merge(kept, found, before, true);
}

std::vector<const Segment*> names_for_spans(const Tracklist& list, std::span<const std::pair<std::uint64_t, std::uint64_t>> spans,
                                           std::uint64_t last_end) {
    const auto& rows = list.segments;
    const auto end_of = [&](std::size_t i) { return i + 1 == rows.size() ? std::max(rows[i].end_ms, last_end) : rows[i].end_ms; };
    std::vector<const Segment*> named(spans.size(), nullptr);
    std::vector<bool> carried(rows.size(), false);
    for (std::size_t k = 0; k < spans.size(); ++k) {
        const auto [a, b] = spans[k];
        const std::uint64_t mid = a + (b - a) / 2;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (rows[i].start_ms <= mid && mid < end_of(i)) {
                named[k] = &rows[i];
                carried[i] = true;
                break;
            }
        }
    }
    // Rows the middles missed, in list order; a name another span carries is not lost.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Segment& r = rows[i];
        if (carried[i] || unsure(r)) continue;
        if (std::any_of(named.begin(), named.end(), [&](const Segment* n) { return n != nullptr && same_record(*n, r); })) continue;
        std::optional<std::size_t> best;
        std::uint64_t best_ms = 0;
        for (std::size_t k = 0; k < spans.size(); ++k) {
            if (named[k] != nullptr) continue;
            const std::uint64_t from = std::max(spans[k].first, r.start_ms), to = std::min(spans[k].second, end_of(i));
            if (to > from && to - from > best_ms) best = k, best_ms = to - from;
        }
        if (best) named[*best] = &r;
    }
    return named;
}

std::expected<void, std::string> time_fits(const Segment& segment, std::size_t row, Bound bound, std::uint64_t ms) {
    const std::string n = std::to_string(row + 1);
    if (bound == Bound::Start && ms >= segment.end_ms) {
        return std::unexpected(fmt::format("Row {} ends at {}, so it cannot start at {}; its start stays {}.", n,
                                           vantorell_base::format_clock(segment.end_ms), vantorell_base::format_clock(ms),
                                           vantorell_base::format_clock(segment.start_ms)));
    }
    if (bound == Bound::End && ms <= segment.start_ms) {
        return std::unexpected(fmt::format("Row {} starts at {}, so it cannot end at {}; its end stays {}.", n,
                                           vantorell_base::format_clock(segment.start_ms), vantorell_base::format_clock(ms),
                                           vantorell_base::format_clock(segment.end_ms)));
    }
    return {};
}

} // namespace vantorell_ui::lists
