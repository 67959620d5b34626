// The Tracks tab without a window: frames run on a headless ImGui context, with the pointer and
// the keyboard driven through ImGui's input, and the sidecar files read back by jq.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <set>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "testing/helper.h"
#include "ui/files/card.h"
#include "ui/probe.h"
#include "ui/files/sets.h"
#include "ui/hearing.h"
#include "ui/testing/tracklist_testing.h"

namespace vantorell_ui {
namespace {

namespace fs = std::filesystem;
using namespace tracklist_testing;

TEST(RowSounds, HearAndBlendCommands) {
    const struct {
        const char* name;
        std::vector<play::Command> commands;
        std::optional<std::pair<std::uint64_t, std::uint64_t>> loop;
        std::uint64_t seek;
    } cases[] = {
        {"hear clears the loop", hear_commands(3000), std::nullopt, 3000},
        {"blend near the start floors at 0", blend_commands(3000), std::pair<std::uint64_t, std::uint64_t>{0, 11000}, 0},
        {"blend in the middle", blend_commands(60000), std::pair<std::uint64_t, std::uint64_t>{52000, 68000}, 52000},
        {"blend saturates", blend_commands(UINT64_MAX - 5), std::pair<std::uint64_t, std::uint64_t>{UINT64_MAX - 8005, UINT64_MAX}, UINT64_MAX - 8005},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(c.commands.size(), 3u) << c.name;
        EXPECT_EQ(std::get<play::Command::Loop>(c.commands[0].value).span, c.loop) << c.name;
        EXPECT_EQ(std::get<play::Command::Seek>(c.commands[1].value).ms, c.seek) << c.name;
        EXPECT_TRUE(std::get<play::Command::Play>(c.commands[2].value).on) << c.name;
    }
}

class TracksTab : public AppFixture {
protected:
    void SetUp() override {
        AppFixture::SetUp();
        app_->tab = 1;
        frame();
    }
    void frame() { imgui_.frame(*app_, host_); }

    // The widget drawn in the last frame with this id (or this label and no id); a test that
    // expects one fails when it is missing.
    probe::Widget widget(const std::string& id) const {
        for (const auto& w : probe::widgets()) {
            if (w.id == id || (w.id.empty() && w.label == id)) return w;
        }
        ADD_FAILURE() << "no widget " << id;
        return {};
    }
    bool drawn(const std::string& id) const {
        for (const auto& w : probe::widgets()) {
            if (w.id == id || (w.id.empty() && w.label == id)) return true;
        }
        return false;
    }
    // A press and a release in the middle of the widget, in two frames, then one more frame.
    void click(const std::string& id) {
        ASSERT_TRUE(drawn(id)) << id;
        const auto w = widget(id);
        click_at(w.x + w.w / 2, w.y + w.h / 2);
    }
    void click_at(float x, float y) {
        ImGuiIO& io = ImGui::GetIO();
        io.MousePos = ImVec2(x, y);
        frame();
        io.MouseDown[0] = true;
        frame();
        io.MouseDown[0] = false;
        frame();
        frame();
    }
    // Clicks a field, selects all it holds and types over it.
    void type_into(const std::string& id, const std::string& text) {
        click(id);
        ImGuiIO& io = ImGui::GetIO();
        io.KeyCtrl = true;
        io.KeysDown[ImGuiKey_A] = true;
        frame();
        io.KeysDown[ImGuiKey_A] = false;
        io.KeyCtrl = false;
        frame();
        io.AddInputCharactersUTF8(text.c_str());
        frame();
    }
    // The lowest row whose `field` lies wholly in sight (0 when none does).
    static std::size_t lowest_row_in_sight(const std::string& field) {
        std::size_t last = 0;
        for (const auto& w : probe::widgets()) {
            std::size_t row = 0;
            if (std::sscanf(w.id.c_str(), "row%zu:", &row) == 1 && w.id == fmt::format("row{}:{}", row, field) &&
                w.y + w.h <= ImGui::GetIO().DisplaySize.y) {
                last = std::max(last, row);
            }
        }
        return last;
    }
    // Somewhere on the card away from every widget: the focused field loses focus.
    void click_away() { click_at(5, 5); }
    std::string value(const std::string& id) const {
        if (!drawn(id)) return "(none)";
        const auto w = widget(id);
        return w.value ? *w.value : "(none)";
    }
    void open(Tracklist list) {
        app_->take = take();
        app_->replace_tracklist(std::move(list), take());
        frame();
    }

