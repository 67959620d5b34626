// The rules every change of a take's list keeps, checked over generated cases: lists the DJ
// typed, cut at Marks or kept from an earlier job; found lists of records 10 s to 10 minutes long
// that the service names or not; rows removed, retitled, added and retimed while the job runs.
// The seed is fixed, so a failure comes back on every run, and each failure prints its case.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <sstream>

#include <fmt/format.h>

#include "ui/lists/lists_testing.h"
#include "ui/lists/take_list.h"

namespace vantorell_ui::lists {
namespace {

using vantorell_fingerprint::Segment;
using vantorell_fingerprint::Tracklist;

// The merges and the time edit under test.
Tracklist follow_up_merge(const Tracklist& kept, const Tracklist& found, const Tracklist& before) {
    return fill_names(kept, found, before);
}
Tracklist naming_merge(const Tracklist& kept, const Tracklist& found, const Tracklist& before) {
    return replace_names(found, kept, before);
}
// A start or end typed into row `at`: false when refused.
bool edit_time(Tracklist& list, std::size_t at, bool start, std::uint64_t ms) {
    Segment& s = list.segments[at];
    if (!time_fits(s, at, start ? Bound::Start : Bound::End, ms)) return false;
    (start ? s.start_ms : s.end_ms) = ms;
    return true;
}

constexpr std::uint64_t SECOND = 1000;

std::string row_text(const Segment& s) {
    return fmt::format("[{}-{} \"{}\"/\"{}\" c={}]", s.start_ms, s.end_ms, s.artist, s.title, s.confidence);
}
std::string list_text(const Tracklist& list) {
    std::string text = fmt::format("mix {} :", list.mix_duration_ms);
    for (const auto& s : list.segments) text += " " + row_text(s);
    return text;
}

// A row as the generator makes it: no release, one vote.
Segment row(std::uint64_t start, std::uint64_t end, std::string artist, std::string title, float confidence = 1.0f) {
    Segment s = testing::segment(start, end, std::move(artist), std::move(title), "", confidence);
    s.votes = 1;
    return s;
}

void number(Tracklist& list) {
    std::stable_sort(list.segments.begin(), list.segments.end(), [](const Segment& a, const Segment& b) {
        return a.start_ms != b.start_ms ? a.start_ms < b.start_ms : a.end_ms < b.end_ms;
    });
    for (std::size_t i = 0; i < list.segments.size(); ++i) list.segments[i].index = static_cast<std::uint32_t>(i + 1);
}

bool same_row(const Segment& a, const Segment& b) {
    return a.start_ms == b.start_ms && a.end_ms == b.end_ms && a.artist == b.artist && a.title == b.title &&
           a.release == b.release && a.path == b.path;
}
bool same_names(const Segment& a, const Segment& b) {
    return a.artist == b.artist && a.title == b.title && a.release == b.release;
}
bool overlap(const Segment& a, const Segment& b) { return a.start_ms < b.end_ms && b.start_ms < a.end_ms; }
bool covers(const Segment& s, std::uint64_t ms) { return s.start_ms <= ms && ms < s.end_ms; }
bool contains(const Segment& outer, const Segment& inner) {
    return outer.start_ms <= inner.start_ms && inner.end_ms <= outer.end_ms;
}
std::uint64_t middle(const Segment& s) { return s.start_ms + (s.end_ms - s.start_ms) / 2; }

// One generated case.
struct Case {
    bool naming = false;  // a naming the DJ confirmed (else a follow-up job)
    Tracklist before;     // the take's list when the job started
    Tracklist kept;       // the take's list when the job ended
    Tracklist found;      // what the job found
    std::vector<std::string> edits;
};

class Generator {
public:
    explicit Generator(std::uint64_t seed) : random_(seed) {}

