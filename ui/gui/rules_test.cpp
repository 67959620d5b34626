// The rules check of the Tracks tab as a user meets it: a take opened from the Sets tab whose
// tracklist has five records by one artist fails for all listeners and passes for subscribers; the
// headline is read back from the probe and from the screen, the rows' markers follow the choice.
#include <algorithm>

#include "fingerprint/tracklist.h"
#include "library/export.h"
#include "ui/testing/gui_testing.h"

namespace vantorell_ui::gui_testing {
namespace {

using vantorell_fingerprint::Segment;
using vantorell_fingerprint::Tracklist;
using vantorell_testing::quote;
using vantorell_testing::TempDir;

constexpr Pixel ROSE{251, 113, 133};
constexpr Pixel SKY{110, 231, 255};

// Ann five times, never twice in a row, every record from its own release. The records between
// hers are longer than 30 seconds: shorter ones would not break her run.
Tracklist five_by_ann() {
    Tracklist list;
    const char* artists[] = {"Ann", "Bo", "Ann", "Cy", "Ann", "Di", "Ann", "Ed", "Ann"};
    std::uint64_t at = 0;
    for (const char* artist : artists) {
        Segment s;
        s.artist = artist;
        s.title = fmt::format("Track {}", list.segments.size() + 1);
        s.release = fmt::format("Release {}", list.segments.size() + 1);
        s.start_ms = at;
        s.end_ms = at += 45'000;
        s.index = static_cast<std::uint32_t>(list.segments.size() + 1);
        s.confidence = 1.0f;
        list.segments.push_back(s);
    }
    list.mix_duration_ms = at;
    return list;
}

class RulesWindow : public ::testing::Test {
protected:
    void SetUp() override {
        VANTORELL_REQUIRE_X(x_);
        fs::create_directories(takes_);
        const fs::path take = takes_ / "set.wav";
        vantorell_testing::must(fmt::format("sox -q -n -r 8000 -c 1 {} synth 405 sine 440 gain -12", quote(take.string())));
        ASSERT_TRUE(vantorell_library::exports::write_sidecars(take, five_by_ann()));
    }

    // Every line the rules panel drew, in order.
    static std::vector<std::string> panel(const Desktop& app) {
        std::vector<std::string> lines;
        const auto doc = app.probe();
        if (!doc) return lines;
        for (const auto& w : (*doc)["widgets"]) {
            if (w.value("id", "").starts_with("rules-line:")) lines.push_back(w.value("label", ""));
        }
        return lines;
    }
    static bool has(const std::vector<std::string>& lines, const std::string& text) {
        return std::find(lines.begin(), lines.end(), text) != lines.end();
    }
    static std::string headline(const Desktop& app) {
        const auto lines = panel(app);
        return lines.empty() ? std::string() : lines.front();
    }
    // Whether the screen shows this colour (within a step of rounding) inside the widget.
    static bool shows(const Desktop& app, const std::string& id, Pixel colour) {
        const auto w = app.widget(id);
        if (!w) return false;
        int width = 0, height = 0;
        const auto all = app.pixels(width, height);
        for (int y = static_cast<int>(w->y); y < static_cast<int>(w->y + w->h) && y < height; ++y) {
            for (int x = static_cast<int>(w->x); x < static_cast<int>(w->x + w->w) && x < width; ++x) {
                const Pixel& p = all[static_cast<std::size_t>(y) * width + x];
                if (std::abs(p.r - colour.r) <= 2 && std::abs(p.g - colour.g) <= 2 && std::abs(p.b - colour.b) <= 2) return true;
            }
        }
        return false;
    }
    // Clicks a radio button once and waits for the window to show it chosen.
    static bool choose(Desktop& app, const std::string& label) {
        return click_until(app, label, [&] { return app.widget(label) && app.widget(label)->selected; });
    }