    // Frames until `done` holds (a minute at most).
    bool frames_until(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + vantorell_testing::ready_timeout;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            frame();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
    // The player's thread opens its output from the host's device list as the application starts:
    // the list may change only once that is done.
    void await_player_output() {
        const auto deadline = std::chrono::steady_clock::now() + vantorell_testing::ready_timeout;
        while (devices_.rendered_samples() == 0) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the player's output never started";
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    // Record pressed on a scripted mixer with the take going to `file` in the home folder; nothing
    // follows the take when it ends. Runs until the take is `ms` old.
    void start_take(const std::string& file, std::uint64_t ms = 100) {
        ASSERT_NO_FATAL_FAILURE(await_player_output());
        vantorell_capture::device::FakeDevice mixer;
        mixer.uid = "mixer";
        mixer.name = "Mixer";
        mixer.configs = {{48000, 48000, 2, vantorell_capture::device::SampleFormat::F32, 0, 0}};
        std::erase_if(devices_.devices_list, [](const auto& d) { return d.uid == "mixer"; });
        devices_.devices_list.push_back(mixer);
        devices_.default_uid = "mixer";
        devices_.script = {vantorell_capture::device::FakeStep::block(std::vector<float>(960, 0.0f), std::chrono::milliseconds(10))};
        devices_.repeat_last = true;
        app_->refresh_devices();
        app_->prefs.level_and_match = false;
        app_->prefs.online = false;
        app_->save_to = (home_.path() / file).string();
        app_->press_record();
        ASSERT_TRUE(app_->live) << app_->status.value_or("");
        ASSERT_TRUE(frames_until([&] { return app_->take_elapsed_ms >= ms; }));
    }
    void stop_take() {
        app_->press_stop();
        ASSERT_TRUE(frames_until([&] { return !app_->live; }));
    }
    // jq's answer about the JSON sidecar file beside `audio`.
    std::string jq_of(const fs::path& audio, const std::string& filter) const {
        fs::path json = audio;
        json.replace_extension("json");
        return vantorell_testing::run({"jq", "-c", filter, json.string()}).out;
    }

    frame_testing::Headless imgui_;
    frame_testing::RecordingHost host_;
};

TEST_F(TracksTab, WithoutATakeOnlyTheHintShows) {
    EXPECT_EQ(widget("tracks-hint").label, "A finished take shows up here. Import a history, or type the tracks in.");
    EXPECT_FALSE(drawn("Write the tracklist by hand"));
    EXPECT_FALSE(drawn("track-count"));
}

TEST_F(TracksTab, WritingByHandStartsAnEmptyListAndWritesNothingYet) {
    app_->take = take();
    frame();
    click("Write the tracklist by hand");
    EXPECT_EQ(widget("track-count").label, "0 tracks  \u00b7  00:00:00");
    EXPECT_EQ(app_->tracklist_path, take());
    EXPECT_FALSE(drawn("row0:start"));
    EXPECT_FALSE(fs::exists(sidecar("json")));
}

TEST_F(TracksTab, AddTrackWithoutAListGivesOneUnsureRowAndSaves) {
    app_->take = take();
    frame();
    click("Add track");
    EXPECT_EQ(value("row0:start"), "00:00:00");
    EXPECT_EQ(value("row0:end"), "00:00:30");
    EXPECT_EQ(widget("row0:marker").label, "rose");
    EXPECT_EQ(jq("[.segments[] | [.start_ms, .end_ms]]"), "[[0,30000]]\n");
}

TEST_F(TracksTab, ATypedStartMovesTheSegmentAtOnceAndLeavingSortsAndSaves) {
    open(list_of({segment(0, 90000, "A"), segment(60000, 120000, "B")}, 120000));
    type_into("row1:start", "0:30");
    EXPECT_EQ(app_->tracklist->segments[1].start_ms, 30000u);  // at once, before any commit
    EXPECT_FALSE(fs::exists(sidecar("json")));
    type_into("row0:start", "1:05");
    // Clicking the next field left the first: the list was sorted and saved.
    click_away();
    EXPECT_EQ(value("row0:start"), "00:00:30");
    EXPECT_EQ(value("row1:start"), "00:01:05");
    EXPECT_EQ(jq("[.segments[] | [.artist, .start_ms]]"), "[[\"B\",30000],[\"A\",65000]]\n");
}

// A time that would leave its row without length is not taken, not even while it is typed; leaving
// the field says why and shows the row's time before the typing.
TEST_F(TracksTab, ATimeThatLeavesTheRowNoLengthIsRefused) {
    open(list_of({segment(0, 45000, "A"), segment(45000, 75000, "B"), segment(75000, 120000, "C")}, 120000));
    // On the way to 1:25 the field reads 1:2, a start the row can take, which moves it at once.
    type_into("row1:start", "1:2");
    EXPECT_EQ(app_->tracklist->segments[1].start_ms, 62000u);
    type_into("row1:start", "1:25");
    EXPECT_EQ(app_->tracklist->segments[1].start_ms, 62000u);
    click_away();
    EXPECT_EQ(app_->status, "Row 2 ends at 00:01:15, so it cannot start at 00:01:25; its start stays 00:00:45.");
    EXPECT_EQ(value("row1:start"), "00:00:45");
    EXPECT_EQ(jq("[.segments[] | [.start_ms, .end_ms]]"), "[[0,45000],[45000,75000],[75000,120000]]\n");
    type_into("row2:end", "1:15");
    click_away();
    EXPECT_EQ(app_->status, "Row 3 starts at 00:01:15, so it cannot end at 00:01:15; its end stays 00:02:00.");
    EXPECT_EQ(value("row2:end"), "00:02:00");
    EXPECT_EQ(jq("[.segments[] | [.start_ms, .end_ms]]"), "[[0,45000],[45000,75000],[75000,120000]]\n");
}

TEST_F(TracksTab, AnUnreadableTimeIsPutBackAndTheListStillSaved) {
    open(list_of({segment(0, 60000, "A")}, 60000));
    type_into("row0:end", "abc");
    EXPECT_EQ(app_->tracklist->segments[0].end_ms, 60000u);
    click_away();
    EXPECT_EQ(value("row0:end"), "00:01:00");
    EXPECT_EQ(jq("[.segments[].end_ms]"), "[60000]\n");
}

TEST_F(TracksTab, TypingANameMakesTheRowSureFromTheNextFrame) {
    open(list_of({segment(0, 60000, "", "", "", 0.5f)}, 60000));
    EXPECT_EQ(widget("row0:marker").label, "rose");
    type_into("row0:title", "Night Drive");
    EXPECT_FLOAT_EQ(app_->tracklist->segments[0].confidence, 1.0f);
    EXPECT_EQ(app_->tracklist->segments[0].title, "Night Drive");
    frame();
    EXPECT_EQ(widget("row0:marker").label, "blank");
    EXPECT_TRUE(app_->edits_unsaved);
    // The window closes with the cursor still in the field: the edit reaches the files.
    app_->finish_for_exit();
    EXPECT_EQ(jq("[.segments[].title]"), "[\"Night Drive\"]\n");
}

TEST_F(TracksTab, InsertRemoveAndAddTrack) {
    open(list_of({segment(0, 60000, "A"), segment(60000, 100000, "B")}, 120000));
    click("row1:insert");
    EXPECT_EQ(times(*app_->tracklist), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 60000}, {60000, 100000}, {100000, 120000}}));
    click("row0:remove");
    EXPECT_EQ(jq("[.segments[] | [.artist, .start_ms]]"), "[[\"B\",60000],[\"\",100000]]\n");
    EXPECT_EQ(app_->tracklist->segments[1].index, 2u);
    click("Add track");
    EXPECT_EQ(times(*app_->tracklist), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{60000, 100000}, {100000, 120000}, {120000, 150000}}));
    EXPECT_EQ(app_->tracklist->mix_duration_ms, 150000u);
    EXPECT_EQ(widget("track-count").label, "3 tracks  \u00b7  00:02:30");
}

