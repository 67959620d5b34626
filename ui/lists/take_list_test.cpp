// The rules of a take's list on the cases the window met: which rows need checking, what a job's
// list makes of the take's own, and which times a row may take.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <tuple>

#include "ui/lists/lists_testing.h"
#include "ui/lists/take_list.h"

namespace vantorell_ui::lists {
namespace {

using namespace testing;

TEST(Unsure, RowsThatNeedChecking) {
    const struct {
        const char* name;
        Segment segment;
        bool unsure;
    } cases[] = {
        {"low confidence with both names", segment(0, 1, "A", "T", "R", 0.79f), true},
        {"confidence 0.8 is sure", segment(0, 1, "A", "T", "R", 0.8f), false},
        {"NaN confidence does not count as low", segment(0, 1, "A", "T", "R", std::nanf("")), false},
        {"blank artist and UNKNOWN title", segment(0, 1, "  ", " UNKNOWN ", "R"), true},
        {"blank artist and empty title", segment(0, 1, "", "", "R"), true},
        {"artist with empty title is sure", segment(0, 1, "A", "", ""), false},
        {"empty artist, title Unknown track", segment(0, 1, "", "Unknown track", ""), false},
        {"artist Unknown is a name here", segment(0, 1, "Unknown", "", ""), false},
    };
    for (const auto& c : cases) EXPECT_EQ(unsure(c.segment), c.unsure) << c.name;
}

// A row as the merge gives it: start, end, artist, title.
using Merged = std::tuple<std::uint64_t, std::uint64_t, std::string, std::string>;
std::vector<Merged> merged(const Tracklist& list) {
    std::vector<Merged> out;
    for (std::size_t i = 0; i < list.segments.size(); ++i) {
        const Segment& s = list.segments[i];
        EXPECT_EQ(s.index, i + 1) << "numbered in order";
        out.emplace_back(s.start_ms, s.end_ms, s.artist, s.title);
    }
    return out;
}

const Segment unknown(std::uint64_t start_ms, std::uint64_t end_ms) { return segment(start_ms, end_ms, "", "Unknown", "", 0.0f); }

// A take's own list and a job's list combine so that nothing is lost and nothing is doubled:
// typed rows keep their names, run on over the record they lie over, unsure rows take the job's
// names, and every record found where no row stands joins the list within the free stretch
// around it.
TEST(FillNames, KeepsTypedRowsAndAddsEveryRecordFoundBesideThem) {
    const Tracklist found = list_of({segment(0, 40000, "A", "One"), segment(40000, 80000, "B", "Two"),
                                     segment(80000, 120000, "C", "Three")},
                                    120000);
    const struct {
        const char* name;
        Tracklist kept;
        std::vector<Merged> result;
    } cases[] = {
        {"one typed row at the start runs on over its record",
         list_of({segment(0, 30000, "Typed", "Name")}, 30000),
         {{0, 40000, "Typed", "Name"}, {40000, 80000, "B", "Two"}, {80000, 120000, "C", "Three"}}},
        {"a typed row in the middle cuts its neighbours' records short",
         list_of({segment(50000, 100000, "Typed", "Name")}, 120000),
         {{0, 40000, "A", "One"}, {50000, 100000, "Typed", "Name"}, {100000, 120000, "C", "Three"}}},
        {"a typed row over the second half of a record leaves it out",
         list_of({segment(10000, 75000, "Typed", "Name")}, 120000),
         {{10000, 80000, "Typed", "Name"}, {80000, 120000, "C", "Three"}}},
        {"an unsure row takes the name at its middle",
         list_of({segment(0, 30000, "", "", "", 0.0f), segment(90000, 110000, "Typed", "Name")}, 120000),
         {{0, 40000, "A", "One"}, {40000, 80000, "B", "Two"}, {90000, 120000, "Typed", "Name"}}},
        {"marked spans over the whole take decide every boundary",
         list_of({segment(0, 60000, "", "", "", 0.0f), segment(60000, 120000, "Typed", "Name")}, 120000),
         {{0, 60000, "A", "One"}, {60000, 120000, "Typed", "Name"}}},
        {"a row runs on up to the next row",
         list_of({segment(0, 30000, "Typed", "Name"), segment(35000, 38000, "Second", "Row")}, 120000),
         {{0, 35000, "Typed", "Name"}, {35000, 40000, "Second", "Row"}, {40000, 80000, "B", "Two"},
          {80000, 120000, "C", "Three"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Tracklist out = fill_names(c.kept, found);
        EXPECT_EQ(merged(out), c.result);
        EXPECT_EQ(out.mix_duration_ms, 120000u);
    }
    // A record the job is unsure of is still a record: it joins the list, to be named by hand.
    Tracklist unsure_found = found;
    unsure_found.segments[2].confidence = 0.2f;
    EXPECT_EQ(merged(fill_names(list_of({segment(0, 30000, "Typed", "Name")}, 30000), unsure_found)).back(),
              (Merged{80000, 120000, "C", "Three"}));
}

// "Add track" made a 30 s row during the take and the record then playing was typed into it; the
// record plays for 3 minutes 20. The job's record is the typed row's: listed once, to its end.
TEST(FillNames, ARecordTypedIntoAShortRowIsListedOnce) {
    const Tracklist found = list_of({segment(0, 200000, "Artist", "Title"), segment(200000, 260000, "Next", "One")}, 260000);
    for (const auto& [artist, title] : {std::pair{"Artist", "Title"}, std::pair{" artist ", "TITLE"}, std::pair{"Other", "Name"}}) {
        SCOPED_TRACE(artist);
        EXPECT_EQ(merged(fill_names(list_of({segment(0, 30000, artist, title)}, 30000), found)),
                  (std::vector<Merged>{{0, 200000, artist, title}, {200000, 260000, "Next", "One"}}));
    }
    // A job that names nothing there leaves the row as it was typed.
    EXPECT_EQ(merged(fill_names(list_of({segment(0, 30000, "Artist", "Title")}, 30000),
                                list_of({unknown(0, 200000), segment(200000, 260000, "Next", "One")}, 260000))),
              (std::vector<Merged>{{0, 30000, "Artist", "Title"}, {200000, 260000, "Next", "One"}}));
}

// A row removed while the job ran stays removed; one added meanwhile stays as it was added.
TEST(FillNames, RowsRemovedOrAddedWhileTheJobRanStaySo) {
    const Tracklist found = list_of({segment(0, 60000, "A", "One"), segment(60000, 120000, "B", "Two")}, 120000);
    const Tracklist before = list_of({segment(0, 60000, "", "", "", 0.0f), segment(60000, 120000, "", "", "", 0.0f)}, 120000);
    Tracklist kept = before;
    kept.segments.erase(kept.segments.begin() + 1);
    kept.segments.push_back(segment(100000, 110000, "Added", "Meanwhile"));
    EXPECT_EQ(merged(fill_names(list_of(kept.segments, 120000), found, before)),
              (std::vector<Merged>{{0, 60000, "A", "One"}, {100000, 110000, "Added", "Meanwhile"}}));
}

// A naming the user confirmed: the service's times and names where it names a record; where it
// names nothing a named row keeps its own times and names, and what was edited, added or removed
// while it ran stays as it was left.
TEST(ReplaceNames, KeepsWhatTheServiceDidNotNameAndEditsMadeMeanwhile) {
    const Tracklist before = list_of({segment(0, 60000, "Hand", "One"), segment(60000, 120000, "Matched", "Two"),
                                      segment(120000, 180000, "Hand", "Three")},
                                     180000);
    Tracklist found = list_of({segment(0, 58000, "Alpha", "One"), unknown(58000, 119000), segment(119000, 180000, "Gamma", "Three")},
                              180000);
    // Nothing edited meanwhile: the service's list, the unnamed record's row as it was.
    EXPECT_EQ(merged(replace_names(found, before, before)),
              (std::vector<Merged>{{0, 58000, "Alpha", "One"}, {60000, 120000, "Matched", "Two"},
                                   {120000, 180000, "Gamma", "Three"}}));
    // The third row retitled while the job ran: it stays, and the record found there gives way.
    Tracklist kept = before;
    kept.segments[2].title = "Typed Meanwhile";
    EXPECT_EQ(merged(replace_names(found, kept, before)),
              (std::vector<Merged>{{0, 58000, "Alpha", "One"}, {60000, 120000, "Matched", "Two"},
                                   {120000, 180000, "Hand", "Typed Meanwhile"}}));
    // The second row removed while it ran: nothing comes back in its place.
    kept = before;
    kept.segments.erase(kept.segments.begin() + 1);
    EXPECT_EQ(merged(replace_names(found, kept, before)),
              (std::vector<Merged>{{0, 58000, "Alpha", "One"}, {120000, 180000, "Gamma", "Three"}}));
    // A run that found nothing leaves the list as it is.
    EXPECT_EQ(replace_names(list_of({}, 180000), kept, before), kept);
    // A row added while it ran, where the service found nothing named.
    found.segments.pop_back();
    found.segments.back().end_ms = 150000;
    kept = before;
    kept.segments.push_back(segment(150000, 170000, "Added", "Later"));
    EXPECT_EQ(merged(replace_names(found, kept, before)),
              (std::vector<Merged>{{0, 58000, "Alpha", "One"}, {60000, 120000, "Matched", "Two"},
                                   {120000, 180000, "Hand", "Three"}, {150000, 170000, "Added", "Later"}}));
}

// A service that names nothing over a list typed by hand and matched: every row keeps its own
// times and names, however the hand-over times fall across the rows.
TEST(ReplaceNames, AServiceNamingNothingLeavesEveryNamedRow) {
    const struct {
        const char* name;
        Tracklist kept;
        Tracklist found;
    } cases[] = {
        {"a typed row and a matched one",
         list_of({segment(45000, 75000, "Typed", "By Hand"), segment(76000, 122739, "Matched", "Record")}, 122739),
         list_of({unknown(0, 79690), unknown(79690, 122739)}, 122739)},
        {"a typed row between two matched ones under one hand-over",
         list_of({segment(0, 60000, "A", "One"), segment(60000, 90000, "Typed", "Middle"), segment(90000, 180000, "C", "Three")},
                 180000),
         list_of({unknown(0, 95000), unknown(95000, 180000)}, 180000)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(merged(replace_names(c.found, c.kept, c.kept)), merged(c.kept));
    }
    // An unnamed row under a stretch the service named nothing takes the hand-over's times.
    EXPECT_EQ(merged(replace_names(list_of({unknown(0, 50000), unknown(50000, 100000)}, 100000),
                                   list_of({segment(0, 100000, "", "", "", 0.0f)}, 100000),
                                   list_of({segment(0, 100000, "", "", "", 0.0f)}, 100000))),
              (std::vector<Merged>{{0, 50000, "", "Unknown"}, {50000, 100000, "", "Unknown"}}));
}

TEST(TimeFits, ARowMustEndAfterItStarts) {
    const Segment row = segment(45000, 75000);
    EXPECT_TRUE(time_fits(row, 1, Bound::Start, 0));
    EXPECT_TRUE(time_fits(row, 1, Bound::Start, 74999));
    EXPECT_TRUE(time_fits(row, 1, Bound::End, 45001));
    EXPECT_TRUE(time_fits(row, 1, Bound::End, std::numeric_limits<std::uint64_t>::max()));
    EXPECT_EQ(time_fits(row, 1, Bound::Start, 85000).error(),
              "Row 2 ends at 00:01:15, so it cannot start at 00:01:25; its start stays 00:00:45.");
    EXPECT_EQ(time_fits(row, 1, Bound::Start, 75000).error(),
              "Row 2 ends at 00:01:15, so it cannot start at 00:01:15; its start stays 00:00:45.");
    EXPECT_EQ(time_fits(row, 0, Bound::End, 30000).error(),
              "Row 1 starts at 00:00:45, so it cannot end at 00:00:30; its end stays 00:01:15.");
    EXPECT_FALSE(time_fits(row, 0, Bound::End, 45000));
}

}  // namespace
}  // namespace vantorell_ui::lists