    Case next() {
        Case c;
        c.naming = chance(0.5);
        const std::uint64_t mix = between(2 * 60, 90 * 60) * SECOND;
        c.found = found_list(mix);
        c.before = takes_list(mix, c.found);
        c.kept = c.before;
        meanwhile(c);
        number(c.kept);
        return c;
    }

    // A take's list and the spans of Marks pressed over it.
    std::pair<Tracklist, std::vector<std::pair<std::uint64_t, std::uint64_t>>> marked() {
        const std::uint64_t mix = between(2 * 60, 90 * 60) * SECOND;
        const Tracklist list = takes_list(mix, found_list(mix));
        std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
        for (std::uint64_t at = 0; at < mix;) {
            const std::uint64_t end = std::min(mix, at + between(5, 900) * SECOND);
            spans.emplace_back(at, end);
            at = end;
        }
        return {list, spans};
    }

private:
    bool chance(double p) { return std::bernoulli_distribution(p)(random_); }
    std::uint64_t between(std::uint64_t lo, std::uint64_t hi) { return std::uniform_int_distribution<std::uint64_t>(lo, hi)(random_); }

    // Records of 10 s to 10 minutes one after another, now and then with a stretch between them
    // that nothing was found in; the service names some and leaves others "Unknown".
    Tracklist found_list(std::uint64_t mix) {
        Tracklist list;
        list.mix_duration_ms = mix;
        std::uint64_t at = chance(0.3) ? between(1, 60) * SECOND : 0;
        const double unnamed = chance(0.3) ? 1.0 : 0.3;
        while (at < mix) {
            const std::uint64_t end = std::min(mix, at + between(10 * SECOND, 600 * SECOND));
            const int record = static_cast<int>(between(1, 40));
            if (chance(unnamed)) {
                list.segments.push_back(row(at, end, "", "Unknown", 0.0f));
            } else {
                list.segments.push_back(row(at, end, fmt::format("Artist {}", record), fmt::format("Title {}", record),
                                            chance(0.2) ? 0.5f : 1.0f));
            }
            at = end + (chance(0.15) ? between(1, 90) * SECOND : 0);
        }
        number(list);
        return list;
    }

    // The take's list when the job starts: rows typed by hand (named after the record then
    // playing, or anything), spans cut at Marks, or an earlier job's list.
    Tracklist takes_list(std::uint64_t mix, const Tracklist& found) {
        Tracklist list;
        list.mix_duration_ms = mix;
        const auto playing = [&](std::uint64_t ms) -> const Segment* {
            for (const auto& f : found.segments) {
                if (covers(f, ms)) return &f;
            }
            return nullptr;
        };
        const auto typed = [&](std::uint64_t start, std::uint64_t end) {
            const Segment* now = playing(start);
            if (now != nullptr && !now->artist.empty() && chance(0.6)) return row(start, end, now->artist, now->title);
            const int n = static_cast<int>(between(1, 99));
            return row(start, end, fmt::format("Typed {}", n), fmt::format("Name {}", n));
        };
        switch (between(0, 3)) {
        case 0:  // nothing yet
            break;
        case 1: {  // rows added by hand: 30 s each, or retimed
            std::uint64_t at = 0;
            const auto count = between(1, 6);
            for (std::uint64_t i = 0; i < count && at < mix; ++i) {
                at += chance(0.5) ? 0 : between(1, 300) * SECOND;
                const std::uint64_t end = at + (chance(0.6) ? 30 * SECOND : between(5, 400) * SECOND);
                list.segments.push_back(chance(0.2) ? row(at, end, "", "", 0.0f) : typed(at, end));
                at = end;
            }
            list.mix_duration_ms = std::max(mix, at);
            break;
        }
        case 2: {  // cut at Marks: spans over the whole take, some named by hand
            std::uint64_t at = 0;
            while (at < mix) {
                const std::uint64_t end = std::min(mix, at + between(20, 500) * SECOND);
                list.segments.push_back(chance(0.4) ? typed(at, end) : row(at, end, "", "", 0.0f));
                at = end;
            }
            break;
        }
        default: {  // an earlier job's list, with a name typed over one of its rows
            for (const auto& f : found.segments) {
                if (chance(0.2)) continue;
                const std::uint64_t shift = between(0, 8) * SECOND;
                Segment s = f;
                s.start_ms = std::min(f.start_ms + shift, f.end_ms - 1);
                list.segments.push_back(s);
            }
            if (!list.segments.empty()) {
                Segment& s = list.segments[between(0, list.segments.size() - 1)];
                s.artist = "Typed Over";
                s.title = "Earlier";
                s.confidence = 1.0f;
            }
            break;
        }
        }
        number(list);
        return list;
    }