TEST_F(TracksTab, NextUnsureWalksDownAndWraps) {
    std::vector<Segment> list;
    for (std::uint64_t i = 0; i < 6; ++i) {
        const bool doubtful = i == 1 || i == 4;  // rows 2 and 5
        list.push_back(segment(i * 60000, i * 60000 + 60000, doubtful ? "" : "A", doubtful ? "" : "T"));
    }
    open(list_of(list, 360000));
    std::vector<std::string> walked;
    for (int k = 0; k < 3; ++k) {
        click("Next unsure");
        walked.push_back(value("next-unsure"));
        // The row gone to is marked, and the page scrolls to it in the frames that follow.
        frame();
        frame();
        EXPECT_TRUE(widget(fmt::format("row{}:marker", walked.back() == "2" ? 1 : 4)).selected) << walked.back();
    }
    EXPECT_EQ(walked, (std::vector<std::string>{"2", "5", "2"}));
    // A new list starts from the first unsure row again.
    open(list_of(list, 360000));
    click("Next unsure");
    EXPECT_EQ(value("next-unsure"), "2");
}

TEST_F(TracksTab, NextUnsureScrollsItsRowIntoView) {
    std::vector<Segment> list;
    for (std::uint64_t i = 0; i < 24; ++i) {
        const bool doubtful = i == 21;
        list.push_back(segment(i * 60000, i * 60000 + 60000, doubtful ? "" : "A", doubtful ? "" : "T"));
    }
    open(list_of(list, 24 * 60000));
    frame();
    const float bottom = ImGui::GetIO().DisplaySize.y;
    // Only the rows in sight are drawn.
    ASSERT_FALSE(drawn("row21:start")) << "the row is in view from the start";
    click("Next unsure");
    ASSERT_TRUE(frames_until([&] { return drawn("row21:start") && widget("row21:start").y + widget("row21:start").h <= bottom; }))
        << (drawn("row21:start") ? widget("row21:start").y : -1.0f);
    EXPECT_GE(widget("row21:start").y, 0.0f);
    EXPECT_TRUE(widget("row21:marker").selected);
    EXPECT_FALSE(widget("row20:marker").selected);
}

