// The Tracks tab as a user meets it: a take opened from the Sets tab shows its tracklist as rows;
// times and names are typed, rows inserted and removed, and the sidecar files follow (read back
// with jq), also when the window is closed with the cursor still in a field.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>

#include "ui/testing/gui_testing.h"

namespace vantorell_ui::gui_testing {
namespace {

using vantorell_testing::TempDir;

// Three records over three minutes, as the sidecar reader expects them.
constexpr const char* THREE_SEGMENTS = R"({
  "mix_duration_ms": 180000,
  "coverage": 1,
  "segments": [
    {"start_ms": 0, "end_ms": 60000, "artist": "Alpha", "title": "One", "path": "", "votes": 9, "confidence": 1,
     "track_position_ms": 0, "tempo_ratio": 1, "release": "First"},
    {"start_ms": 60000, "end_ms": 120000, "artist": "", "title": "", "path": "", "votes": 1, "confidence": 0.2,
     "track_position_ms": 0, "tempo_ratio": 1, "release": ""},
    {"start_ms": 120000, "end_ms": 180000, "artist": "Gamma", "title": "Three", "path": "", "votes": 9, "confidence": 1,
     "track_position_ms": 0, "tempo_ratio": 1, "release": "Third"}
  ]
})";

class TracksWindow : public ::testing::Test {
protected:
    void SetUp() override {
        VANTORELL_REQUIRE_X(x_);
        fs::create_directories(takes_);
        vantorell_testing::must(fmt::format("sox -q -n -r 8000 -c 2 {} synth 180 sine 440 gain -12", take_.string()));
        vantorell_testing::write_file(sidecar("json"), THREE_SEGMENTS);
    }

    // Opens the program, opens the take on the Sets tab and waits for its rows on the Tracks tab.
    std::unique_ptr<Desktop> open() {
        auto app = std::make_unique<Desktop>(x_, dir_.path());
        EXPECT_TRUE(app->ready()) << app->log();
        // Under the playback panel the third row lies below the window's first 820 points.
        EXPECT_TRUE(app->resize(980, 1000));
        EXPECT_TRUE(open_take(*app));
        EXPECT_TRUE(wait_until([&] { return app->widget("row2:start").has_value(); })) << app->log();
        // The player finds no sound server here and says so above the tabs, which moves every row
        // down: the rows are used once that has happened.
        EXPECT_TRUE(wait_until([&] { return app->status() == "this computer has no output for playback"; }))
            << app->status().value_or("");
        return app;
    }
    // Clicks a field, waits until it has the cursor (the window reports a field being typed in as
    // selected), empties it and types.
    static void type_over(Desktop& app, const std::string& id, const std::string& text) {
        ASSERT_TRUE(app.click(id));
        ASSERT_TRUE(wait_until([&] {
            const auto field = app.widget(id);
            return field && field->selected;
        })) << id << " did not take the cursor";
        // One key at a time: a chord (ctrl+a) is sometimes taken apart by a busy X server.
        std::string erase = "End";
        for (int i = 0; i < 24; ++i) erase += " BackSpace";
        ASSERT_TRUE(app.key(erase));
        ASSERT_TRUE(wait_until([&] { return app.widget(id) && app.widget(id)->value == ""; })) << id << " was not emptied";
        ASSERT_TRUE(app.type(text));
    }
    // A click on the card's empty space: the field being typed in loses focus.
    static void click_away(Desktop& app) {
        const auto hint = app.wait_widget("tracks-hint");
        ASSERT_TRUE(hint);
        ASSERT_TRUE(app.click_at(static_cast<int>(hint->x + hint->w + 40), static_cast<int>(hint->y + hint->h / 2)));
    }
    static std::optional<std::string> value(const Desktop& app, const std::string& id) {
        const auto w = app.widget(id);
        return w ? w->value : std::nullopt;
    }
    std::string jq(const std::string& filter) const {
        return vantorell_testing::run({"jq", "-c", filter, sidecar("json").string()}).out;
    }
    fs::path sidecar(const std::string& ext) const { return takes_ / ("set." + ext); }

    TempDir dir_;
    Xvfb x_{dir_.path()};
    fs::path takes_ = dir_.path() / "home" / "Music" / "Vantorell";
    fs::path take_ = takes_ / "set.wav";
};