    // What the DJ does while the job runs: removes a row, retitles one, adds one, types a time.
    void meanwhile(Case& c) {
        auto& rows = c.kept.segments;
        if (!rows.empty() && chance(0.3)) {
            const auto at = between(0, rows.size() - 1);
            c.edits.push_back("removed " + row_text(rows[at]));
            rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(at));
        }
        if (!rows.empty() && chance(0.3)) {
            const auto at = between(0, rows.size() - 1);
            rows[at].title = "Retitled";
            rows[at].confidence = 1.0f;
            c.edits.push_back("retitled " + row_text(rows[at]));
        }
        if (chance(0.3)) {
            const std::uint64_t start = between(0, c.kept.mix_duration_ms / SECOND) * SECOND;
            rows.push_back(row(start, start + 30 * SECOND, "Added", "Meanwhile"));
            c.kept.mix_duration_ms = std::max(c.kept.mix_duration_ms, start + 30 * SECOND);
            c.edits.push_back("added " + row_text(rows.back()));
        }
        if (!rows.empty() && chance(0.3)) {
            const auto at = between(0, rows.size() - 1);
            const bool start = chance(0.5);
            const Segment was = rows[at];
            const std::uint64_t ms = between(0, c.kept.mix_duration_ms / SECOND) * SECOND;
            const bool taken = edit_time(c.kept, at, start, ms);
            c.edits.push_back(fmt::format("{} {} typed into {}: {}", start ? "start" : "end", ms, row_text(was),
                                          taken ? row_text(rows[at]) : "refused"));
        }
    }

    std::mt19937_64 random_;
};

std::string case_text(const Case& c, const Tracklist& result) {
    std::string text = fmt::format("{}\n  before: {}\n", c.naming ? "a confirmed naming" : "a follow-up job", list_text(c.before));
    for (const auto& e : c.edits) text += "  meanwhile " + e + "\n";
    text += fmt::format("  kept:   {}\n  found:  {}\n  result: {}\n", list_text(c.kept), list_text(c.found), list_text(result));
    return text;
}

// The first broken rule, or none.
std::optional<std::string> broken_rule(const Case& c, const Tracklist& result) {
    const auto& kept = c.kept.segments;
    const auto& found = c.found.segments;
    const auto& out = result.segments;
    // (d) No row ends before it starts or has no length; the list is in time order and numbered.
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (out[i].end_ms <= out[i].start_ms) return "(d) a row without length: " + row_text(out[i]);
        if (out[i].index != i + 1) return fmt::format("(d) row {} is numbered {}", i + 1, out[i].index);
        if (i > 0 && (out[i - 1].start_ms > out[i].start_ms ||
                      (out[i - 1].start_ms == out[i].start_ms && out[i - 1].end_ms > out[i].end_ms))) {
            return "(d) out of order at " + row_text(out[i]);
        }
    }
    if (!found.empty() && result.mix_duration_ms != std::max(c.kept.mix_duration_ms, c.found.mix_duration_ms)) {
        return fmt::format("(d) the duration is {}", result.mix_duration_ms);
    }

