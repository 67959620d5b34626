// What the window thread does with files whose size a user does not choose: a take whose header
// does not state its length (a FLAC written through a pipe) and a long Serato session. The window
// thread's own CPU time is read from the kernel (its schedstat) over a Sets visit, and its longest
// frame from what the program writes for the benchmarks; each is compared, as a ratio, with the
// same without the long file.
#include <gtest/gtest.h>

#include <algorithm>

#include "ui/testing/gui_testing.h"

namespace vantorell_ui::gui_testing {
namespace {

using vantorell_testing::must;
using vantorell_testing::quote;
using vantorell_testing::TempDir;
using vantorell_testing::write_file;

constexpr const char* SERATO_NOTE =
    "Times come from when Serato played each track. Drag a boundary if the recording started later.";

class WindowThread : public ::testing::Test {
protected:
    void SetUp() override {
        VANTORELL_REQUIRE_X(x_);
        fs::create_directories(takes_);
    }

    std::unique_ptr<Desktop> open(DesktopOptions options = {}) {
        auto app = std::make_unique<Desktop>(x_, dir_.path(), std::move(options));
        EXPECT_TRUE(app->ready()) << app->log();
        return app;
    }

    // The row of the Sets tab whose name field holds `name`, in `doc`.
    static std::optional<std::size_t> row_named(const nlohmann::json& doc, const std::string& name) {
        for (std::size_t i = 0; i < 20; ++i) {
            const auto field = Desktop::find_widget(doc, fmt::format("set-name:{}", i));
            if (field && field->value == name) return i;
        }
        return std::nullopt;
    }

    // The window thread's CPU time over one visit of the Sets tab: from a settled frame of the
    // Record tab, one click on "Sets", to the settled frame that lists `rows` takes.
    static double sets_visit_ms(Desktop& app, std::size_t rows) {
        EXPECT_TRUE(show_tab(app, "Record"));
        EXPECT_TRUE(app.settled_probe([](const nlohmann::json& doc) { return doc.value("tab", "") == "Record"; }));
        const double before = app.window_cpu_ms();
        EXPECT_TRUE(show_tab(app, "Sets"));
        EXPECT_TRUE(app.settled_probe([&](const nlohmann::json& doc) {
            return Desktop::find_widget(doc, fmt::format("set-details:{}", rows - 1)).has_value();
        }));
        return app.window_cpu_ms() - before;
    }

    TempDir dir_;
    Xvfb x_{dir_.path()};
    fs::path home_ = dir_.path() / "home";
    fs::path takes_ = home_ / "Music" / "Vantorell";
};

// A twenty-minute FLAC written through a pipe (its header states no length) in the recordings folder:
// visiting the Sets tab costs the window thread what it costs without it, the row says its length
// is being counted, and then shows it.
TEST_F(WindowThread, ASetsVisitNeverDecodesATakeWhoseHeaderStatesNoLength) {
    const fs::path long_take = dir_.path() / "long.flac";
    must(fmt::format("sox -n -r 44100 -c 2 -t flac - synth 1200 sine 440 vol 0.3 | cat > {}", quote(long_take.string())));
    ASSERT_EQ(vantorell_testing::run({"metaflac", "--show-total-samples", long_take.string()}).out, "0\n");
    must(fmt::format("sox -n -r 44100 -c 2 {} synth 1 sine 440 vol 0.3", quote((takes_ / "short.flac").string())));
    auto app = open({.env = {}, .frame_log = true});

    (void)sets_visit_ms(*app, 1);  // the tab's first drawing
    std::vector<double> without;
    for (int i = 0; i < 3; ++i) without.push_back(sets_visit_ms(*app, 1));
    std::sort(without.begin(), without.end());
    const std::size_t logged = app->frame_log().size();

    fs::rename(long_take, takes_ / "long.flac");
    const double with = sets_visit_ms(*app, 2);
    EXPECT_LT(with, 2.0 * without[1]) << "window thread CPU over a visit: " << with << " ms with the long take, "
                                      << without[1] << " ms (median of " << without[0] << ", " << without[1] << ", "
                                      << without[2] << ") without";

    // The frame that lists it says that its length is being counted; then it shows the length.
    const auto frames = app->frame_log();
    std::optional<std::string> first;
    for (std::size_t i = logged; i < frames.size() && !first; ++i) {
        if (const auto row = row_named(frames[i], "long")) {
            first = Desktop::find_widget(frames[i], fmt::format("set-details:{}", *row))->label;
        }
    }
    ASSERT_TRUE(first);
    EXPECT_NE(first->find("counting the length\u2026"), std::string::npos) << *first;
    std::string shown;
    EXPECT_TRUE(wait_until([&] {
        const auto doc = app->probe();
        const auto row = doc ? row_named(*doc, "long") : std::nullopt;
        if (!row) return false;
        shown = Desktop::find_widget(*doc, fmt::format("set-details:{}", *row))->label;
        return shown.ends_with("  \u00b7  00:20:00");
    })) << shown;
    // Counted once for this version of the file: the next visit shows it at once.
    (void)sets_visit_ms(*app, 2);
    const auto doc = app->probe();
    const auto row = row_named(*doc, "long");
    ASSERT_TRUE(row);
    EXPECT_TRUE(Desktop::find_widget(*doc, fmt::format("set-details:{}", *row))->label.ends_with("  \u00b7  00:20:00"));
}

// A Serato session of about 56 MB, two plays among two million entries without a name, is read
// and parsed off the window thread: the window thread's longest frame over the import stays near
// its longest when the session holds only the two plays.
TEST_F(WindowThread, ALongSeratoSessionIsReadAndParsedOffTheWindowThread) {
    const fs::path sessions = home_ / "Music" / "_Serato_" / "History" / "Sessions";
    fs::create_directories(sessions);
    const std::string plays = serato_play("Arlo Venn", "Night Ferry", 1000) + serato_play("Sola", "Dub", 1180);
    // An entry Serato leaves without a name: read, and skipped.
    const std::string unnamed = serato_play("", "", 1100);

    const auto longest_import = [&](const std::string& session, const std::string& folder) {
        write_file(sessions / "12.session", session);
        const fs::path run = dir_.path() / folder;
        fs::create_directories(run);
        Desktop app(x_, run, {.env = {{"HOME", home_.string()}}});
        EXPECT_TRUE(app.ready()) << app.log();
        EXPECT_TRUE(show_tab(app, "Tracks"));
        EXPECT_TRUE(click_until(app, "Import history", [&] { return app.widget("history-session:0").has_value(); }));
        EXPECT_TRUE(click_until(app, "history-session:0", [&] { return app.status() == SERATO_NOTE; }))
            << app.status().value_or("");
        EXPECT_TRUE(wait_until([&] {
            const auto count = app.widget("track-count");
            return count && count->label.starts_with("2 tracks");
        }));
        EXPECT_TRUE(app.close_by_window_manager());
        EXPECT_TRUE(app.process().wait_for_exit());
        const auto figures = app.frame_figures();
        EXPECT_TRUE(figures);
        return figures ? figures->second : -1.0;
    };
    const double short_session = longest_import(plays, "short");
    std::string session = plays;
    session.reserve(plays.size() + 2'000'000 * unnamed.size());
    for (int i = 0; i < 2'000'000; ++i) session += unnamed;
    const double long_session = longest_import(session, "long");
    EXPECT_LT(long_session, 3.0 * short_session + 5.0)
        << "longest window-thread frame: " << long_session << " ms with the long session, " << short_session
        << " ms with its two plays alone";
}

} // namespace
} // namespace vantorell_ui::gui_testing