TEST_F(TracksWindow, ATakesSidecarShowsAsRows) {
    auto app = open();
    const auto count = app->widget("track-count");
    ASSERT_TRUE(count);
    EXPECT_EQ(count->label, "3 tracks  \u00b7  00:03:00");
    EXPECT_EQ(value(*app, "row0:artist"), "Alpha");
    EXPECT_EQ(value(*app, "row1:start"), "00:01:00");
    EXPECT_EQ(value(*app, "row2:end"), "00:03:00");
    EXPECT_EQ(app->widget("row1:marker")->label, "rose");
    EXPECT_EQ(app->widget("row0:marker")->label, "blank");
    // The rose marker is drawn (once the card has grown to hold the rows): a pixel inside it has
    // the rose colour.
    const auto marker = app->widget("row1:marker");
    const int mx = static_cast<int>(marker->x + marker->w / 2), my = static_cast<int>(marker->y + marker->h / 2);
    EXPECT_TRUE(wait_until([&] { return app->pixel(mx, my) == Pixel{251, 113, 133}; })) << app->pixel(mx, my);
}

TEST_F(TracksWindow, ATypedTimeIsReadWhenTheFieldIsLeft) {
    auto app = open();
    type_over(*app, "row2:start", "0:30");
    click_away(*app);
    ASSERT_TRUE(wait_until([&] { return jq("[.segments[].start_ms]") == "[0,30000,60000]\n"; }))
        << jq("[.segments[].start_ms]");
    EXPECT_TRUE(wait_until([&] { return value(*app, "row1:start") == "00:00:30"; }));
    EXPECT_EQ(jq("[.segments[1] | .artist, .end_ms]"), "[\"Gamma\",180000]\n");

    // Text that is no time is put back; the list is still saved.
    // Text that is no time at any point while it is typed: appended to the time shown.
    ASSERT_TRUE(app->click("row1:end"));
    ASSERT_TRUE(wait_until([&] { return app->widget("row1:end") && app->widget("row1:end")->selected; }));
    ASSERT_TRUE(app->key("End"));
    ASSERT_TRUE(app->type("abc"));
    ASSERT_TRUE(wait_until([&] { return value(*app, "row1:end") == "00:03:00abc"; }));
    click_away(*app);
    EXPECT_TRUE(wait_until([&] { return value(*app, "row1:end") == "00:03:00"; })) << value(*app, "row1:end").value_or("-");
}

TEST_F(TracksWindow, InsertRemoveAndAddTrack) {
    auto app = open();
    ASSERT_TRUE(app->click("row0:remove"));
    ASSERT_TRUE(wait_until([&] { return jq("[.segments[].start_ms]") == "[60000,120000]\n"; }));
    ASSERT_TRUE(app->click("row0:insert"));
    ASSERT_TRUE(wait_until([&] { return jq("[.segments[].start_ms]") == "[60000,120000,120000]\n"; }));
    ASSERT_TRUE(app->click("Add track"));
    ASSERT_TRUE(wait_until([&] { return jq("[.segments[] | [.start_ms, .end_ms]] | last") == "[180000,210000]\n"; }));
    EXPECT_TRUE(wait_until([&] {
        const auto count = app->widget("track-count");
        return count && count->label == "4 tracks  \u00b7  00:03:30";
    }));
}

TEST_F(TracksWindow, AFolderWhereTheListBelongsIsReported) {
    auto app = open();
    fs::remove(sidecar("json"));
    fs::create_directories(sidecar("json"));
    type_over(*app, "row1:artist", "Beta");
    click_away(*app);
    ASSERT_TRUE(wait_until([&] { return app->status().value_or("").starts_with("the list changed, but the files were not written: "); }))
        << app->status().value_or("");
    EXPECT_EQ(value(*app, "row1:artist"), "Beta");
}

TEST_F(TracksWindow, ClosingWithTheCursorInAFieldKeepsTheEdit) {
    auto app = open();
    type_over(*app, "row1:title", "Typed Last");
    ASSERT_TRUE(wait_until([&] { return value(*app, "row1:title") == "Typed Last"; }));
    ASSERT_TRUE(app->close_by_window_manager());
    ASSERT_EQ(app->process().wait_for_exit(), 0) << app->log();
    EXPECT_EQ(jq("[.segments[].title]"), "[\"One\",\"Typed Last\",\"Three\"]\n");
}