    // Rows of the list when the job started that are there no more, and rows added or changed
    // since; a row gone with nothing new over it was removed.
    std::vector<bool> matched(c.before.segments.size(), false);
    std::vector<bool> fresh(kept.size(), true);
    for (std::size_t i = 0; i < kept.size(); ++i) {
        for (std::size_t j = 0; j < matched.size(); ++j) {
            if (!matched[j] && same_row(kept[i], c.before.segments[j])) {
                matched[j] = true;
                fresh[i] = false;
                break;
            }
        }
    }
    std::vector<Segment> removed;
    for (std::size_t j = 0; j < matched.size(); ++j) {
        const Segment& gone = c.before.segments[j];
        if (matched[j]) continue;
        bool changed = false;
        for (std::size_t i = 0; i < kept.size(); ++i) changed = changed || (fresh[i] && overlap(kept[i], gone));
        if (!changed) removed.push_back(gone);
    }
    const auto names_nothing_over = [&](const Segment& r) {
        return std::none_of(found.begin(), found.end(), [&](const Segment& f) { return overlap(f, r) && !names_nothing(f); });
    };

    // (b) Every row of the take's list is on the result with its names (an unsure row may take a
    // record found over it), over at least its own times, and over exactly its own times where
    // the job named nothing over it. A confirmed naming may name a row afresh where the service
    // names a record, except rows changed while it ran.
    std::vector<bool> used(out.size(), false);
    for (std::size_t i = 0; i < kept.size(); ++i) {
        const Segment& r = kept[i];
        const bool replaceable = c.naming && !fresh[i] && (!names_nothing_over(r) || names_nothing(r));
        if (replaceable) continue;
        bool placed = false;
        for (std::size_t k = 0; k < out.size() && !placed; ++k) {
            const Segment& l = out[k];
            if (used[k] || !contains(l, r)) continue;
            bool named = same_names(l, r);
            if (!named && unsure(r)) {
                named = std::any_of(found.begin(), found.end(),
                                    [&](const Segment& f) { return overlap(f, r) && same_names(f, l); });
            }
            if (!named) continue;
            if (names_nothing_over(r) && (l.start_ms != r.start_ms || l.end_ms != r.end_ms)) continue;
            used[k] = true;
            placed = true;
        }
        if (!placed) return "(b) the take's row " + row_text(r) + " is not on the list as it was";
    }

    // (c) A row removed while the job ran stays removed: nothing takes its place but rows of the
    // take's list that stood there.
    for (const Segment& x : removed) {
        if (x.end_ms <= x.start_ms) continue;
        const std::uint64_t m = middle(x);
        const bool kept_there = std::any_of(kept.begin(), kept.end(), [&](const Segment& r) { return covers(r, m); });
        if (kept_there) continue;
        for (const Segment& l : out) {
            if (covers(l, m)) return "(c) the removed row " + row_text(x) + " came back as " + row_text(l);
        }
    }

