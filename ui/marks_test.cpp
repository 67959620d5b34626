// Marks as tracklist boundaries: the spans between marks, and the list rebuilt from them with
// the names of the records playing in each span's middle, also while the take still runs.
#include <gtest/gtest.h>

#include "ui/marks.h"
#include "ui/testing/tracklist_testing.h"

namespace vantorell_ui {
namespace {

using namespace tracklist_testing;
using Spans = std::vector<marks::Span>;

TEST(Spans, CutAtTheMarks) {
    const struct {
        const char* name;
        std::vector<std::uint64_t> marks;
        std::uint64_t total;
        Spans spans;
    } cases[] = {
        {"repeats, zero and past the end left out", {0, 30000, 30000, 90000}, 60000, {{0, 30000}, {30000, 60000}}},
        {"marks in any order", {40000, 20000}, 60000, {{0, 20000}, {20000, 40000}, {40000, 60000}}},
        {"a mark seen again later", {20000, 40000, 20000}, 60000, {{0, 20000}, {20000, 40000}, {40000, 60000}}},
        {"no inner mark", {0, 60000, 70000}, 60000, {{0, 60000}}},
        {"no marks", {}, 500, {{0, 500}}},
        {"a total of 0 counts as 1", {0}, 0, {{0, 1}}},
        {"a mark just before the end", {59999}, 60000, {{0, 59999}, {59999, 60000}}},
    };
    for (const auto& c : cases) EXPECT_EQ(marks::spans(c.marks, c.total), c.spans) << c.name;
}

using Marks = AppFixture;

TEST_F(Marks, WithoutMarksNothingChanges) {
    app_->tracklist = list_of({segment(0, 1000)}, 1000);
    const auto before = *app_->tracklist;
    app_->apply_marks();
    EXPECT_EQ(*app_->tracklist, before);
}

TEST_F(Marks, EachSpanIsNamedAfterTheRecordInItsMiddle) {
    Segment matched = segment(0, 50000, "A", "First", "R1", 0.9f);
    matched.path = "/music/a.flac";
    matched.track_position_ms = 1234;
    matched.tempo_ratio = 1.02f;
    app_->tracklist = list_of({matched, segment(70000, 100000, "B", "Second", "R2", 0.6f)}, 100000);
    app_->take_length_ms = 90000;  // shorter than the list: the list's length counts
    app_->marks = {20000, 40000, 60000, 80000};
    app_->apply_marks();
    const auto& s = app_->tracklist->segments;
    ASSERT_EQ(times(*app_->tracklist), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{
                                           {0, 20000}, {20000, 40000}, {40000, 60000}, {60000, 80000}, {80000, 100000}}));
    EXPECT_EQ(app_->tracklist->mix_duration_ms, 100000u);
    // Two spans in one old segment both carry its names and everything that came with them.
    for (std::size_t i : {0u, 1u}) {
        EXPECT_EQ(s[i].artist, "A");
        EXPECT_EQ(s[i].path, "/music/a.flac");
        EXPECT_EQ(s[i].track_position_ms, 1234u);
        EXPECT_FLOAT_EQ(s[i].tempo_ratio, 1.02f);
        EXPECT_FLOAT_EQ(s[i].confidence, 0.9f);
    }
    // Middle 50000 is the old segment's end: not inside it, and before the next: a gap.
    EXPECT_TRUE(s[2].artist.empty() && s[2].title.empty());
    EXPECT_FLOAT_EQ(s[2].confidence, 0.0f);
    EXPECT_TRUE(unsure(s[2]));
    EXPECT_EQ(s[3].artist, "B");
    EXPECT_FLOAT_EQ(s[3].confidence, 0.6f);
    EXPECT_EQ(s[4].artist, "B");
    for (std::size_t i = 0; i < s.size(); ++i) {
        EXPECT_EQ(s[i].index, i + 1);
        EXPECT_EQ(s[i].votes, 1u);
    }
    ASSERT_EQ(app_->rows.size(), 5u);
    EXPECT_EQ(app_->rows[3].start, "00:01:00");
}

TEST_F(Marks, AfterTheLastSegmentThereAreNoNames) {
    app_->tracklist = list_of({segment(0, 30000)}, 30000);
    app_->take_length_ms = 60000;
    app_->marks = {30000};
    app_->apply_marks();
    ASSERT_EQ(app_->tracklist->segments.size(), 2u);
    EXPECT_EQ(app_->tracklist->segments[0].artist, "Artist");
    EXPECT_TRUE(app_->tracklist->segments[1].artist.empty());
    EXPECT_EQ(app_->tracklist->mix_duration_ms, 60000u);
}

// A row typed during the take that no span's middle falls in: its names go to the span that
// holds most of it, not lost to the Mark.
TEST_F(Marks, ANameNoMiddleFallsInGoesToTheSpanHoldingMostOfIt) {
    app_->tracklist = list_of({segment(0, 30000, "Typed", "By Hand")}, 30000);
    app_->take_length_ms = 200000;
    app_->marks = {100000};
    app_->apply_marks();
    ASSERT_EQ(app_->tracklist->segments.size(), 2u);
    EXPECT_EQ(app_->tracklist->segments[0].artist, "Typed");
    EXPECT_EQ(app_->tracklist->segments[0].title, "By Hand");
    EXPECT_TRUE(app_->tracklist->segments[1].artist.empty());
}

TEST_F(Marks, ATakeOfNoLengthWithoutAListGivesOneMillisecond) {
    app_->take_length_ms = 0;
    app_->marks = {0};
    app_->apply_marks();
    ASSERT_TRUE(app_->tracklist.has_value());
    EXPECT_EQ(times(*app_->tracklist), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 1}}));
    EXPECT_EQ(app_->tracklist->mix_duration_ms, 0u);
}

