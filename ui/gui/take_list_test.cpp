// One take, one tracklist, as a user meets it: what the Tracks tab shows is what the take's own
// sidecar files hold (and its levelled copy's), what Open brings back, what the rules panel judges
// and what Upload sends; takes recorded on a private PulseAudio server, marked, levelled, edited,
// ended by a signal; takes copied into the folder by hand.
#include <signal.h>

#include <fmt/format.h>

#include "capture/pulse_testing.h"
#include "library/export.h"
#include "online/server_testing.h"
#include "ui/jobs/jobs_testing.h"
#include "ui/testing/gui_testing.h"
#include "base/text.h"

namespace vantorell_ui::gui_testing {
namespace {

using vantorell_capture::virtual_devices::PulseServer;
using vantorell_testing::quote;
using vantorell_testing::TempDir;
namespace exports = vantorell_library::exports;

// A row as the window or a file gives it: start, artist, title.
using Row = std::tuple<std::string, std::string, std::string>;

class TakeListWindow : public ::testing::Test {
protected:
    void SetUp() override {
        VANTORELL_REQUIRE_X(x_);
        fs::create_directories(takes_);
    }

    // The rows of the Tracks tab, from one settled frame.
    static std::vector<Row> shown_rows(const Desktop& app) {
        std::vector<Row> rows;
        const auto doc = app.settled_probe([](const nlohmann::json&) { return true; });
        if (!doc) return rows;
        for (int i = 0;; ++i) {
            const auto value = [&](const char* field) {
                const auto w = Desktop::find_widget(*doc, fmt::format("row{}:{}", i, field));
                return w && w->value ? std::optional<std::string>(*w->value) : std::nullopt;
            };
            const auto start = value("start");
            if (!start) break;
            rows.emplace_back(*start, value("artist").value_or(""), value("title").value_or(""));
        }
        return rows;
    }
    // The rows of the list stored beside `audio`; none without one.
    static std::optional<std::vector<Row>> file_rows(const fs::path& audio) {
        const auto list = exports::read_sidecar(audio);
        if (!list) return std::nullopt;
        std::vector<Row> rows;
        for (const auto& s : list->segments) rows.emplace_back(vantorell_base::format_clock(s.start_ms), s.artist, s.title);
        return rows;
    }
    // Starts a take on the default input of the PulseAudio server.
    static bool start_take(Desktop& app) {
        return wait_until([&] { return app.widget("meter-left") && app.widget("meter-left")->value &&
                                       std::stod(*app.widget("meter-left")->value) > -12.0; }) &&
               click_until(app, "record-stop", [&] { return label_of(app, "record-stop") == "Stop"; });
    }
    // Marks once the clock reads at least `second` and has passed the previous mark's second, and
    // waits for this mark's own status line: an earlier mark's line may still be showing when the
    // button is pressed.
    static bool mark_at(Desktop& app, int second) {
        const std::string_view marked = "Marked at ";
        const std::string previous = app.status().value_or("");
        if (previous.starts_with(marked)) second = std::max(second, seconds_of(previous.substr(marked.size())) + 1);
        if (!wait_until([&] { return seconds_of(label_of(app, "clock")) >= second; })) return false;
        const std::string before = app.status().value_or("");
        return click_when_still(app, "Mark") && wait_until([&] {
                   const std::string now = app.status().value_or("");
                   return now.starts_with(marked) && now != before;
               });
    }
    // The length soxi gives the file, in milliseconds as the recorder counts them.
    static std::uint64_t length_ms(const fs::path& audio) {
        const auto frames = std::stoull(vantorell_testing::run({"soxi", "-s", audio.string()}).out);
        const auto rate = std::stoull(vantorell_testing::run({"soxi", "-r", audio.string()}).out);
        return frames * 1000 / rate;
    }
    void tone(const fs::path& file, double seconds) const {
        vantorell_testing::must(fmt::format("sox -n -r 22050 -c 2 -b 16 {} synth {} sine 440", quote(file.string()), seconds));
    }
    static vantorell_fingerprint::Tracklist list_of(const std::vector<std::pair<std::string, std::string>>& names,
                                                    std::uint64_t each_ms) {
        vantorell_fingerprint::Tracklist list;
        for (const auto& [artist, title] : names) {
            vantorell_fingerprint::Segment s;
            s.start_ms = list.segments.size() * each_ms;
            s.end_ms = s.start_ms + each_ms;
            s.artist = artist;
            s.title = title;
            s.confidence = 1.0f;
            s.votes = 1;
            s.index = static_cast<std::uint32_t>(list.segments.size() + 1);
            list.segments.push_back(s);
        }
        list.mix_duration_ms = list.segments.size() * each_ms;
        return list;
    }