    TempDir dir_;
    Xvfb x_{dir_.path()};
    fs::path takes_ = dir_.path() / "home" / "Music" / "Vantorell";
};

TEST_F(RulesWindow, FiveByOneArtistFailForAllListenersAndPassForSubscribers) {
    Desktop app(x_, dir_.path());
    ASSERT_TRUE(app.ready()) << app.log();
    ASSERT_TRUE(open_take(app));
    // The rows below the window are not drawn: the list's size says that all nine came.
    ASSERT_TRUE(wait_until([&] { return app.tab() == "Tracks" && label_of(app, "track-count").starts_with("9 tracks"); }))
        << app.log();
    // Without a sound server the player says so once on this tab; the line it takes moves the
    // card down, so the clicks below wait for it.
    ASSERT_TRUE(wait_until([&] { return app.status() == "this computer has no output for playback"; }))
        << app.status().value_or("");
    EXPECT_FALSE(app.widget("rules-title"));
    EXPECT_EQ(app.widget("row0:marker")->label, "blank");

    ASSERT_TRUE(click_until(app, "rules-toggle", [&] { return app.widget("rules-title").has_value(); }));
    EXPECT_TRUE(wait_until([&] { return app.widget("rules-toggle")->label == "Hide Mixcloud Check"; }));
    EXPECT_TRUE(app.widget("All listeners")->selected);
    EXPECT_FALSE(app.widget("Subscribers only")->selected);
    auto lines = panel(app);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "\u2717 Fails Mixcloud rules");
    EXPECT_TRUE(has(lines, "\u2717 Rule Violations"));
    EXPECT_TRUE(has(lines, "\u2139 Subscriber Restriction"));
    EXPECT_TRUE(has(lines, "Limits checked: 4 tracks/artist max, 3 consecutive, 3 tracks/release max, 2 consecutive"));
    EXPECT_TRUE(has(lines, "   Tracks: #1 (Ann - Track 1), #3 (Ann - Track 3), #5 (Ann - Track 5), #7 (Ann - Track 7), "
                           "#9 (Ann - Track 9)"))
        << fmt::format("{}", fmt::join(lines, "\n"));
    EXPECT_EQ(app.widget("row0:marker")->label, "amber");
    EXPECT_EQ(app.widget("row1:marker")->label, "blank");
    ASSERT_TRUE(scroll_to(app, "rules-line:0"));
    EXPECT_TRUE(wait_until([&] { return shows(app, "rules-line:0", ROSE); })) << "the headline is not drawn in rose";

    ASSERT_TRUE(choose(app, "Subscribers only"));
    ASSERT_TRUE(wait_until([&] { return headline(app) == "\u2713 Passes Mixcloud rules"; })) << headline(app);
    lines = panel(app);
    EXPECT_TRUE(has(lines, "This mix meets all Mixcloud Featured Artist Rules and can be uploaded."));
    EXPECT_TRUE(has(lines, "Limits checked: 8 tracks/artist max, 3 consecutive, 3 tracks/release max, 2 consecutive"));
    EXPECT_FALSE(has(lines, "\u2139 Subscriber Restriction"));
    // The radio left of the one clicked is drawn before the click counts; the next frame shows it off.
    EXPECT_TRUE(wait_until([&] { return !app.widget("All listeners")->selected; }));
    EXPECT_EQ(app.widget("row0:marker")->label, "blank");
    ASSERT_TRUE(scroll_to(app, "rules-line:0"));
    EXPECT_TRUE(wait_until([&] { return shows(app, "rules-line:0", SKY); })) << "the headline is not drawn in sky blue";

    ASSERT_TRUE(choose(app, "All listeners"));
    ASSERT_TRUE(wait_until([&] { return headline(app) == "\u2717 Fails Mixcloud rules"; })) << headline(app);

    // Hidden again: no panel and no marked rows.
    ASSERT_TRUE(click_until(app, "rules-toggle", [&] { return !app.widget("rules-title"); }));
    EXPECT_TRUE(wait_until([&] { return app.widget("rules-toggle")->label == "Check Mixcloud Rules"; }));
    EXPECT_EQ(app.widget("row0:marker")->label, "blank");
}

// A list written by hand that has no track yet passes no check: there is nothing to upload.
TEST_F(RulesWindow, AListOfNoTracksIsNotSaidToPass) {
    for (const char* ext : {"json", "txt", "cue"}) fs::remove(takes_ / fmt::format("set.{}", ext));
    Desktop app(x_, dir_.path());
    ASSERT_TRUE(app.ready()) << app.log();
    ASSERT_TRUE(open_take(app));
    ASSERT_TRUE(wait_until([&] { return app.tab() == "Tracks"; }));
    ASSERT_TRUE(wait_until([&] { return app.status() == "this computer has no output for playback"; }))
        << app.status().value_or("");
    ASSERT_TRUE(click_until(app, "Write the tracklist by hand", [&] {
        const auto count = app.widget("track-count");
        return count && count->label.starts_with("0 tracks");
    }));
    ASSERT_TRUE(click_until(app, "rules-toggle", [&] { return app.widget("rules-title").has_value(); }));
    ASSERT_TRUE(wait_until([&] { return !panel(app).empty(); }));
    const auto lines = panel(app);
    EXPECT_EQ(lines.front(), "No tracks to check") << fmt::format("{}", fmt::join(lines, "\n"));
    EXPECT_FALSE(has(lines, "\u2713 Passes Mixcloud rules"));
    EXPECT_FALSE(has(lines, "This mix meets all Mixcloud Featured Artist Rules and can be uploaded."));
}

} // namespace
} // namespace vantorell_ui::gui_testing