// A list of a hundred thousand records draws the rows in sight, not all of them; a field being
// typed in keeps the cursor while the wheel carries its row out of sight, and what is typed there
// reaches its record.
TEST_F(TracksTab, ALongListDrawsTheRowsInSightAndAFieldOutOfSightKeepsTheCursor) {
    std::vector<Segment> list;
    for (std::uint64_t i = 0; i < 100'000; ++i) list.push_back(segment(i * 60000, i * 60000 + 60000, "A" + std::to_string(i)));
    open(list_of(std::move(list), 100'000ull * 60000));
    for (int i = 0; i < 3; ++i) frame();  // the card takes its height
    std::set<std::size_t> rows;
    for (const auto& w : probe::widgets()) {
        std::size_t row = 0;
        if (std::sscanf(w.id.c_str(), "row%zu:", &row) == 1) rows.insert(row);
    }
    EXPECT_GT(rows.size(), 1u);
    EXPECT_LT(rows.size(), 60u) << "rows drawn in one frame";

    ASSERT_TRUE(drawn("row1:artist"));
    type_into("row1:artist", "Typed");
    ASSERT_EQ(value("row1:artist"), "Typed");
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = ImVec2(io.DisplaySize.x / 2, io.DisplaySize.y / 2);
    for (int i = 0; i < 40; ++i) {
        io.MouseWheel = -1.0f;
        frame();
        io.MouseWheel = 0.0f;
        frame();
    }
    ASSERT_TRUE(drawn("row1:artist"));
    EXPECT_LT(widget("row1:artist").y + widget("row1:artist").h, 0.0f) << "the row is still in sight";
    EXPECT_TRUE(widget("row1:artist").selected);
    io.AddInputCharactersUTF8(" Far");
    frame();
    EXPECT_EQ(app_->tracklist->segments[1].artist, "Typed Far");
    click_away();
    EXPECT_EQ(jq("[.segments[1].artist]"), "[\"Typed Far\"]\n");
}

// Tab from row to row goes on past the last row in sight, to a row drawn for it although it is
// out of sight.
TEST_F(TracksTab, TabFromTheLastRowInSightGoesToTheRowBelow) {
    std::vector<Segment> list;
    for (std::uint64_t i = 0; i < 40; ++i) list.push_back(segment(i * 60000, i * 60000 + 60000, "A" + std::to_string(i)));
    open(list_of(list, 40 * 60000));
    for (int i = 0; i < 3; ++i) frame();  // the card takes its height
    const std::size_t last = lowest_row_in_sight("release");
    ASSERT_GT(last, 0u);
    // The row after it may show in part; the one after that is out of sight.
    const std::string next = fmt::format("row{}:start", last + 2);
    ASSERT_FALSE(drawn(next));
    click(fmt::format("row{}:release", last));
    ASSERT_TRUE(widget(fmt::format("row{}:release", last)).selected);
    // Through the five fields of the row below, then on.
    ImGuiIO& io = ImGui::GetIO();
    for (int i = 0; i < 6; ++i) {
        io.KeysDown[ImGuiKey_Tab] = true;
        frame();
        io.KeysDown[ImGuiKey_Tab] = false;
        frame();
    }
    frame();
    ASSERT_TRUE(drawn(next));
    EXPECT_TRUE(widget(next).selected);
}

// A name that makes the rules check above the list grow pushes its own row out of sight: the field
// keeps the cursor and every key typed after it.
TEST_F(TracksTab, AFieldPushedOutOfSightByTheCheckAboveKeepsTheCursor) {
    // Three records by one artist, ending just above the row typed in.
    const auto list_with_three_before = [&](std::size_t typed) {
        std::vector<Segment> list;
        for (std::uint64_t i = 0; i < 40; ++i) {
            const bool same = i + 3 >= typed && i < typed;
            list.push_back(segment(i * 60000, i * 60000 + 60000, same ? "Same" : "B" + std::to_string(i), "T", "R" + std::to_string(i)));
        }
        return list_of(list, 40 * 60000);
    };
    open(list_with_three_before(3));
    click("rules-toggle");
    for (int i = 0; i < 3; ++i) frame();  // the card takes its height
    // The wheel brings the fourth row up.
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = ImVec2(io.DisplaySize.x / 2, io.DisplaySize.y / 2);
    for (int i = 0; i < 40 && lowest_row_in_sight("artist") < 3; ++i) {
        io.MouseWheel = -1.0f;
        frame();
        io.MouseWheel = 0.0f;
        frame();
    }
    const std::size_t typed = lowest_row_in_sight("artist");
    ASSERT_GE(typed, 3u);
    open(list_with_three_before(typed));
    for (int i = 0; i < 3; ++i) frame();
    ASSERT_EQ(lowest_row_in_sight("artist"), typed);

    const std::string id = fmt::format("row{}:artist", typed);
    type_into(id, "Same");
    for (int i = 0; i < 3; ++i) frame();
    ASSERT_EQ(widget("rules-line:0").label, "\u2717 Fails Mixcloud rules");
    ASSERT_TRUE(drawn(id)) << "the row typed in is no longer drawn";
    EXPECT_GT(widget(id).y, ImGui::GetIO().DisplaySize.y) << "the check did not push the row out of sight";
    EXPECT_TRUE(widget(id).selected);
    io.AddInputCharactersUTF8(" Again");
    frame();
    EXPECT_EQ(app_->tracklist->segments[typed].artist, "Same Again");
    click_away();
    EXPECT_EQ(jq(fmt::format("[.segments[{}].artist]", typed)), "[\"Same Again\"]\n");
}

TEST_F(TracksTab, NextUnsureWithOnlySureRowsSaysSo) {
    open(list_of({segment(0, 60000)}, 60000));
    click("Next unsure");
    EXPECT_EQ(app_->status, "Every named track looks sure.");
    EXPECT_FALSE(app_->unsure_cursor);
}

TEST_F(TracksTab, RowsThatBreakARuleAreAmberWhileTheCheckIsShown) {
    std::vector<Segment> list;
    for (std::uint64_t i = 0; i < 4; ++i) list.push_back(segment(i * 60000, i * 60000 + 60000, "Same", "T", "R" + std::to_string(i)));
    open(list_of(list, 240000));
    EXPECT_EQ(widget("row0:marker").label, "blank");
    click("rules-toggle");
    EXPECT_TRUE(app_->show_rules);
    EXPECT_EQ(widget("rules-toggle").label, "Hide Mixcloud Check");
    EXPECT_EQ(widget("row0:marker").label, "amber");  // four in a row by one artist
}

// During a first take the list has no file yet; a committed row is still checked, so the panel's
// rows and the live warning follow the names as they are typed.
TEST_F(TracksTab, ARowCommittedBeforeTheListHasAFileIsCheckedAgainstTheRules) {
    ASSERT_NO_FATAL_FAILURE(await_player_output());
    vantorell_capture::device::FakeDevice mixer;
    mixer.uid = "mixer";
    mixer.name = "Mixer";
    mixer.configs = {{48000, 48000, 2, vantorell_capture::device::SampleFormat::F32, 0, 0}};
    devices_.devices_list.push_back(mixer);
    devices_.default_uid = "mixer";
    devices_.script = {vantorell_capture::device::FakeStep::block(std::vector<float>(960, 0.0f), std::chrono::milliseconds(10))};
    devices_.repeat_last = true;

    std::vector<Segment> list;
    for (std::uint64_t i = 0; i < 3; ++i) {
        list.push_back(segment(i * 60000, i * 60000 + 60000, "Ann", "T" + std::to_string(i), i > 0 ? "R" : "Other"));
    }
    app_->replace_tracklist(list_of(list, 180000), std::nullopt);
    // A window tall enough for the rows below a failing check's violations.
    ImGui::GetIO().DisplaySize = ImVec2(980, 1400);
    frame();
    click("rules-toggle");
    ASSERT_TRUE(app_->rules);
    EXPECT_TRUE(app_->rules->passed);  // two in a row from one release are still allowed

    for (const bool recording : {false, true}) {
        SCOPED_TRACE(recording ? "while a take records" : "with no take");
        app_->status = "Marked at 00:03:00";
        frame();  // the status line moves the card down
        if (recording) {
            vantorell_capture::RecordOptions options;
            options.path = home_.path() / "first.wav";
            auto running = vantorell_capture::live::LiveTake::start(devices_, options);
            ASSERT_TRUE(running) << running.error().text();
            app_->live.emplace(std::move(*running));
            frame();
            type_into("row0:release", "Other");
            click_away();
            ASSERT_TRUE(app_->rules);
            ASSERT_TRUE(app_->rules->passed);
        }
        type_into("row0:release", "R");
        click_away();
        ASSERT_FALSE(app_->tracklist_path);
        ASSERT_EQ(app_->tracklist->segments[0].release, "R");
        ASSERT_TRUE(app_->rules);
        EXPECT_FALSE(app_->rules->passed);
        EXPECT_EQ(widget("row0:marker").label, "amber");
        if (recording) {
            ASSERT_TRUE(app_->status);
            EXPECT_TRUE(app_->status->starts_with("\u26a0 Mixcloud: ")) << *app_->status;
        } else {
            EXPECT_EQ(app_->status, "Marked at 00:03:00");
        }
    }
    EXPECT_FALSE(fs::exists(sidecar("json")));
}

// While a take records, `take` still names the previous take. A list begun during the take is the
// running take's: nothing is written beside the previous take, and the list is filed beside the
// new take when it ends.
TEST_F(TracksTab, AListBegunDuringATakeIsFiledBesideThatTakeNotThePreviousOne) {
    for (const bool by_hand : {true, false}) {
        SCOPED_TRACE(by_hand ? "written by hand, then a track added" : "a track added");
        open(list_of({segment(0, 60000, "Previous")}, 60000));
        app_->persist_tracklist();
        ASSERT_EQ(jq("[.segments[].artist]"), "[\"Previous\"]\n");
        const fs::path next = home_.path() / (by_hand ? "by-hand.wav" : "added.wav");
        ASSERT_NO_FATAL_FAILURE(start_take(next.filename().string()));
        ASSERT_EQ(app_->take, take());
        frame();
        if (by_hand) {
            click("Write the tracklist by hand");
            ASSERT_TRUE(app_->tracklist);
        }
        click("Add track");
        ASSERT_TRUE(app_->tracklist);
        ASSERT_EQ(app_->tracklist->segments.size(), 1u);
        EXPECT_FALSE(app_->tracklist_path);
        type_into("row0:artist", "Typed");
        click_away();
        ASSERT_EQ(app_->tracklist->segments[0].artist, "Typed");
        // The image and the caption are the running take's too.
        EXPECT_EQ(app_->set_caption().first, next.stem().string());
        app_->save_tracklist_image();
        EXPECT_TRUE(fs::exists(card::image_path(next))) << app_->status.value_or("");
        EXPECT_FALSE(fs::exists(card::image_path(take())));
        EXPECT_EQ(jq("[.segments[].artist]"), "[\"Previous\"]\n");

        ASSERT_NO_FATAL_FAILURE(stop_take());
        EXPECT_EQ(app_->take, next);
        EXPECT_EQ(app_->tracklist_path, next);
        EXPECT_EQ(jq_of(next, "[.segments[].artist]"), "[\"Typed\"]\n");
        EXPECT_EQ(jq("[.segments[].artist]"), "[\"Previous\"]\n");
    }
}

// Mark with the rules check on cuts the running take's list. A finished take opened from the Sets
// tab during the recording keeps its own list, in memory and on disk, and the running take's list
// (names typed in it included) is kept aside until the next Mark or the take's end.
TEST_F(TracksTab, MarksCutOnlyTheRunningTakesList) {
    const fs::path next = home_.path() / "next.wav";
    // The earlier take with its list on disk, as the Sets tab lists it.
    open(list_of({segment(0, 600000, "Opened")}, 600000));
    app_->persist_tracklist();
    app_->sets = {sets::SetRow{.path = take(), .name = "set", .new_name = "set"}};
    app_->show_rules = true;
    // A window tall enough for the rows below the rules check.
    ImGui::GetIO().DisplaySize = ImVec2(980, 1400);
    ASSERT_NO_FATAL_FAILURE(start_take("next.wav", 200));
    app_->press_mark();
    ASSERT_TRUE(app_->tracklist);
    ASSERT_EQ(app_->tracklist->segments.size(), 2u);
    frame();
    type_into("row0:artist", "Typed");
    click_away();
    ASSERT_EQ(app_->tracklist->segments[0].artist, "Typed");

    const auto open_earlier = [&] {
        app_->open_take(0);
        frame();
        ASSERT_EQ(app_->tracklist_path, take());
        ASSERT_TRUE(app_->tracklist);
        ASSERT_EQ(app_->tracklist->segments.size(), 1u);
        EXPECT_EQ(app_->tracklist->segments[0].artist, "Opened");
    };
    const auto artists = [&] {
        std::vector<std::string> out;
        if (app_->tracklist) {
            for (const auto& s : app_->tracklist->segments) out.push_back(s.artist);
        }
        return out;
    };
    ASSERT_NO_FATAL_FAILURE(open_earlier());
    ASSERT_TRUE(frames_until([&] { return app_->take_elapsed_ms >= 400; }));
    app_->press_mark();
    EXPECT_FALSE(app_->tracklist_path);
    EXPECT_EQ(artists(), (std::vector<std::string>{"Typed", "", ""}));
    EXPECT_EQ(jq("[.segments[].artist]"), "[\"Opened\"]\n");

    // Open again when the take ends: the take's own list is filed beside it, cut at its marks.
    ASSERT_NO_FATAL_FAILURE(open_earlier());
    ASSERT_NO_FATAL_FAILURE(stop_take());
    EXPECT_EQ(app_->tracklist_path, next);
    EXPECT_EQ(artists(), (std::vector<std::string>{"Typed", "", ""}));
    EXPECT_EQ(jq_of(next, "[.segments[].artist]"), "[\"Typed\",\"\",\"\"]\n");
    EXPECT_EQ(jq("[.segments[].artist]"), "[\"Opened\"]\n");
}

// A long list runs past the window's bottom; the mouse wheel over the card scrolls the column (the
// card itself takes no wheel) until the last row shows, and no further.
TEST_F(TracksTab, TheWheelScrollsALongListToItsLastRow) {
    std::vector<Segment> list;
    for (std::uint64_t i = 0; i < 40; ++i) list.push_back(segment(i * 60000, i * 60000 + 60000, "A" + std::to_string(i)));
    open(list_of(list, 40 * 60000));
    for (int i = 0; i < 3; ++i) frame();  // the card takes its height
    const float bottom = ImGui::GetIO().DisplaySize.y;
    // Only the rows in sight are drawn.
    ASSERT_FALSE(drawn("row39:artist"));
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = ImVec2(io.DisplaySize.x / 2, bottom / 2);
    frame();
    const auto notch = [&] {
        io.MouseWheel = -1.0f;
        frame();
        io.MouseWheel = 0.0f;
        frame();
    };
    for (int i = 0; i < 200 && (!drawn("row39:artist") || widget("row39:artist").y + widget("row39:artist").h > bottom); ++i) {
        notch();
    }
    // The rows below the last one's top (the export row, the card's margin) may take a notch more.
    for (int i = 0; i < 5; ++i) {
        const float before = widget("row39:artist").y;
        notch();
        if (widget("row39:artist").y == before) break;
    }
    const float last = widget("row39:artist").y;
    ASSERT_LE(last + widget("row39:artist").h, bottom);
    notch();
    notch();
    EXPECT_EQ(widget("row39:artist").y, last);  // the end of the list stays at the bottom
    EXPECT_GT(widget("row39:artist").y, bottom / 2);
}

TEST_F(TracksTab, AFailedSaveKeepsTheEditAndSaysWhy) {
    fs::create_directories(sidecar("json"));
    open(list_of({segment(0, 60000, "A")}, 60000));
    type_into("row0:artist", "B");
    click_away();
    ASSERT_TRUE(app_->status);
    EXPECT_TRUE(app_->status->starts_with("the list changed, but the files were not written: ")) << *app_->status;
    EXPECT_EQ(value("row0:artist"), "B");
}

// Dragging a boundary on the waveform: segment 1 of (0-60 s) (60-120 s) (120-180 s).
TEST_F(TracksTab, DraggingABoundary) {
    const struct {
        const char* name;
        std::uint64_t to;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> during;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> after;
    } cases[] = {
        {"within its segment", 90000, {{0, 90000}, {90000, 120000}, {120000, 180000}}, {{0, 90000}, {90000, 120000}, {120000, 180000}}},
        {"past its end stops 200 ms before it", 150000, {{0, 119800}, {119800, 120000}, {120000, 180000}},
         {{0, 119800}, {119800, 120000}, {120000, 180000}}},
        {"before the first segment's start leaves its end", 0, {{0, 60000}, {0, 120000}, {120000, 180000}},
         {{0, 60000}, {0, 120000}, {120000, 180000}}},
    };
    for (const auto& c : cases) {
        open(list_of({segment(0, 60000, "A"), segment(60000, 120000, "B"), segment(120000, 180000, "C")}, 180000));
        app_->drag_boundary(1, c.to);
        EXPECT_EQ(app_->grabbed, 1u) << c.name;
        EXPECT_EQ(times(*app_->tracklist), c.during) << c.name;
        EXPECT_FALSE(fs::exists(sidecar("json"))) << c.name;
        click_away();  // the release ends the drag: sorted and saved
        EXPECT_FALSE(app_->grabbed) << c.name;
        EXPECT_EQ(times(*app_->tracklist), c.after) << c.name;
        EXPECT_TRUE(fs::exists(sidecar("json"))) << c.name;
        fs::remove(sidecar("json"));
    }
}

TEST_F(TracksTab, DraggingPastTheFirstStartSortsOnRelease) {
    open(list_of({segment(10000, 60000, "A"), segment(60000, 120000, "B")}, 120000));
    app_->drag_boundary(1, 5000);
    EXPECT_EQ(app_->rows[1].start, "00:00:05");
    click_away();
    EXPECT_EQ(jq("[.segments[] | [.artist, .start_ms, .end_ms]]"), "[[\"B\",5000,120000],[\"A\",10000,60000]]\n");
}

TEST_F(TracksTab, ASeekFromTheWaveformForgetsTheDrag) {
    open(list_of({segment(0, 60000)}, 60000));
    app_->grabbed = 0;
    app_->seek_from_wave(1000);
    EXPECT_FALSE(app_->grabbed);
}

} // namespace
} // namespace vantorell_ui