// Six records, the second and the fifth unsure (a low score; no artist and the title "unknown"),
// the others sure: the walk goes from one unsure row to the next over the sure ones between, and
// from the last back to the first.
TEST_F(TracksWindow, NextUnsureWalksTheUnsureRows) {
    vantorell_testing::write_file(sidecar("json"), R"({
  "mix_duration_ms": 180000,
  "coverage": 1,
  "segments": [
    {"start_ms": 0, "end_ms": 30000, "artist": "Alpha", "title": "One", "path": "", "votes": 9, "confidence": 1,
     "track_position_ms": 0, "tempo_ratio": 1, "release": ""},
    {"start_ms": 30000, "end_ms": 60000, "artist": "Beta", "title": "Two", "path": "", "votes": 1, "confidence": 0.2,
     "track_position_ms": 0, "tempo_ratio": 1, "release": ""},
    {"start_ms": 60000, "end_ms": 90000, "artist": "Gamma", "title": "Three", "path": "", "votes": 9, "confidence": 1,
     "track_position_ms": 0, "tempo_ratio": 1, "release": ""},
    {"start_ms": 90000, "end_ms": 120000, "artist": "Delta", "title": "Four", "path": "", "votes": 9, "confidence": 1,
     "track_position_ms": 0, "tempo_ratio": 1, "release": ""},
    {"start_ms": 120000, "end_ms": 150000, "artist": "", "title": "unknown", "path": "", "votes": 9, "confidence": 1,
     "track_position_ms": 0, "tempo_ratio": 1, "release": ""},
    {"start_ms": 150000, "end_ms": 180000, "artist": "Zeta", "title": "Six", "path": "", "votes": 9, "confidence": 1,
     "track_position_ms": 0, "tempo_ratio": 1, "release": ""}
  ]
})");
    auto app = open();
    ASSERT_TRUE(wait_until([&] { return app->widget("track-count") && app->widget("track-count")->label.starts_with("6 tracks"); }));
    EXPECT_EQ(value(*app, "next-unsure"), "") << "no row reached yet";
    std::vector<std::string> walked;
    for (int k = 0; k < 3; ++k) {
        const std::string before = value(*app, "next-unsure").value_or("");
        ASSERT_TRUE(app->click("Next unsure"));
        ASSERT_TRUE(wait_until([&] { return value(*app, "next-unsure").value_or("") != before; }))
            << "after " << ::testing::PrintToString(walked) << ", status " << app->status().value_or("");
        walked.push_back(value(*app, "next-unsure").value_or(""));
    }
    EXPECT_EQ(walked, (std::vector<std::string>{"2", "5", "2"}));
}

// Fourteen records in a window of its default size, the second and the thirteenth unsure: "Next
// unsure" scrolls the page until the row it goes to is in view, and marks that row.
TEST_F(TracksWindow, NextUnsureBringsItsRowIntoViewAndMarksIt) {
    nlohmann::json list = {{"mix_duration_ms", 14 * 30000}, {"coverage", 1}, {"segments", nlohmann::json::array()}};
    for (int i = 0; i < 14; ++i) {
        const bool sure = i != 1 && i != 12;
        list["segments"].push_back({{"start_ms", i * 30000}, {"end_ms", (i + 1) * 30000}, {"artist", fmt::format("Artist {}", i)},
                                    {"title", fmt::format("Title {}", i)}, {"path", ""}, {"votes", 9},
                                    {"confidence", sure ? 1.0 : 0.2}, {"track_position_ms", 0}, {"tempo_ratio", 1}, {"release", ""}});
    }
    vantorell_testing::write_file(sidecar("json"), list.dump(2));
    vantorell_testing::must(fmt::format("sox -q -n -r 8000 -c 2 {} synth 420 sine 440 gain -12", take_.string()));
    Desktop app(x_, dir_.path());
    ASSERT_TRUE(app.ready()) << app.log();
    ASSERT_TRUE(open_take(app));
    // The rows below the window are not drawn: the list's size says that all fourteen came.
    ASSERT_TRUE(wait_until([&] { return app.tab() == "Tracks" && label_of(app, "track-count").starts_with("14 tracks"); }))
        << app.log();
    ASSERT_TRUE(wait_until([&] { return app.status() == "this computer has no output for playback"; }));
    const auto [width, height] = app.size();
    const auto in_view = [&](const std::string& id) {
        const auto w = app.widget(id);
        return w && w->y >= 0 && w->y + w->h <= height;
    };
    const auto marked = [&](int row) {
        const auto w = app.widget(fmt::format("row{}:marker", row));
        return w && w->selected;
    };
    ASSERT_FALSE(in_view("row12:start")) << "the thirteenth row is in view from the start";

    ASSERT_TRUE(click_when_still(app, "Next unsure"));
    ASSERT_TRUE(wait_until([&] { return marked(1); })) << value(app, "next-unsure").value_or("-");
    // The page scrolls in the frame after the one that marks the row.
    EXPECT_TRUE(wait_until([&] { return in_view("row1:start"); }));
    ASSERT_TRUE(click_when_still(app, "Next unsure"));
    ASSERT_TRUE(wait_until([&] { return marked(12) && in_view("row12:start") && in_view("row12:remove"); }))
        << "row 13 at " << (app.widget("row12:start") ? app.widget("row12:start")->y : -1) << " of " << height
        << ", marked " << marked(12);
    EXPECT_FALSE(marked(1));
    // Marked on the screen too: beside its marker the row stands out from the one above it.
    const auto ours = app.settled_widget("row12:marker");
    const auto next = app.widget("row11:marker");
    ASSERT_TRUE(ours && next);
    const int left = static_cast<int>(ours->x) - 2;
    EXPECT_NE(app.pixel(left, static_cast<int>(ours->y + ours->h / 2)), app.pixel(left, static_cast<int>(next->y + next->h / 2)));
}

