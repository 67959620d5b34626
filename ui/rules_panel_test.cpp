// The rules panel's lines for tracklists that pass, fail and lack names; the live and proximity
// warnings while a take records on a scripted device; the glyphs the panel needs.
#include "ui/rules_panel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include <imgui.h>

#include "capture/device_fake.h"
#include "pipeline/rules.h"
#include "testing/testing.h"
#include "ui/app.h"
#include "ui/testing/frame_testing.h"
#include "ui/probe.h"

namespace vantorell_ui {
namespace {

namespace fs = std::filesystem;
using frame_testing::Headless;
using frame_testing::MemoryKeychain;
using frame_testing::RecordingHost;
using frame_testing::EnvOverride;
using rules_panel::Line;
using vantorell_capture::device::FakeDevice;
using vantorell_capture::device::FakeHost;
using vantorell_capture::device::FakeStep;
using vantorell_capture::device::SampleFormat;
using vantorell_fingerprint::Segment;
using vantorell_fingerprint::Tracklist;
using vantorell_mixcloud_rules::check_tracklist;
using vantorell_mixcloud_rules::CheckResult;
using vantorell_testing::TempDir;

// The names are plain C strings, so a case reads as a table. An empty string gives a segment
// without that name, which is how the tests make unverified tracks.
struct Row {
    const char* artist;
    const char* title;
    const char* release;
};

// Lays the rows end to end as three-minute segments: the first runs from 0 to 180000 ms, the
// second from 180000 to 360000, and the mix lasts as long as their sum. No rows give an empty list
// of zero length.
Tracklist tracklist_of(std::initializer_list<Row> rows) {
    Tracklist list;
    std::uint64_t at = 0;
    for (const Row& r : rows) {
        Segment s;
        s.artist = r.artist;
        s.title = r.title;
        s.release = r.release;
        s.start_ms = at;
        // Moves the running position on and stores it as this segment's end. It has to follow the
        // line for start_ms, which needs the position before the step.
        s.end_ms = at += 180'000;
        // The size is read before the push, so numbering starts at 1. The positions in a
        // violation's tracks start at 0 instead: position 1 is shown as #2.
        s.index = static_cast<std::uint32_t>(list.segments.size() + 1);
        list.segments.push_back(s);
    }
    list.mix_duration_ms = at;
    return list;
}

// Takes the segments through the pipeline's own conversion, so the cases can be written as
// tracklists rather than as the rule checker's input.
CheckResult checked(const Tracklist& list, bool subscribers) {
    return check_tracklist(vantorell_pipeline::rules_tracks(list), subscribers);
}

// Keeps the words and their order and drops look, colour and spacing, so a change of style does
// not disturb these tests.
std::vector<std::string> texts(const std::vector<Line>& lines) {
    std::vector<std::string> out;
    for (const Line& l : lines) out.push_back(l.text);
    return out;
}

// Compares whole lines, leading spaces and number included. Where just the start of a line is
// known, the tests use starts_with instead.
bool has(const std::vector<std::string>& lines, const std::string& text) {
    return std::find(lines.begin(), lines.end(), text) != lines.end();
}

// Five tracks by Ann, never more than one in a row, each from its own release.
Tracklist five_by_ann() {
    // Ann's five tracks are over the limit of 4 for all listeners and within the 8 for
    // subscribers, and no other limit is reached. One list therefore fails for one audience and
    // passes for the other.
    return tracklist_of({{"Ann", "One", "R1"}, {"Bo", "Two", "R2"}, {"Ann", "Three", "R3"}, {"Cy", "Four", "R4"},
                         {"Ann", "Five", "R5"}, {"Di", "Six", "R6"}, {"Ann", "Seven", "R7"}, {"Ed", "Eight", "R8"},
                         {"Ann", "Nine", "R9"}});
}

const std::string reference = "Reference: help.mixcloud.com/hc/en-us/articles/360004031080";
const std::string restriction = "\u2139 Subscriber Restriction";

// Looks for lines that must be there and for lines that must not, since a panel that showed both
// outcomes at once would satisfy the first half alone.
TEST(RulesPanel, ShowsTheOutcomeOfEachKindOfTracklist) {
    struct Case {
        const char* name;
        Tracklist list;
        bool subscribers;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    // Two of these outcomes are neither a pass nor a failure. An artist called "Unknown" and an
    // empty one both count as missing, hence 2 track(s) and a warning without violations; a list
    // with no tracks must not be announced as meeting the rules.
    const Case cases[] = {
        {"five by one artist",
         five_by_ann(),
         false,
         {"\u2717 Fails Mixcloud rules", reference,
          "Limits checked: 4 tracks/artist max, 3 consecutive, 3 tracks/release max, 2 consecutive",
          "\u2717 Rule Violations", "1. 5 tracks by Ann (limit: 4)",
          "   Tracks: #1 (Ann - One), #3 (Ann - Three), #5 (Ann - Five), #7 (Ann - Seven), #9 (Ann - Nine)",
          "Update the tracklist and the check will refresh automatically.", restriction},
         {"\u26a0 Warnings"}},
        {"five by one artist for subscribers",
         five_by_ann(),
         true,
         {"\u2713 Passes Mixcloud rules",
          "This mix meets all Mixcloud Featured Artist Rules and can be uploaded.",
          "Limits checked: 8 tracks/artist max, 3 consecutive, 3 tracks/release max, 2 consecutive"},
         {reference, "\u2717 Rule Violations", restriction}},
        {"only unknown names",
         tracklist_of({{"Unknown", "ID", ""}, {"", "ID 2", ""}}),
         false,
         {"\u26a0 Unknown tracks", reference, "\u26a0 Warnings",
          "2 track(s) have missing artist or release information and cannot be fully verified"},
         {"\u2717 Rule Violations", restriction, "\u2713 Passes Mixcloud rules"}},
        {"no tracks",
         tracklist_of({}),
         false,
         {"No tracks to check"},
         {"\u2713 Passes Mixcloud rules", "This mix meets all Mixcloud Featured Artist Rules and can be uploaded.",
          "Limits checked: 4 tracks/artist max, 3 consecutive, 3 tracks/release max, 2 consecutive"}},
        {"a clean mix",
         tracklist_of({{"Ann", "One", "R1"}, {"Bo", "Two", "R2"}}),
         false,
         {"\u2713 Passes Mixcloud rules"},
         {reference, "\u26a0 Warnings"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The same audience goes to the check and to the view here, so result and panel agree. The
        // next test sets them apart.
        const auto lines = texts(rules_panel::panel_lines(checked(c.list, c.subscribers), c.list, c.subscribers));
        for (const auto& text : c.present) EXPECT_TRUE(has(lines, text)) << text;
        for (const auto& text : c.absent) EXPECT_FALSE(has(lines, text)) << text;
    }
}

TEST(RulesPanel, TheViewForSubscribersDecidesTheNoteEvenOnAnOlderResult) {
    // A result of the all-listeners check shown while "Subscribers only" is chosen: no note.
    const Tracklist list = five_by_ann();
    // The result comes from the check with the limit of 4, while the last argument asks for the
    // subscribers' view.
    const auto lines = texts(rules_panel::panel_lines(checked(list, false), list, true));
    EXPECT_FALSE(has(lines, restriction));
    // The limits line follows the view as well: it says 8 although the result was reached with 4.
    EXPECT_TRUE(has(lines, "Limits checked: 8 tracks/artist max, 3 consecutive, 3 tracks/release max, 2 consecutive"));
}

TEST(RulesPanel, UnverifiedTracksAreNeitherListedNorCountedAmongTheViolations) {
    // Ann's A, B and C are three in a row from R, over the limit of 2, and with D she has four in
    // a row, over the limit of 3. The nameless intro adds an unverified entry to these broken
    // rules.
    const Tracklist list = tracklist_of({{"", "Intro", ""}, {"Ann", "A", "R"}, {"Ann", "B", "R"}, {"Ann", "C", "R"},
                                         {"Ann", "D", "R2"}});
    const auto lines = texts(rules_panel::panel_lines(checked(list, false), list, false));
    EXPECT_TRUE(has(lines, "\u2717 Fails Mixcloud rules"));
    EXPECT_TRUE(has(lines, "\u26a0 Warnings"));
    // The first broken rule is number 1 although the unverified entry comes first in the result.
    ASSERT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("1. "); }));
    // This can succeed for a list with no numbered lines at all, which is why the assertion before
    // it first requires a line numbered 1.
    EXPECT_FALSE(std::any_of(lines.begin(), lines.end(),
                             [](const std::string& l) { return l.starts_with("1. Some tracks have unknown"); }));
}

// The panel can be given a result and a tracklist that no longer match, as after an edit and
// before the next check. Positions are therefore tested against the list before a segment is read.
TEST(RulesPanel, PositionsTheTracklistNoLongerHasAreLeftOut) {
    const Tracklist long_list = five_by_ann();
    const CheckResult result = checked(long_list, false);
    const Tracklist shorter = tracklist_of({{"Ann", "One", "R1"}, {"", "Untitled", "R2"}, {"Ann", "Three", "R3"}});
    const auto lines = texts(rules_panel::panel_lines(result, shorter, false));
    // The result names positions 0, 2, 4, 6 and 8. The shorter list ends at position 2, so #1 and
    // #3 remain.
    EXPECT_TRUE(has(lines, "   Tracks: #1 (Ann - One), #3 (Ann - Three)"));

    // None left: no Tracks line at all, the title and the fix stay.
    CheckResult stale = result;
    // With three segments the last valid position is 2, so none of these exists.
    stale.violations.front().tracks = {4, 6, 8};
    const auto few = texts(rules_panel::panel_lines(stale, shorter, false));
    EXPECT_FALSE(std::any_of(few.begin(), few.end(), [](const std::string& l) { return l.starts_with("   Tracks:"); }));
    // The count of 5 is the result's own text and is not worked out again from the shorter list.
    EXPECT_TRUE(has(few, "1. 5 tracks by Ann (limit: 4)"));
    EXPECT_TRUE(std::any_of(few.begin(), few.end(), [](const std::string& l) { return l.starts_with("   Fix: "); }));

    // A segment without an artist is named by its title alone.
    vantorell_mixcloud_rules::Violation v;
    // Position 1 is the segment with an empty artist, so the line must show neither an artist nor
    // the dash that would follow it.
    v.tracks = {1};
    EXPECT_EQ(rules_panel::tracks_line(v, shorter), "   Tracks: #2 (Untitled)");
}

TEST(RulesPanel, WithoutAResultThePanelSaysSoAndEnds) {
    // Comparing the whole vector also proves that nothing follows the sentence. A missing result
    // reads differently from a result for an empty list, which says "No tracks to check".
    EXPECT_EQ(texts(rules_panel::panel_lines(std::nullopt, std::nullopt, false)),
              std::vector<std::string>{"No tracklist to check"});
}

TEST(RulesPanel, TheLiveWarningNamesTheFirstBrokenRule) {
    const Tracklist list = tracklist_of({{"", "Intro", ""}, {"Ann", "A", "R"}, {"Ann", "B", "R"}, {"Ann", "C", "R"}});
    const CheckResult result = checked(list, false);
    // The case is worth something only while the unverified entry comes first: otherwise a warning
    // that simply took the front entry would pass too.
    ASSERT_EQ(result.violations.front().kind, vantorell_mixcloud_rules::ViolationKind::Unverified);
    // The iterator is dereferenced without a test for the end, which relies on the list breaking a
    // rule: three tracks in a row from R against a limit of 2.
    const auto& first = *std::find_if(result.violations.begin(), result.violations.end(), [](const auto& v) {
        return v.kind != vantorell_mixcloud_rules::ViolationKind::Unverified;
    });
    // An empty optional never equals a string, so this also proves that there is a warning.
    EXPECT_EQ(rules_panel::live_warning(result), "\u26a0 Mixcloud: " + first.title + ". " + first.advice);
    EXPECT_FALSE(rules_panel::live_warning(checked(tracklist_of({{"", "Intro", ""}}), false)));
}

// The artist is counted first, and the release is looked at only when the artist gives no warning.
// An artist who is empty or unknown ends the search before the release is reached.
TEST(RulesPanel, TheProximityWarningCountsTheLastArtistThenItsRelease) {
    struct Case {
        const char* name;
        Tracklist list;
        bool subscribers;
        std::optional<std::string> warning;
    };
    // Names are compared without regard to case but with their spaces: "Ann", "ann" and "ANN" make
    // three, shown in the spelling of the last record, while "Ann " and two of "Ann" leave the
    // count at two. A release is counted across artists, so Ann and Bo on one EP make 2 of 3.
    const Case cases[] = {
        {"third by one artist", tracklist_of({{"Ann", "1", "R1"}, {"Bo", "2", "R2"}, {"ann", "3", "R3"}, {"ANN", "4", "R4"}}),
         false, "\u26a0 Mixcloud proximity: 3 of 4 tracks from ANN. One more will restrict this mix."},
        {"seventh for subscribers",
         tracklist_of({{"A", "1", "R1"}, {"A", "2", "R2"}, {"B", "x", "Q"}, {"A", "3", "R3"}, {"A", "4", "R4"},
                       {"A", "5", "R5"}, {"A", "6", "R6"}, {"A", "7", "R7"}}),
         true, "\u26a0 Mixcloud proximity: 7 of 8 tracks from A. One more will restrict this mix."},
        {"third by one artist for subscribers", tracklist_of({{"A", "1", "R1"}, {"A", "2", "R2"}, {"A", "3", "R3"}}),
         true, std::nullopt},
        {"second from one release", tracklist_of({{"Ann", "1", "Blue EP"}, {"Bo", "2", "blue ep"}}), false,
         "\u26a0 Mixcloud proximity: 2 of 3 tracks from release 'blue ep'. One more will restrict this mix."},
        {"artist unknown in any case", tracklist_of({{"UnKnOwN", "1", "R"}, {"unknown", "2", "R"}, {"Unknown", "3", "R"}}),
         false, std::nullopt},
        {"release named unknown", tracklist_of({{"Ann", "1", "Unknown Album"}, {"Bo", "2", "unknown album"}}), false,
         std::nullopt},
        {"empty artist", tracklist_of({{"Ann", "1", "R"}, {"", "2", "R"}}), false, std::nullopt},
        {"spaces count", tracklist_of({{"Ann ", "1", "R1"}, {"Ann", "2", "R2"}, {"Ann", "3", "R3"}}), false,
         std::nullopt},
        {"empty list", Tracklist{}, false, std::nullopt},
    };
    for (const Case& c : cases) {
        // Subtracting 1 from an unsigned size of 0 would wrap to a huge number. The empty list
        // gets position 0 instead, which is still outside it and must give no warning.
        const std::size_t last = c.list.segments.empty() ? 0 : c.list.segments.size() - 1;
        EXPECT_EQ(rules_panel::proximity_warning(c.list, last, c.subscribers), c.warning) << c.name;
    }
}

TEST(RulesPanel, EveryFontThePanelUsesHasTheSymbols) {
    // Has to stand before the loop, as the fonts looked up there belong to the interface it sets
    // up.
    Headless imgui;
    const theme::Font fonts[] = {theme::Font::Body,     theme::Font::Label,   theme::Font::Tagline,
                                 theme::Font::Headline, theme::Font::Subhead, theme::Font::ItemTitle,
                                 theme::Font::PanelTitle};
    for (const theme::Font which : fonts) {
        ImFont* font = theme::font(which);
        for (const ImWchar symbol : {ImWchar{0x2713}, ImWchar{0x2717}, ImWchar{0x26A0}, ImWchar{0x2139}}) {
            // The lookup without fallback returns null for a missing glyph. The ordinary lookup
            // would hand back the replacement glyph and hide the gap.
            EXPECT_NE(font->FindGlyphNoFallback(symbol), nullptr)
                << font->GetDebugName() << " lacks U+" << std::hex << static_cast<int>(symbol);
        }
    }
}

// --- on the application, while a take records --------------------------------------------------

class RulesOnTheApp : public ::testing::Test {
protected:
    // Builds the application on a scripted device and a keychain in memory, so a take can run
    // without sound hardware.
    void SetUp() override {
        FakeDevice device;
        device.uid = "mixer";
        device.name = "Mixer";
        device.configs = {{44100, 48000, 2, SampleFormat::F32, 0, 0}};
        devices_.devices_list = {device};
        devices_.default_uid = "mixer";
        // For two channels at 48000 Hz, 960 values are 480 frames, which is the 10 ms this step
        // lasts. Repeating the step keeps the take supplied with silence for as long as a test
        // needs.
        devices_.script = {FakeStep::block(std::vector<float>(960, 0.0f), std::chrono::milliseconds(10))};
        devices_.repeat_last = true;
        Services services = frame_testing::quiet_services(devices_, keychain_);
        app_ = VantorellApp::create(services);
    }
    // Starts a real take on the fake device and hands it straight to the application, whose `live`
    // field is what marks it as recording. The Record button's other work is not done here, so
    // marks and elapsed time stay as the test sets them.
    void record() {
        vantorell_capture::RecordOptions options;
        options.path = home_ / "take.wav";
        options.rate = 48000;
        auto take = vantorell_capture::live::LiveTake::start(devices_, options);
        ASSERT_TRUE(take) << take.error().text();
        app_->live.emplace(std::move(*take));
    }