TEST_F(Marks, ApplyingTheSameMarksTwiceChangesNothing) {
    app_->tracklist = list_of({segment(0, 45000, "A"), segment(45000, 120000, "B")}, 120000);
    app_->take_length_ms = 120000;
    app_->marks = {30000, 60000, 100000};
    app_->apply_marks();
    const auto once = *app_->tracklist;
    app_->apply_marks();
    EXPECT_EQ(*app_->tracklist, once);
}

// A take in progress: Record emptied the list and take_length_ms still holds the previous take's
// length. Every Mark must still cut at the marks taken so far, and names typed into a row during
// the take must stay with it as later marks come in and when the take ends.
class LiveMarks : public Marks {
protected:
    void SetUp() override {
        Marks::SetUp();
        start_take();
    }
    // A take on a host without devices fails, but only through poll, which nothing calls here:
    // the handle stands for a take that is running.
    void start_take() {
        vantorell_capture::RecordOptions options;
        options.path = home_.path() / "take.wav";
        options.device = "fake:none";
        options.rate = 48000;
        options.pair = 1;
        auto started = vantorell_capture::live::LiveTake::start(devices_, options);
        ASSERT_TRUE(started.has_value()) << started.error().text();
        app_->live.emplace(std::move(*started));
    }
    void mark(std::uint64_t at) {
        app_->take_elapsed_ms = at;
        app_->marks.push_back(at);
        app_->apply_marks();
    }
};

TEST_F(LiveMarks, ThreeMarksGiveFourRowsAndTypedNamesStay) {
    for (const std::uint64_t previous_take : {0ull, 20000ull}) {
        SCOPED_TRACE(previous_take);
        app_->tracklist.reset();
        app_->marks.clear();
        app_->take_length_ms = previous_take;
        mark(30000);
        ASSERT_EQ(app_->tracklist->segments.size(), 2u);
        app_->tracklist->segments[1].artist = "Typed during the take";  // the row being played now
        mark(90000);
        mark(150000);
        ASSERT_EQ(times(*app_->tracklist), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{
                                               {0, 30000}, {30000, 90000}, {90000, 150000}, {150000, 150001}}));
        EXPECT_EQ(app_->rows.size(), 4u);
        EXPECT_EQ(app_->tracklist->segments[1].artist, "Typed during the take");
        EXPECT_TRUE(app_->tracklist->segments[2].artist.empty());
        app_->tracklist->segments[3].title = "Last record";

        // The take ends at 200 s: the last row runs to the end and keeps its name.
        app_->live.reset();
        app_->take_length_ms = 200000;
        app_->apply_marks();
        EXPECT_EQ(times(*app_->tracklist), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{
                                               {0, 30000}, {30000, 90000}, {90000, 150000}, {150000, 200000}}));
        EXPECT_EQ(app_->tracklist->segments[1].artist, "Typed during the take");
        EXPECT_EQ(app_->tracklist->segments[3].title, "Last record");
        EXPECT_FALSE(app_->marked_live);
        start_take();  // a running take again for the next round
    }
}

} // namespace
} // namespace vantorell_ui