    // (a) No record is on the list twice: a record the take's list names where it was found has
    // no second row; every other record found has one row at most; a record found where no row of
    // the take's list stood (or was removed) is on the list.
    for (const Segment& f : found) {
        if (names_nothing(f)) continue;
        int from_kept = 0, added = 0;
        for (const Segment& l : out) {
            if (!overlap(l, f) || l.artist != f.artist || l.title != f.title) continue;
            const bool is_kept = std::any_of(kept.begin(), kept.end(), [&](const Segment& r) {
                return contains(l, r) && (same_names(l, r) || unsure(r));
            });
            (is_kept ? from_kept : added) += 1;
        }
        if (added > 1 || (from_kept > 0 && added > 0)) {
            return fmt::format("(a) the record {} is on the list {} times", row_text(f), from_kept + added);
        }
    }
    for (const Segment& f : found) {
        const auto stood = [&](const Segment& r) { return overlap(r, f); };
        if (std::any_of(kept.begin(), kept.end(), stood) || std::any_of(c.before.segments.begin(), c.before.segments.end(), stood)) {
            continue;
        }
        const bool listed = std::any_of(out.begin(), out.end(), [&](const Segment& l) {
            return contains(f, l) && covers(l, middle(f)) && l.artist == f.artist && l.title == f.title;
        });
        if (!listed) return "(a) the record " + row_text(f) + " found where no row stood is not on the list";
    }
    // A row claims only the records it lies over: one holding the row's middle, one whose middle
    // the row holds, or one of its own names. A named record that merely touches the edge of a row
    // is still on the list, at its middle.
    for (const Segment& f : found) {
        if (names_nothing(f) || f.end_ms <= f.start_ms) continue;
        const auto lies_over = [&](const Segment& r) {
            return r.end_ms > r.start_ms && overlap(r, f) &&
                   (covers(f, middle(r)) || covers(r, middle(f)) || same_names(r, f) || unsure(r));
        };
        const auto stood = [&](const Segment& r) { return covers(r, middle(f)); };
        if (std::any_of(kept.begin(), kept.end(), lies_over) || std::any_of(kept.begin(), kept.end(), stood) ||
            std::any_of(c.before.segments.begin(), c.before.segments.end(), stood)) {
            continue;
        }
        const bool listed = std::any_of(out.begin(), out.end(), [&](const Segment& l) {
            return covers(l, middle(f)) && l.artist == f.artist && l.title == f.title;
        });
        if (!listed) return "(a) the record " + row_text(f) + " beside a row is not on the list";
    }
    // (d) An edit that would leave a row without length is refused.
    for (const Segment& r : kept) {
        if (r.end_ms <= r.start_ms) return "(d) an edit left a row without length: " + row_text(r);
    }
    return std::nullopt;
}

TEST(TakeListRules, HoldOverGeneratedCases) {
    Generator generate(0x56);
    // The first case that breaks each rule is printed whole; the others are counted.
    std::map<char, int> broken;
    for (int n = 0; n < 4000; ++n) {
        const Case c = generate.next();
        const Tracklist result = c.naming ? naming_merge(c.kept, c.found, c.before) : follow_up_merge(c.kept, c.found, c.before);
        const auto rule = broken_rule(c, result);
        if (!rule) continue;
        if (broken[(*rule)[1]]++ == 0) ADD_FAILURE() << "case " << n << ": " << *rule << "\n" << case_text(c, result);
    }
    for (const auto& [letter, cases] : broken) ADD_FAILURE() << "(" << letter << ") broken in " << cases << " of 4000 cases";
}

// Marks decide the bounds, and a name typed or checked is not lost to them: a sure row whose names
// no span carries overlaps no span left unnamed.
TEST(TakeListRules, MarksKeepEveryNameTheyCan) {
    Generator generate(0x56);
    int broken = 0;
    for (int n = 0; n < 2000; ++n) {
        const auto [list, spans] = generate.marked();
        const auto names = names_for_spans(list, spans);
        ASSERT_EQ(names.size(), spans.size());
        for (const Segment& r : list.segments) {
            if (unsure(r)) continue;
            const bool carried = std::any_of(names.begin(), names.end(), [&](const Segment* s) {
                return s != nullptr && s->artist == r.artist && s->title == r.title;
            });
            bool open_span = false;
            for (std::size_t k = 0; k < spans.size(); ++k) {
                open_span = open_span || (names[k] == nullptr && spans[k].first < r.end_ms && r.start_ms < spans[k].second);
            }
            if (!carried && open_span && broken++ == 0) {
                std::string cut;
                for (const auto& [a, b] : spans) cut += fmt::format(" {}-{}", a, b);
                ADD_FAILURE() << "case " << n << ": the row " << row_text(r) << " is lost beside an unnamed span\n  list: "
                              << list_text(list) << "\n  spans:" << cut;
            }
        }
    }
    EXPECT_EQ(broken, 0);
}

}  // namespace
}  // namespace vantorell_ui::lists