    TempDir dir_;
    fs::path home_ = dir_.path() / "home";
    fs::path takes_ = home_ / "Music" / "Vantorell";
    Xvfb x_{dir_.path()};
};

// Takes recorded from the default input of a private PulseAudio server, a tone playing into it.
class TakeListRecording : public TakeListWindow {
protected:
    void SetUp() override {
        TakeListWindow::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        VANTORELL_REQUIRE_PULSE(pulse_);
        playing_.emplace(PulseServer::start_playing("stereo_bus", 2, "synth 120 sine 1000 vol 0.5"));
        app_.emplace(x_, dir_.path(), DesktopOptions{.env = {{"PULSE_SERVER", std::getenv("PULSE_SERVER")}}});
        ASSERT_TRUE(app_->ready()) << app_->log();
    }

    PulseServer pulse_;
    std::optional<PulseServer::Playback> playing_;
    std::optional<Desktop> app_;
};

// Record -> Mark -> Stop -> levelling job -> edit -> Open: at every step the rows on show, the
// take's own files and its levelled copy's files hold the same list, and Open brings it back.
TEST_F(TakeListRecording, MarksJobEditAndOpenAgreeRowForRow) {
    Desktop& app = *app_;
    ASSERT_TRUE(start_take(app)) << app.status().value_or("");
    ASSERT_TRUE(mark_at(app, 2));
    ASSERT_TRUE(mark_at(app, 4));
    ASSERT_TRUE(wait_until([&] { return seconds_of(label_of(app, "clock")) >= 5; }));
    ASSERT_TRUE(click_when_still(app, "record-stop"));
    ASSERT_TRUE(wait_until([&] { return app.tab() == "Tracks"; })) << app.status().value_or("");

    const fs::path take = takes_ / "set.wav", leveled = takes_ / "set.leveled.wav";
    // The levelling job ends (there is no library, so it names nothing).
    ASSERT_TRUE(wait_until([&] { return fs::exists(leveled) && !app.widget("job-label"); })) << app.log();
    // The rows are drawn only where they are in sight.
    ASSERT_TRUE(scroll_to(app, "row2:start"));
    auto rows = shown_rows(app);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(file_rows(take), rows);
    EXPECT_EQ(file_rows(leveled), rows);
    EXPECT_EQ(exports::read_sidecar(take)->mix_duration_ms, length_ms(take));

    // An edit goes to the take's files and the levelled copy's alike.
    ASSERT_TRUE(type_into(app, "row1:artist", "Typed Artist"));
    ASSERT_TRUE(wait_until([&] { return file_rows(take) && std::get<1>((*file_rows(take))[1]) == "Typed Artist"; }))
        << "the edit did not reach set.json";
    rows = shown_rows(app);
    EXPECT_EQ(std::get<1>(rows[1]), "Typed Artist");
    EXPECT_EQ(file_rows(take), rows);
    EXPECT_EQ(file_rows(leveled), rows);

    // Open brings back the same rows.
    ASSERT_TRUE(open_take(app, "set"));
    ASSERT_TRUE(scroll_to(app, "row2:start"));
    ASSERT_TRUE(wait_until([&] { return shown_rows(app) == rows; })) << app.log();
}

// Two Marks and then SIGTERM, after an earlier take of the same run: the take's list keeps both
// marks and runs to the take's own end.
TEST_F(TakeListRecording, ASignalDuringATakeFilesTheMarksWithTheTakesLength) {
    Desktop& app = *app_;
    // A short first take.
    ASSERT_TRUE(start_take(app)) << app.status().value_or("");
    ASSERT_TRUE(wait_until([&] { return seconds_of(label_of(app, "clock")) >= 1; }));
    ASSERT_TRUE(click_until(app, "record-stop", [&] { return label_of(app, "record-stop") == "Record"; }));
    ASSERT_TRUE(wait_until([&] { return !app.widget("job-label"); })) << app.log();

    ASSERT_TRUE(click_until(app, "record-stop", [&] { return label_of(app, "record-stop") == "Stop"; }));
    ASSERT_TRUE(mark_at(app, 2));
    const std::string first = app.status()->substr(std::string_view("Marked at ").size());
    ASSERT_TRUE(mark_at(app, 4));
    const std::string second = app.status()->substr(std::string_view("Marked at ").size());
    ASSERT_TRUE(wait_until([&] { return seconds_of(label_of(app, "clock")) >= 5; }));
    app.process().signal(SIGTERM);
    EXPECT_EQ(app.process().wait_for_exit(), 0) << app.log();

    const fs::path take = takes_ / "set-2.wav";
    const auto list = exports::read_sidecar(take);
    ASSERT_TRUE(list) << "no list beside " << take;
    const std::uint64_t length = length_ms(take);
    EXPECT_EQ(list->mix_duration_ms, length);
    ASSERT_EQ(list->segments.size(), 3u);
    EXPECT_EQ(vantorell_base::format_clock(list->segments[1].start_ms), first);
    EXPECT_EQ(vantorell_base::format_clock(list->segments[2].start_ms), second);
    EXPECT_EQ(list->segments[2].end_ms, length);
}

// "Name the tracks" on a take whose list was typed by hand asks first and writes nothing; pressed
// again, its list takes the place of the typed one, on screen and on disk alike.
// A take's tracklist record that cannot be read (here one byte that is not UTF-8) is said when
// the take is opened and kept aside whole, beside an earlier kept copy and never over it, before
// the first edit writes a list in its place.
TEST_F(TakeListWindow, AnUnreadableRecordIsKeptAsideBeforeTheFirstEditWritesANewOne) {
    const fs::path take = takes_ / "set.wav";
    tone(take, 2);
    ASSERT_TRUE(exports::write_sidecars(take, list_of({{"Artist", "Title"}}, 1000)));
    const fs::path json = takes_ / "set.json";
    std::string bytes = vantorell_testing::read_file(json);
    ASSERT_NE(bytes.find("Title"), std::string::npos);
    bytes.replace(bytes.find("Title"), 5, "Tit\xffle");
    vantorell_testing::write_file(json, bytes);
    const fs::path earlier = takes_ / "set.json.damaged";
    vantorell_testing::write_file(earlier, "kept by an earlier run");
    const fs::path kept = takes_ / "set.json.damaged-2";

    // An output to play the take on, so that the status line is the opening's own.
    PulseServer pulse;
    VANTORELL_REQUIRE_PULSE(pulse);
    Desktop app(x_, dir_.path(), {.env = {{"PULSE_SERVER", std::getenv("PULSE_SERVER")}}});
    ASSERT_TRUE(app.ready()) << app.log();
    ASSERT_TRUE(click_when_still(app, "tab:Sets"));
    ASSERT_TRUE(wait_until([&] { return app.tab() == "Sets"; }));
    ASSERT_TRUE(click_when_still(app, "set-open:0"));
    ASSERT_TRUE(wait_until([&] { return app.tab() == "Tracks"; }));
    // The files are named as the Sets tab names them, without the folders above.
    EXPECT_TRUE(wait_until([&] {
        return app.status().value_or("").find("It is kept as set.json.damaged-2.") != std::string::npos;
    })) << app.status().value_or("(none)");
    EXPECT_TRUE(app.status().value_or("").starts_with("set.json could not be read as a tracklist: "))
        << app.status().value_or("(none)");
    EXPECT_EQ(app.status().value_or("").find(takes_.string()), std::string::npos) << app.status().value_or("(none)");
    EXPECT_TRUE(vantorell_testing::read_file(kept) == bytes);
    EXPECT_FALSE(fs::exists(json));
    EXPECT_TRUE(shown_rows(app).empty());

    ASSERT_TRUE(click_when_still(app, "Add track"));
    EXPECT_TRUE(wait_until([&] {
        const auto rows = file_rows(take);
        return rows && rows->size() == 1;
    }));
    EXPECT_TRUE(wait_until([&] { return shown_rows(app).size() == 1; }));
    EXPECT_TRUE(vantorell_testing::read_file(kept) == bytes) << "the kept copy is left as it was";
    EXPECT_EQ(vantorell_testing::read_file(earlier), "kept by an earlier run");
}

TEST_F(TakeListWindow, NamingATypedListAsksFirst) {
    tone(takes_ / "set.wav", 20);
    const auto typed = list_of({{"Hand Artist", "Hand Title"}, {"Second Artist", "Second Title"}}, 10'000);
    ASSERT_TRUE(exports::write_sidecars(takes_ / "set.wav", typed));
    const std::string stored = vantorell_testing::read_file(takes_ / "set.json");
    // The service names the record it hears: the naming has names to put in place of the typed ones.
    vantorell_online::testing::ReplyServer server(nlohmann::json::array({vantorell_ui::jobs::testing::answer("Alpha", "One")}));
    fs::create_directories(home_ / ".vantorell");
    vantorell_testing::write_file(home_ / ".vantorell" / "ui.json",
                                  nlohmann::json{{"device_id", ""}, {"pair", 1}, {"sample_rate", 48000},
                                                 {"output_dir", takes_.string()}, {"library_dir", ""},
                                                 {"level_and_match", true}, {"audd_token", "tok-2024"}}
                                      .dump());
    Desktop app(x_, dir_.path(), {.env = {{"VANTORELL_AUDD_URL", server.url()}}});
    ASSERT_TRUE(app.ready()) << app.log();
    ASSERT_TRUE(open_take(app, "set"));
    const auto before = shown_rows(app);
    ASSERT_EQ(before, file_rows(takes_ / "set.wav"));

    ASSERT_TRUE(show_tab(app, "Identify"));
    const std::string asked =
        "This take's tracklist has 2 named rows. Press Name the tracks again to replace its times, and its names "
        "wherever AudD names a record; a record AudD cannot name keeps the name it has.";
    ASSERT_TRUE(click_until(app, "Name the tracks", [&] { return app.status() == asked; })) << app.status().value_or("-");
    // Nothing ran: the files and the rows are as they were.
    ASSERT_TRUE(app.settled_probe([](const nlohmann::json& doc) { return !Desktop::find_widget(doc, "job-label"); }));
    EXPECT_EQ(vantorell_testing::read_file(takes_ / "set.json"), stored);
    ASSERT_TRUE(show_tab(app, "Tracks"));
    EXPECT_EQ(shown_rows(app), before);

    // Pressed again: the naming runs, and its list is what the window and the files hold.
    ASSERT_TRUE(show_tab(app, "Identify"));
    ASSERT_TRUE(click_until(app, "Name the tracks", [&] { return app.status() != asked; }));
    ASSERT_TRUE(wait_until([&] { return vantorell_testing::read_file(takes_ / "set.json") != stored && !app.widget("job-label"); }))
        << app.status().value_or("-");
    ASSERT_TRUE(show_tab(app, "Tracks"));
    const auto after = shown_rows(app);
    EXPECT_NE(after, before);
    EXPECT_EQ(file_rows(takes_ / "set.wav"), after);
}

// The verdict follows the open list: a take without one has nothing to check; the amber markers
// come from the same verdict; Upload shows the verdict of what it would send before sending.
TEST_F(TakeListWindow, TheRulesVerdictIsTheOpenLists) {
    tone(takes_ / "five.wav", 2);
    tone(takes_ / "plain.wav", 2);
    ASSERT_TRUE(exports::write_sidecars(takes_ / "five.wav", list_of({{"Same", "One"}, {"Same", "Two"}, {"Same", "Three"},
                                                                      {"Same", "Four"}, {"Same", "Five"}},
                                                                     400)));
    // A Mixcloud token kept in the preference file (no keychain here).
    fs::create_directories(home_ / ".vantorell");
    vantorell_testing::write_file(home_ / ".vantorell" / "ui.json",
                                  nlohmann::json{{"device_id", ""}, {"pair", 1}, {"sample_rate", 48000},
                                                 {"output_dir", takes_.string()}, {"library_dir", ""},
                                                 {"level_and_match", true}, {"mixcloud_token", "token"}}
                                      .dump());
    Desktop app(x_, dir_.path());
    ASSERT_TRUE(app.ready()) << app.log();

    ASSERT_TRUE(open_take(app, "five"));
    ASSERT_TRUE(click_until(app, "rules-toggle", [&] { return label_of(app, "rules-toggle") == "Hide Mixcloud Check"; }));
    ASSERT_TRUE(wait_until([&] { return label_of(app, "rules-line:0") == "\u2717 Fails Mixcloud rules"; }))
        << label_of(app, "rules-line:0");
    EXPECT_EQ(label_of(app, "row0:marker"), "amber");

    ASSERT_TRUE(open_take(app, "plain"));
    EXPECT_TRUE(wait_until([&] { return label_of(app, "rules-line:0") == "No tracklist to check"; }))
        << label_of(app, "rules-line:0");

    // Upload of the failing list says why first, and sends nothing.
    ASSERT_TRUE(open_take(app, "five"));
    ASSERT_TRUE(wait_until([&] { return label_of(app, "rules-line:0") == "\u2717 Fails Mixcloud rules"; }));
    // The rules panel closed, so that the Mixcloud panel's button shows in the window.
    ASSERT_TRUE(click_until(app, "rules-toggle", [&] { return label_of(app, "rules-toggle") == "Check Mixcloud Rules"; }));
    ASSERT_TRUE(click_until(app, "Upload to Mixcloud", [&] { return app.widget("Upload").has_value(); }));
    ASSERT_TRUE(scroll_to(app, "Upload"));
    ASSERT_TRUE(click_until(app, "Upload", [&] { return app.status().value_or("").starts_with("\u26a0 Mixcloud: "); }))
        << app.status().value_or("-");
    EXPECT_TRUE(app.status()->ends_with("Press Upload again to send it as it is.")) << *app.status();
    EXPECT_FALSE(app.widget("job-label"));
    // The verdict is on show beside it.
    EXPECT_TRUE(wait_until([&] { return label_of(app, "rules-toggle") == "Hide Mixcloud Check"; }));
}

// A take copied into the folder by hand is listed when the Sets tab is shown again, with the
// length of its audio, not of its list.
TEST_F(TakeListWindow, TheSetsTabListsTheFolderEachTimeItIsShown) {
    Desktop app(x_, dir_.path());
    ASSERT_TRUE(app.ready()) << app.log();
    ASSERT_TRUE(show_tab(app, "Sets"));
    ASSERT_TRUE(app.wait_widget("sets-empty"));
    ASSERT_TRUE(show_tab(app, "Tracks"));

    const fs::path copied = dir_.path() / "gig.wav";
    tone(copied, 30);
    // Its list was stretched to ten minutes by hand.
    auto list = list_of({{"A", "B"}}, 600'000);
    ASSERT_TRUE(exports::write_sidecars(copied, list));
    fs::copy_file(copied, takes_ / "gig.wav");
    fs::copy_file(exports::with_ext(copied, "json"), takes_ / "gig.json");

    ASSERT_TRUE(show_tab(app, "Sets"));
    const auto details = app.wait_widget("set-details:0");
    ASSERT_TRUE(details) << "the copied take is not listed";
    EXPECT_TRUE(details->label.ends_with("  \u00b7  00:00:30")) << details->label;
}

}  // namespace
}  // namespace vantorell_ui::gui_testing
