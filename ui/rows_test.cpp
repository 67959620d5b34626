// The tracklist rows: time text, typed times, the unsure rule and the operations every edit ends
// in, with the sidecar files read back by jq.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ui/rows.h"
#include "ui/testing/tracklist_testing.h"

namespace vantorell_ui {
namespace {

namespace fs = std::filesystem;
using namespace tracklist_testing;

// The largest value parse_part accepts and the point where parse_clock and add_track stop growing
// instead of wrapping round to a small time.
constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();

// 3723999 ms is 1 h, 2 min, 3 s and 999 ms, and the last part is dropped without rounding. The
// cases at 24 and 100 hours show that the hours neither wrap at a day nor stop at two digits.
TEST(TimeText, WholeHoursMinutesAndSecondsWithMillisecondsDropped) {
    const struct {
        std::uint64_t ms;
        const char* text;
    } cases[] = {
        {0, "00:00:00"},        {59999, "00:00:59"},          {3600000, "01:00:00"},
        {3723999, "01:02:03"},  {360000000, "100:00:00"},     {86399000, "23:59:59"},
        {86400000, "24:00:00"},
    };
    // The input goes into the failure message, since the expectation alone would not tell which
    // case of the table broke.
    for (const auto& c : cases) EXPECT_EQ(time_text(c.ms), c.text) << c.ms;
}

// Parts above 59 simply add up: "1:75" is 60 + 75 = 135 seconds, and "99:99:99" is 356400 + 5940 +
// 99 = 362439 seconds. In the case with 5124095576030431 hours the seconds come to
// 18446744073709551600, which still fits, so it is the last step, times 1000, that saturates.
TEST(ParseClock, AcceptedTimes) {
    const struct {
        const char* text;
        std::uint64_t ms;
    } cases[] = {
        {"75", 75000},
        {"1:02:03", 3723000},
        {"62:03", 3723000},
        {"  1:30  ", 90000},
        {"\t1:30\u3000", 90000},  // Unicode white space is trimmed too
        {"00:00:00", 0},
        {"0:0", 0},
        {"1:75", 135000},
        {"99:99:99", 362439000},
        {"1:05", 65000},
        {"18446744073709551615", MAX},
        {"5124095576030431:00:00", MAX},
        {"0:18446744073709551615", MAX},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_clock(c.text), c.ms) << c.text;
}

TEST(ParseClock, RefusedTexts) {
    for (const char* text : {"", "   ", "1.5", "+5", "-5", ":30", "1:", "1::3", "1 :30", "1: 30", "a", "abc", "1:2:3:4",
                             "18446744073709551616", "99999999999999999999", "\u0661", "1:3O"}) {
        EXPECT_EQ(parse_clock(text), std::nullopt) << text;
    }
}

// The range is tested before each multiplication. With 1844674407370955161 read so far, a final 5
// still passes, while a 6 lowers the bound to 1844674407370955160 and is refused. Trimming is left
// to parse_clock, so " 1" is refused here.
TEST(ParsePart, DigitsOnlyWithinTheRange) {
    EXPECT_EQ(parse_part("007"), 7u);
    EXPECT_EQ(parse_part("18446744073709551615"), MAX);
    EXPECT_EQ(parse_part("18446744073709551616"), std::nullopt);
    EXPECT_EQ(parse_part(""), std::nullopt);
    EXPECT_EQ(parse_part(" 1"), std::nullopt);
}

using Rows = AppFixture;

TEST_F(Rows, LoadDraftsMirrorsTheSegmentsAndEmptiesWithoutAList) {
    app_->tracklist = list_of({segment(0, 3723999, "A", "T", "R"), segment(3723999, 3800000, "B", "U", "")}, 3800000);
    // A leftover row that matches no segment. load_drafts has to drop it and build both rows from
    // the list, not add to what is there.
    app_->rows = {RowDraft{"typed", "", "", "", ""}};
    app_->load_drafts();
    ASSERT_EQ(app_->rows.size(), 2u);
    EXPECT_EQ(app_->rows[0], (RowDraft{"00:00:00", "01:02:03", "A", "T", "R"}));
    EXPECT_EQ(app_->rows[1], (RowDraft{"01:02:03", "01:03:20", "B", "U", ""}));
    // The rows are cleared before the list is looked at, so a missing list empties them too.
    app_->tracklist.reset();
    app_->load_drafts();
    EXPECT_TRUE(app_->rows.empty());
}

// In the first case the end 3000 is raised to its start 5000, the segment then sorts behind 0 to
// 4000, and the mix length grows from 0 to 5000. Only an end before its start is repaired;
// overlaps and gaps may be meant and stay as they are.
TEST_F(Rows, NormalizeTimesRepairsSortsAndRenumbers) {
    using Times = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
    const struct {
        const char* name;
        Tracklist in;
        Times out;
        std::uint64_t mix;
    } cases[] = {
        {"end before start and out of order", list_of({segment(5000, 3000), segment(0, 4000)}, 0), {{0, 4000}, {5000, 5000}}, 5000},
        {"same start: the shorter first", list_of({segment(0, 9000), segment(0, 2000)}, 9000), {{0, 2000}, {0, 9000}}, 9000},
        {"duration never lowered", list_of({segment(0, 8000)}, 10000), {{0, 8000}}, 10000},
        {"overlaps and gaps stay", list_of({segment(0, 5000), segment(4000, 6000), segment(9000, 9500)}, 9500),
         {{0, 5000}, {4000, 6000}, {9000, 9500}}, 9500},
        {"empty list", list_of({}, 0), {}, 0},
    };
    // The cases share one app, so rows and keys left by one case meet a list of another length in
    // a later one. normalize_times carries them along only when the sizes agree, and load_drafts
    // hands out new keys otherwise.
    for (const auto& c : cases) {
        app_->tracklist = c.in;
        app_->normalize_times();
        EXPECT_EQ(times(*app_->tracklist), c.out) << c.name;
        EXPECT_EQ(app_->tracklist->mix_duration_ms, c.mix) << c.name;
        // Numbers start at 1 and follow the sorted order. The row is compared as well, because it
        // must describe the segment now at its place and not the one before the sort.
        for (std::size_t i = 0; i < app_->tracklist->segments.size(); ++i) {
            EXPECT_EQ(app_->tracklist->segments[i].index, i + 1) << c.name;
            EXPECT_EQ(app_->rows[i].start, time_text(app_->tracklist->segments[i].start_ms)) << c.name;
        }
    }
}

// Each row keeps its key through a re-sort, an insert and a removal, so that a field being typed
// in stays with its own segment; a list put in place gives every row a new key.
TEST_F(Rows, RowKeysFollowTheirSegments) {
    app_->tracklist = list_of({segment(0, 59071, "A"), segment(59071, 119814, "B"), segment(119814, 128750, "C")}, 128750);
    app_->load_drafts();
    ASSERT_EQ(app_->row_keys.size(), 3u);
    const auto a = app_->row_keys[0], b = app_->row_keys[1], c = app_->row_keys[2];
    EXPECT_TRUE(a != b && b != c && a != c);
    // The new start lies behind B's own end of 119814, so normalize_times raises the end to 125000
    // as well. B now starts after C at 119814 and changes places with it, which gives the keys a,
    // c, b.
    app_->tracklist->segments[1].start_ms = 125000;
    app_->normalize_times();
    EXPECT_EQ(app_->row_keys, (std::vector<std::uint32_t>{a, c, b}));
    EXPECT_EQ(app_->rows[2].artist, "B");
    // The new row goes in at place 1, between A and C, and takes a key not used so far. The keys
    // behind it move up by one with their segments.
    app_->add_track(0);
    ASSERT_EQ(app_->row_keys.size(), 4u);
    EXPECT_EQ(app_->row_keys[0], a);
    EXPECT_EQ((std::vector<std::uint32_t>{app_->row_keys[2], app_->row_keys[3]}), (std::vector<std::uint32_t>{c, b}));
    const auto added = app_->row_keys[1];
    EXPECT_TRUE(added != a && added != b && added != c);
    app_->remove_track(0);
    EXPECT_EQ(app_->row_keys, (std::vector<std::uint32_t>{added, c, b}));
    // The old keys are cleared first. Without that, a new list as long as the old one would
    // inherit its keys, and a field could be taken for one of the replaced list.
    app_->replace_tracklist(list_of({segment(0, 1000, "New")}, 1000), std::nullopt);
    ASSERT_EQ(app_->row_keys.size(), 1u);
    EXPECT_TRUE(app_->row_keys[0] != added && app_->row_keys[0] != b && app_->row_keys[0] != c);
}

// Start and end are both equal, so the comparison cannot tell the two apart and the stable sort
// has to keep them as they were. An unstable one could swap such rows on any edit.
TEST_F(Rows, NormalizeKeepsTheOrderOfEqualSegments) {
    app_->tracklist = list_of({segment(0, 1000, "first"), segment(0, 1000, "second")}, 1000);
    app_->normalize_times();
    EXPECT_EQ(app_->tracklist->segments[0].artist, "first");
    EXPECT_EQ(app_->tracklist->segments[1].artist, "second");
}

// The path is set on purpose: a save that slipped past the missing list would leave a JSON file.
// The row staying shows that load_drafts was not reached either.
TEST_F(Rows, NormalizeWithoutAListDoesNothing) {
    app_->rows = {RowDraft{"x", "", "", "", ""}};
    app_->tracklist_path = take();
    app_->normalize_times();
    EXPECT_EQ(app_->rows.size(), 1u);
    EXPECT_FALSE(fs::exists(sidecar("json")));
}

// A new segment runs from the end of the one before it to the start of the next, or to the end of
// the mix. If that leaves no room it gets 30 seconds: between touching rows at 10000 it becomes
// 10000 to 40000 and overlaps its neighbour, which is not moved. Starting at MAX, the sum
// saturates and the segment has no length.
TEST_F(Rows, AddTrack) {
    using Times = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
    const struct {
        const char* name;
        Tracklist in;
        std::optional<std::size_t> after;
        Times out;
        std::uint64_t mix;
    } cases[] = {
        {"append to an empty list of no length", list_of({}, 0), std::nullopt, {{0, 30000}}, 30000},
        {"append fills to the mix's end", list_of({segment(0, 60000)}, 100000), std::nullopt, {{0, 60000}, {60000, 100000}}, 100000},
        {"append past the end", list_of({segment(0, 100000)}, 100000), std::nullopt, {{0, 100000}, {100000, 130000}}, 130000},
        {"insert into a gap", list_of({segment(0, 10000), segment(20000, 30000)}, 30000), 0,
         {{0, 10000}, {10000, 20000}, {20000, 30000}}, 30000},
        {"insert between touching rows overlaps the next", list_of({segment(0, 10000), segment(10000, 50000)}, 50000), 0,
         {{0, 10000}, {10000, 40000}, {10000, 50000}}, 50000},
        {"insert after the last row", list_of({segment(0, 10000), segment(10000, 20000)}, 50000), 1,
         {{0, 10000}, {10000, 20000}, {20000, 50000}}, 50000},
        {"saturating 30 seconds", list_of({segment(0, MAX)}, MAX), std::nullopt, {{0, MAX}, {MAX, MAX}}, MAX},
    };
    for (const auto& c : cases) {
        app_->tracklist = c.in;
        app_->add_track(c.after);
        EXPECT_EQ(times(*app_->tracklist), c.out) << c.name;
        EXPECT_EQ(app_->tracklist->mix_duration_ms, c.mix) << c.name;
        // The place is worked out from the untouched input, since the app's own list has already
        // grown by one.
        const std::size_t p = c.after ? *c.after + 1 : c.in.segments.size();
        const Segment& added = app_->tracklist->segments[p];
        EXPECT_EQ(added.index, p + 1) << c.name;
        EXPECT_EQ(added.votes, 1u) << c.name;
        EXPECT_TRUE(added.artist.empty() && added.title.empty() && added.release.empty() && added.path.empty()) << c.name;
        EXPECT_TRUE(unsure(added)) << c.name;  // both names empty
        EXPECT_EQ(app_->rows.size(), app_->tracklist->segments.size()) << c.name;
    }
}

TEST_F(Rows, AddTrackWithoutAListDoesNothing) {
    app_->add_track(std::nullopt);
    EXPECT_FALSE(app_->tracklist.has_value());
}

TEST_F(Rows, PersistWritesTheThreeSidecarFilesAndChecksTheRules) {
    // Five tracks by one artist, never two in a row: ten-minute records between them break every run.
    std::vector<Segment> list;
    // The five even places share an artist, and each title and release is used once, so the
    // release limits play no part and the artist count is what fails.
    for (std::uint64_t i = 0; i < 9; ++i) {
        const std::string n = std::to_string(i);
        list.push_back(segment(i * 600000, i * 600000 + 600000, i % 2 == 0 ? "Same" : "Other " + n, "T" + n, "R" + n));
    }
    app_->tracklist = list_of(list, 5400000);
    app_->tracklist_path = take();
    app_->persist_tracklist();
    EXPECT_EQ(jq("[.segments[].title] | join(\",\")"), "\"T0,T1,T2,T3,T4,T5,T6,T7,T8\"\n");
    EXPECT_TRUE(fs::exists(sidecar("txt")));
    EXPECT_TRUE(fs::exists(sidecar("cue")));
    // No check was called here: the result comes from persist_tracklist, which runs it after
    // writing.
    ASSERT_TRUE(app_->rules.has_value());
    EXPECT_FALSE(app_->rules->passed);
    // The audience choice counts: eight tracks per artist for subscribers.
    app_->subscriber_view = true;
    // Changing the audience does not touch the stored result, so the check has to run again before
    // it counts.
    app_->run_mixcloud_check();
    EXPECT_TRUE(app_->rules->passed);
    EXPECT_TRUE(app_->rules->subscriber_only);
}

// Without a path persist_tracklist returns before the check as well. For a list with no file,
// save_and_check runs the check in its place.
TEST_F(Rows, PersistWithoutAPathWritesNothingAndKeepsTheRules) {
    app_->tracklist = list_of({segment(0, 1000)}, 1000);
    app_->rules.reset();
    app_->persist_tracklist();
    EXPECT_FALSE(app_->rules.has_value());
    EXPECT_TRUE(fs::is_empty(home_.path()) || !fs::exists(sidecar("json")));
}

TEST_F(Rows, AFailedWriteIsReportedAndTheRulesStillRun) {
    fs::create_directories(sidecar("json"));  // a folder where the JSON file belongs
    app_->tracklist = list_of({segment(0, 1000, "", "", "")}, 1000);
    app_->tracklist_path = take();
    app_->persist_tracklist();
    // An assertion and not an expectation, because the next line reads the optional.
    ASSERT_TRUE(app_->status.has_value());
    EXPECT_TRUE(app_->status->starts_with("the list changed, but the files were not written: ")) << *app_->status;
    ASSERT_TRUE(app_->rules.has_value());
    EXPECT_FALSE(app_->rules->warnings.empty());  // the track without names is reported
    EXPECT_EQ(app_->tracklist->segments.size(), 1u);
}

// C moves from number 3 to 2. Reading the file back shows that remove_track saves by itself, with
// no commit needed.
TEST_F(Rows, RemoveTrackRenumbersAndSaves) {
    app_->tracklist = list_of({segment(0, 1000, "A"), segment(1000, 2000, "B"), segment(2000, 3000, "C")}, 3000);
    app_->tracklist_path = take();
    app_->remove_track(1);
    EXPECT_EQ(jq("[.segments[].artist]"), "[\"A\",\"C\"]\n");
    EXPECT_EQ(app_->tracklist->segments[1].index, 2u);
    app_->remove_track(7);  // gone already: nothing more is taken out
    EXPECT_EQ(app_->tracklist->segments.size(), 2u);
}

TEST_F(Rows, RulesCheckWithoutAListClearsTheResult) {
    // Puts a result in place that belongs to no list, so that there is something to clear.
    app_->rules.emplace();
    app_->run_mixcloud_check();
    EXPECT_FALSE(app_->rules.has_value());
}

// Typed names reach the segment at once; the files follow on commit. Replacing the list or
// closing the window commits first, so nothing typed is lost.
TEST_F(Rows, TypedEditsAreSavedBeforeTheListIsReplaced) {
    app_->replace_tracklist(list_of({segment(0, 60000, "Old")}, 60000), take());
    app_->tracklist->segments[0].artist = "Typed";
    app_->edits_unsaved = true;
    const fs::path other = home_.path() / "other.wav";
    // The commit inside has to come before the path changes. In the other order the typed list
    // would be written beside other.wav, over the files of the new take.
    app_->replace_tracklist(list_of({segment(0, 5000, "New")}, 5000), other);
    EXPECT_EQ(jq("[.segments[].artist]"), "[\"Typed\"]\n");
    EXPECT_FALSE(app_->edits_unsaved);
    EXPECT_EQ(app_->tracklist_path, other);
    ASSERT_EQ(app_->rows.size(), 1u);
    EXPECT_EQ(app_->rows[0].artist, "New");
    EXPECT_FALSE(fs::exists(home_.path() / "other.json"));  // the new list is not written by replacing it
}

TEST_F(Rows, TypedEditsAreSavedWhenTheWindowCloses) {
    app_->replace_tracklist(list_of({segment(0, 60000, "Old")}, 60000), take());
    app_->tracklist->segments[0].title = "Typed";
    app_->edits_unsaved = true;
    // Neither replacing the list nor setting the flag writes a file, so the title read back can
    // only have been saved by this call.
    app_->finish_for_exit();
    EXPECT_EQ(jq("[.segments[].title]"), "[\"Typed\"]\n");
}

// All three start away from their reset values, so leaving out any one reset in replace_tracklist
// fails the test. Passing no list is allowed and leaves no rows.
TEST_F(Rows, ReplacingForgetsTheCursorAndTheDrag) {
    app_->unsure_cursor = 3;
    app_->grabbed = 1;
    app_->marked_live = true;
    app_->replace_tracklist(std::nullopt, std::nullopt);
    EXPECT_FALSE(app_->unsure_cursor || app_->grabbed || app_->marked_live);
    EXPECT_TRUE(app_->rows.empty());
}

} // namespace
} // namespace vantorell_ui