    // The order of these members matters: the folder must exist before HOME is pointed at it, and
    // destruction runs backwards, so the application goes first, while the device its take was
    // started on, the keychain and the folder are still there.
    TempDir home_;
    EnvOverride env_home_{"HOME", home_.path().c_str()};
    EnvOverride env_library_{"VANTORELL_LIBRARY", std::nullopt};
    FakeHost devices_;
    MemoryKeychain keychain_;
    std::unique_ptr<VantorellApp> app_;
};

TEST_F(RulesOnTheApp, EveryCheckDuringATakeWithThePanelOpenShowsTheFirstBrokenRule) {
    app_->tracklist = tracklist_of({{"", "Intro", ""}, {"Ann", "A", "R"}, {"Ann", "B", "R"}, {"Ann", "C", "R"}});
    app_->status = "Marked at 00:01:00";

    // Not recording: the check runs, the status stays.
    app_->show_rules = true;
    // The result is stored whether or not a take is running; just the message in the status line
    // depends on recording and on the open panel.
    app_->run_mixcloud_check();
    ASSERT_TRUE(app_->rules);
    EXPECT_EQ(app_->status, "Marked at 00:01:00");

    record();
    // The panel closed: nothing is said.
    app_->show_rules = false;
    // Both ways to a warning are tried with the panel closed: the direct call and the one made by
    // a check.
    app_->check_mixcloud_live_warning();
    app_->run_mixcloud_check();
    EXPECT_EQ(app_->status, "Marked at 00:01:00");

    app_->show_rules = true;
    app_->run_mixcloud_check();  // as after a row is committed
    const auto expected = rules_panel::live_warning(*app_->rules);
    ASSERT_TRUE(expected);
    // Pins the wording as well, because the comparison below takes its expected text from
    // live_warning itself. Three tracks by Ann are within the artist's limit of 3 in a row, so it
    // is the release's limit of 2 that is named.
    EXPECT_TRUE(expected->starts_with("\u26a0 Mixcloud: 3 consecutive tracks from \"R\" by Ann. ")) << *expected;
    EXPECT_EQ(app_->status, expected);

    // A mark after which no rule is broken leaves the status alone.
    app_->tracklist = tracklist_of({{"", "Intro", ""}});
    app_->status = "Marked at 00:02:00";
    // No check has run since the list was replaced, so `rules` still holds the failing result. The
    // status can stay only if this call judges the present list.
    app_->check_mixcloud_live_warning();
    EXPECT_EQ(app_->status, "Marked at 00:02:00");
}

TEST_F(RulesOnTheApp, OnMarkTheProximityWarningFollowsOnlyWhenNoRuleIsBroken) {
    // Ann has three of four tracks but no more than two in a row, and no release repeats: one
    // short of a limit with no rule broken.
    app_->tracklist = tracklist_of({{"Ann", "1", "R1"}, {"Bo", "2", "R2"}, {"Ann", "3", "R3"}, {"Ann", "4", "R4"}});
    app_->show_rules = true;

    // Not recording: nothing.
    app_->status = "Marked at 00:09:00";
    app_->check_mixcloud_proximity_warning();
    EXPECT_EQ(app_->status, "Marked at 00:09:00");

    record();
    app_->check_mixcloud_proximity_warning();
    EXPECT_EQ(app_->status, "\u26a0 Mixcloud proximity: 3 of 4 tracks from Ann. One more will restrict this mix.");

    // The same three tracks are now measured against 8, far from the last one allowed, so the
    // status is left alone.
    app_->subscriber_view = true;
    app_->status = "Marked at 00:10:00";
    app_->check_mixcloud_proximity_warning();
    EXPECT_EQ(app_->status, "Marked at 00:10:00");

    // Four in a row break a rule: that is what the status names.
    app_->subscriber_view = false;
    // Four tracks are still within the artist's limit of 4, but four in a row are over the limit
    // of 3.
    app_->tracklist = tracklist_of({{"Ann", "1", "R1"}, {"Ann", "2", "R2"}, {"Ann", "3", "R3"}, {"Ann", "4", "R4"}});
    app_->check_mixcloud_proximity_warning();
    ASSERT_TRUE(app_->status);
    // The colon right after "Mixcloud" tells this message from the proximity one, which has
    // another word there.
    EXPECT_TRUE(app_->status->starts_with("\u26a0 Mixcloud: ")) << *app_->status;
}

TEST_F(RulesOnTheApp, AMarkDuringATakeWarnsAboutTheRecordItClosedNotTheNewOne) {
    app_->show_rules = true;
    record();
    // As the Mark button does: the mark, the cut, then the warning.
    const auto mark = [&](std::uint64_t at_ms) {
        // Time is set by hand, so minutes of recording pass without waiting.
        app_->take_elapsed_ms = at_ms;
        app_->marks.push_back(at_ms);
        // Written before the warning is asked for, so finding "Marked" afterwards means that no
        // warning replaced it.
        app_->status = "Marked";
        // The cut has to come before the warning: it closes the record that was playing and
        // appends the new one, and the warning is about the closed one.
        app_->apply_marks();
        app_->check_mixcloud_proximity_warning();
    };
    // The DJ names the running record while it plays.
    const auto name_running = [&](const char* artist) { app_->tracklist->segments.back().artist = artist; };

    mark(60'000);
    // The first mark leaves two segments, the record it closed and the running one.
    ASSERT_EQ(app_->tracklist->segments.size(), 2u);
    app_->tracklist->segments.front().artist = "A";
    name_running("A");
    mark(120'000);
    EXPECT_EQ(app_->status, "Marked");  // two of four
    // The new running record has no artist yet. A warning about it would never appear, as an empty
    // artist gives none.
    EXPECT_TRUE(app_->tracklist->segments.back().artist.empty());
    name_running("A");
    // Closes the third record by A, at position 2, while the nameless running record sits at
    // position 3.
    mark(180'000);
    EXPECT_EQ(app_->status, "\u26a0 Mixcloud proximity: 3 of 4 tracks from A. One more will restrict this mix.");

    // "Unknown" is nobody: no warning, not even for its release.
    name_running("Unknown");
    // Positions 2 and 3 now share a release, which makes 2 of 3 and would warn under a known
    // artist. The record being closed is by "Unknown", so the release must not be reached.
    app_->tracklist->segments.back().release = "Same";
    app_->tracklist->segments[2].release = "Same";
    mark(240'000);
    EXPECT_EQ(app_->status, "Marked");

    // The closed record is the last one once the take has ended.
    EXPECT_EQ(rules_panel::closed_record(*app_->tracklist, true, app_->marks), 3u);
    // The four marks have made five segments. While recording, the last one began at the latest
    // mark and the answer is 3; without a running take it is a finished record like the others, at
    // position 4.
    EXPECT_EQ(rules_panel::closed_record(*app_->tracklist, false, app_->marks), 4u);
    // An empty list has no record to name; 0 lies outside it, and proximity_warning answers such a
    // position with nothing.
    EXPECT_EQ(rules_panel::closed_record(Tracklist{}, true, app_->marks), 0u);
}

TEST_F(RulesOnTheApp, TheAudienceChoiceRechecksAndThePanelDrawsTheResult) {
    app_->tracklist = five_by_ann();
    app_->run_mixcloud_check();
    ASSERT_TRUE(app_->rules);
    EXPECT_FALSE(app_->rules->passed);

    Headless imgui;
    // Dear ImGui requires a positive time step for a frame, and no window system supplies one
    // here.
    ImGui::GetIO().DeltaTime = 1.0f / 60.0f;
    ImGui::NewFrame();
    probe::begin_frame();
    ImGui::Begin("panel");
    app_->mixcloud_check_panel();
    ImGui::End();
    ImGui::Render();
    std::vector<std::string> drawn;
    // The probe keeps the labels of what was drawn, so the panel can be read back without looking
    // at pixels.
    for (const auto& w : probe::widgets()) drawn.push_back(w.label);
    EXPECT_TRUE(has(drawn, "\u2717 Fails Mixcloud rules"));
    EXPECT_TRUE(has(drawn, "All listeners"));
    EXPECT_TRUE(has(drawn, "Subscribers only"));

    app_->subscriber_view = true;
    // Setting the view does not change the stored result, so the check is run again; five tracks
    // by Ann are then within 8.
    app_->run_mixcloud_check();
    EXPECT_TRUE(app_->rules->passed);
    EXPECT_TRUE(app_->rules->subscriber_only);

    // Without a tracklist a check clears the stored result, so the panel cannot go on showing a
    // verdict for a list that is gone.
    app_->tracklist.reset();
    app_->run_mixcloud_check();
    EXPECT_FALSE(app_->rules);
}

}  // namespace
}  // namespace vantorell_ui