// A list of a hundred thousand records (a collection imported whole) is drawn by the rows in
// sight alone: a frame describes a screenful of rows, not all of them. "Next unsure" still takes
// the page to the one unsure row near the end, whose field takes what is typed into the list on
// disk, and the wheel still finds the rows below it.
TEST_F(TracksWindow, AHundredThousandRowsAreDrawnOnlyWhereInSightAndStillWork) {
    constexpr int ROWS = 100'000, UNSURE = 99'990;
    nlohmann::json list = {{"mix_duration_ms", std::int64_t{ROWS} * 30000}, {"coverage", 1}, {"segments", nlohmann::json::array()}};
    for (int i = 0; i < ROWS; ++i) {
        list["segments"].push_back({{"start_ms", std::int64_t{i} * 30000}, {"end_ms", std::int64_t{i + 1} * 30000},
                                    {"artist", fmt::format("Artist {}", i)}, {"title", fmt::format("Title {}", i)}, {"path", ""},
                                    {"votes", 9}, {"confidence", i == UNSURE ? 0.2 : 1.0}, {"track_position_ms", 0},
                                    {"tempo_ratio", 1}, {"release", ""}});
    }
    vantorell_testing::write_file(sidecar("json"), list.dump());
    Desktop app(x_, dir_.path());
    ASSERT_TRUE(app.ready()) << app.log();
    ASSERT_TRUE(open_take(app));
    ASSERT_TRUE(wait_until([&] { return app.status() == "this computer has no output for playback"; }))
        << app.status().value_or("");
    const auto shown = app.settled_probe([](const nlohmann::json& doc) {
        return Desktop::find_widget(doc, "track-count").has_value() && Desktop::find_widget(doc, "row0:start").has_value();
    });
    ASSERT_TRUE(shown) << app.log();
    EXPECT_TRUE(Desktop::find_widget(*shown, "track-count")->label.starts_with("100000 tracks"));
    std::set<std::size_t> described;
    for (const auto& w : (*shown)["widgets"]) {
        std::size_t row = 0;
        if (std::sscanf(w.value("id", "").c_str(), "row%zu:", &row) == 1) described.insert(row);
    }
    EXPECT_LT(described.size(), 60u) << "rows described in one frame";

    ASSERT_TRUE(click_when_still(app, "Next unsure"));
    const std::string marker = fmt::format("row{}:marker", UNSURE);
    const auto [width, height] = app.size();
    ASSERT_TRUE(wait_until([&] {
        const auto w = app.widget(marker);
        return w && w->selected && w->y >= 0 && w->y + w->h <= height;
    })) << value(app, "next-unsure").value_or("-");
    EXPECT_EQ(app.widget(marker)->label, "rose");
    EXPECT_EQ(value(app, "next-unsure"), std::to_string(UNSURE + 1));

    const std::string artist = fmt::format("row{}:artist", UNSURE);
    type_over(app, artist, "Typed Far");
    ASSERT_TRUE(wait_until([&] { return value(app, artist) == "Typed Far"; })) << value(app, artist).value_or("-");
    ASSERT_TRUE(app.key("Tab"));
    EXPECT_TRUE(wait_until([&] { return jq(fmt::format(".segments[{}].artist", UNSURE)) == "\"Typed Far\"\n"; }))
        << jq(fmt::format(".segments[{}].artist", UNSURE));

    // The last row lies below the rows in sight: the wheel reaches it.
    const std::string last = fmt::format("row{}:start", ROWS - 1);
    ASSERT_TRUE(scroll_to(app, last));
    EXPECT_EQ(value(app, last), "833:19:30");
}

TEST_F(TracksWindow, WritingTheListByHand) {
    fs::remove(sidecar("json"));
    auto app = std::make_unique<Desktop>(x_, dir_.path());
    ASSERT_TRUE(app->ready()) << app->log();
    ASSERT_TRUE(open_take(*app));
    ASSERT_TRUE(app->click("Write the tracklist by hand"));
    ASSERT_TRUE(wait_until([&] {
        const auto count = app->widget("track-count");
        return count && count->label == "0 tracks  \u00b7  00:00:00";
    }));
    EXPECT_FALSE(fs::exists(sidecar("json")));
    ASSERT_TRUE(app->click("Add track"));
    ASSERT_TRUE(wait_until([&] { return jq("[.segments[] | [.start_ms, .end_ms]]") == "[[0,30000]]\n"; }));
    EXPECT_TRUE(wait_until([&] { return app->widget("row0:marker") && app->widget("row0:marker")->label == "rose"; }));
}

} // namespace
} // namespace vantorell_ui::gui_testing
