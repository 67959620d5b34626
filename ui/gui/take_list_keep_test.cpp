// Nothing the DJ typed and nothing a job found is lost, and an edit changes only its own row: a
// name typed during a take without Marks beside the records the library matches; a title typed
// while "Name the tracks" runs; a start time that re-sorts the rows; the program's own temporary
// files and takes whose header does not state their length. After each, the rows on show, the
// take's set.json and what Open brings back agree row for row.
#include <algorithm>

#include <fmt/format.h>

#include "base/text.h"
#include "capture/pulse_testing.h"
#include "library/export.h"
#include "library/indexing_fixtures.h"
#include "online/server_testing.h"
#include "ui/jobs/jobs_testing.h"
#include "ui/lists/lists_testing.h"
#include "ui/testing/gui_testing.h"

namespace vantorell_ui::gui_testing {
namespace {

using vantorell_capture::virtual_devices::PulseServer;
using vantorell_fingerprint::Segment;
using vantorell_fingerprint::Tracklist;
using vantorell_testing::quote;
using vantorell_testing::TempDir;
namespace exports = vantorell_library::exports;

// A row as the window or a file gives it: start, end, artist, title.
using Row = std::tuple<std::string, std::string, std::string, std::string>;

Segment segment(std::uint64_t start_ms, std::uint64_t end_ms, std::string artist, std::string title) {
    Segment s;
    s.start_ms = start_ms;
    s.end_ms = end_ms;
    s.artist = std::move(artist);
    s.title = std::move(title);
    s.confidence = 1.0f;
    s.votes = 1;
    return s;
}

Tracklist list_of(std::vector<Segment> segments, std::uint64_t mix_duration_ms) {
    Tracklist list;
    list.segments = std::move(segments);
    for (std::size_t i = 0; i < list.segments.size(); ++i) list.segments[i].index = static_cast<std::uint32_t>(i + 1);
    list.mix_duration_ms = mix_duration_ms;
    return list;
}

class TakeListKeeps : public ::testing::Test {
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
            rows.emplace_back(*start, value("end").value_or(""), value("artist").value_or(""), value("title").value_or(""));
        }
        return rows;
    }
    static std::vector<Row> rows_of(const Tracklist& list) {
        std::vector<Row> rows;
        for (const auto& s : list.segments) {
            rows.emplace_back(vantorell_base::format_clock(s.start_ms), vantorell_base::format_clock(s.end_ms), s.artist, s.title);
        }
        return rows;
    }
    // The rows of the take's own set.json; none without one.
    static std::optional<std::vector<Row>> file_rows(const fs::path& take) {
        const auto list = exports::read_sidecar(take);
        if (!list) return std::nullopt;
        return rows_of(*list);
    }
    // The window, set.json and Open agree row for row; the rows are returned.
    static std::vector<Row> agreed_rows(Desktop& app, const fs::path& take) {
        // Rows are drawn only where they are in sight: the wheel brings the file's last row there.
        const auto last_in_sight = [&] {
            const auto in_file = file_rows(take);
            return in_file && !in_file->empty() && scroll_to(app, fmt::format("row{}:start", in_file->size() - 1));
        };
        std::vector<Row> rows;
        EXPECT_TRUE(wait_until([&] {
            rows = last_in_sight() ? shown_rows(app) : std::vector<Row>{};
            return !rows.empty() && file_rows(take) == rows;
        })) << ::testing::PrintToString(rows) << " on show, in set.json "
            << ::testing::PrintToString(file_rows(take).value_or(std::vector<Row>{}));
        EXPECT_TRUE(open_take(app, take.stem().string()));
        std::vector<Row> opened;
        EXPECT_TRUE(wait_until([&] { return last_in_sight() && (opened = shown_rows(app)) == rows; }))
            << ::testing::PrintToString(opened) << " after Open";
        return rows;
    }
    // Types `text` over a row field's text and leaves it with Tab. The card is turned with the
    // pointer over the table, in line with the field (the waveform takes the wheel for itself),
    // then the field is clicked once.
    static bool type_over(Desktop& app, const std::string& id, const std::string& text) {
        // A row out of sight is not drawn: the wheel first brings it to where it is drawn.
        const bool shown = scroll_to(app, id) && wait_until([&] {
            const auto w = app.widget(id);
            const auto [width, height] = app.size();
            if (!w || height <= 0) return false;
            // Clear of the card's edge, which clips the last pixels of the page.
            if (w->y >= 60 && w->y + w->h <= height - 40) return true;
            const int x = static_cast<int>(w->x + w->w / 2);
            const int y = std::clamp(static_cast<int>(w->y), 60, height - 40);
            app.xdotool(fmt::format("mousemove --window {} {} {} click {}", app.window(), x, y, w->y < 60 ? 4 : 5));
            wait_until([&] {
                const auto now = app.widget(id);
                return !now || now->y != w->y;
            }, std::chrono::seconds(2));
            return false;
        });
        return shown && click_when_still(app, id) && wait_until([&] { return app.widget(id) && app.widget(id)->selected; }) &&
               app.key("ctrl+a BackSpace") && app.type(text) && wait_until([&] { return value_of(app, id) == text; }) &&
               app.key("Tab");
    }
    void tone(const fs::path& file, double seconds) const {
        vantorell_testing::must(fmt::format("sox -n -r 22050 -c 2 -b 16 {} synth {} sine 440", quote(file.string()), seconds));
    }
    // Records of `seconds` each (tagged with `names` where given), indexed by the console tool
    // into library_, and mixed one after the other into mix_.
    void make_library(const std::vector<double>& seconds, const std::vector<std::string>& tags = {}) const {
        std::string parts;
        for (std::size_t i = 0; i < seconds.size(); ++i) {
            const fs::path record = music_ / fmt::format("record {}.flac", i + 1);
            vantorell_library::fixtures::make_music(record, static_cast<int>(i + 1), seconds[i], i < tags.size() ? tags[i] : "");
            parts += " " + quote(record.string());
        }
        const auto indexed = vantorell_testing::shell(fmt::format("VANTORELL_LIBRARY={} {} index {}", quote(library_.string()),
                                                                  quote(VANTORELL_BINARY), quote(music_.string())));
        ASSERT_EQ(indexed.exit_code, 0) << indexed.err;
        vantorell_testing::must(fmt::format("sox{} -r 48000 -c 2 -b 16 {}", parts, quote(mix_.string())));
    }
    // The mix plays into the mixer (the null sink) from now on; the take starts.
    static void play_and_record(Desktop& app, vantorell_testing::Helper& player, const fs::path& mix) {
        ASSERT_TRUE(app.wait_widget("record-stop"));
        ASSERT_TRUE(player.start({{"/bin/sh", "-c",
                                   fmt::format("sox -q {} -t raw -e float -b 32 -r 48000 -c 2 - | pacat --raw --format=float32le "
                                               "--rate=48000 --channels=2 --latency-msec=200 --device=stereo_bus",
                                               quote(mix.string()))},
                                  {},
                                  -1,
                                  {}}));
        ASSERT_TRUE(wait_until([&] { return PulseServer::plays_into("stereo_bus"); }));
        ASSERT_TRUE(click_when_still(app, "record-stop"));
        ASSERT_TRUE(wait_until([&] { return label_of(app, "record-stop") == "Stop"; })) << app.status().value_or("");
    }
    // Stops the take once its clock reads `seconds`, and waits for the levelling and matching
    // that follow (a take of more than a minute takes its time on a busy machine). The job has
    // ended when a settled frame shows no job row (a frame that could not be read shows none
    // either).
    void stop_at_and_wait_for_the_job(Desktop& app, int seconds) const {
        ASSERT_TRUE(show_tab(app, "Record"));
        ASSERT_TRUE(wait_until([&] { return seconds_of(label_of(app, "clock")) >= seconds; }, std::chrono::minutes(3)));
        ASSERT_TRUE(click_when_still(app, "record-stop"));
        ASSERT_TRUE(wait_until([&] {
            return fs::exists(takes_ / "set.leveled.wav") &&
                   app.settled_probe([](const nlohmann::json& doc) { return !Desktop::find_widget(doc, "job-label"); },
                                     std::chrono::seconds(5));
        }, std::chrono::minutes(5)))
            << app.log();
    }
    // What the console tool finds in `take`.
    std::optional<Tracklist> console_list(const fs::path& take) const {
        const auto found = vantorell_testing::shell(fmt::format("VANTORELL_LIBRARY={} {} tracklist {} -o {}", quote(library_.string()),
                                                                quote(VANTORELL_BINARY), quote(take.string()),
                                                                quote((dir_.path() / "console.wav").string())));
        EXPECT_EQ(found.exit_code, 0) << found.err;
        return exports::read_sidecar(dir_.path() / "console.wav");
    }
    // The desktop with the null sink as its mixer and library_ as its library.
    DesktopOptions recording_options() const {
        return DesktopOptions{.env = {{"PULSE_SERVER", std::getenv("PULSE_SERVER")}, {"VANTORELL_LIBRARY", library_.string()}}};
    }
    // "Write the tracklist by hand", "Add track", and the names typed into the row it adds.
    static void add_a_typed_row(Desktop& app, const std::string& artist, const std::string& title) {
        ASSERT_TRUE(show_tab(app, "Tracks"));
        ASSERT_TRUE(click_when_still(app, "Write the tracklist by hand"));
        ASSERT_TRUE(wait_until([&] { return app.widget("tracks-hint") && !app.widget("Write the tracklist by hand"); }));
        ASSERT_TRUE(click_when_still(app, "Add track"));
        ASSERT_TRUE(wait_until([&] { return app.widget("row0:artist").has_value(); }));
        ASSERT_TRUE(type_over(app, "row0:artist", artist));
        ASSERT_TRUE(type_over(app, "row0:title", title));
    }
    // A take of three records, a minute each, whose list is "Hand - One", "Matched - Two" and
    // "Hand - Three"; the service's answers for it: "Alpha - One" once `wait_for` exists, nothing,
    // "Gamma - Three".
    nlohmann::json three_records_to_name(const fs::path& take, const fs::path& wait_for) const {
        using vantorell_ui::jobs::testing::answer;
        vantorell_ui::jobs::testing::make_three_records(take);
        for (int i = 0; i < 3; ++i) fs::remove(take.parent_path() / fmt::format("part{}.wav", i));
        EXPECT_TRUE(exports::write_sidecars(take, list_of({segment(0, 60000, "Hand", "One"), segment(60000, 120000, "Matched", "Two"),
                                                           segment(120000, 180000, "Hand", "Three")},
                                                          180000)));
        auto first = answer("Alpha", "One");
        first["wait_for"] = wait_for.string();
        const nlohmann::json nothing = {{"status", 200}, {"body", R"({"status":"success","result":null})"}};
        return nlohmann::json::array({first, nothing, answer("Gamma", "Three")});
    }
    // "Name the tracks" on the Identify tab, asked about a list of `named` rows and pressed again.
    static bool name_the_tracks(Desktop& app, int named) {
        const std::string asked = fmt::format(
            "This take's tracklist has {} named rows. Press Name the tracks again to replace its times, and its names "
            "wherever AudD names a record; a record AudD cannot name keeps the name it has.",
            named);
        return show_tab(app, "Identify") && click_until(app, "Name the tracks", [&] { return app.status() == asked; }) &&
               click_until(app, "Name the tracks", [&] { return app.status() != asked; });
    }
    static std::string row_text(const Segment& s) {
        return fmt::format("{}-{} {} - {}", vantorell_base::format_clock(s.start_ms), vantorell_base::format_clock(s.end_ms),
                           s.artist, s.title);
    }
    void write_prefs(const nlohmann::json& more = nlohmann::json::object()) const {
        nlohmann::json prefs{{"device_id", ""}, {"pair", 1}, {"sample_rate", 48000}, {"output_dir", takes_.string()},
                             {"library_dir", ""}, {"level_and_match", true}};
        prefs.update(more);
        fs::create_directories(home_ / ".vantorell");
        vantorell_testing::write_file(home_ / ".vantorell" / "ui.json", prefs.dump());
    }

    TempDir dir_;
    fs::path home_ = dir_.path() / "home";
    fs::path takes_ = home_ / "Music" / "Vantorell";
    fs::path music_ = dir_.path() / "music";
    fs::path library_ = dir_.path() / "library.vantorell";
    fs::path mix_ = dir_.path() / "mix.wav";
    Xvfb x_{dir_.path()};
};

// Record three records played into the mixer, type a name into one row written by hand, Stop:
// the typed row keeps its name and times, and every record the console tool finds outside it is
// on the list, in the window and in set.json.
TEST_F(TakeListKeeps, ATypedRowKeepsItsNameAndEveryRecordFoundBesideIt) {
    PulseServer pulse;
    VANTORELL_REQUIRE_PULSE(pulse);
    // A library of three records, indexed by the console tool, and a mix of the three.
    make_library({25.0, 25.0, 25.0});
    write_prefs();
    Desktop app(x_, dir_.path(), recording_options());
    ASSERT_TRUE(app.ready()) << app.log();
    vantorell_testing::Helper player;
    play_and_record(app, player, mix_);
    // One row written by hand during the take: 00:00:00 to 00:00:30, named.
    add_a_typed_row(app, "Typed Artist", "Typed Title");
    stop_at_and_wait_for_the_job(app, 78);
    const fs::path take = takes_ / "set.wav";
    const auto console = console_list(take);
    ASSERT_TRUE(console);
    // A record found beside the typed row is what the list must keep: a busy machine may leave the
    // others too little clean sound to be found.
    const auto middle = [](const Segment& s) { return s.start_ms + (s.end_ms - s.start_ms) / 2; };
    ASSERT_TRUE(std::ranges::any_of(console->segments, [&](const Segment& s) { return middle(s) >= 30000; }))
        << ::testing::PrintToString(rows_of(*console));

    ASSERT_TRUE(show_tab(app, "Tracks"));
    const auto rows = agreed_rows(app, take);
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.front(), (Row{"00:00:00", "00:00:30", "Typed Artist", "Typed Title"}));
    for (const Segment& s : console->segments) {
        if (middle(s) < 30000) continue;
        const bool listed = std::any_of(rows.begin(), rows.end(), [&](const Row& r) {
            return std::get<2>(r) == s.artist && std::get<3>(r) == s.title &&
                   std::get<1>(r) == vantorell_base::format_clock(s.end_ms);
        });
        EXPECT_TRUE(listed) << s.artist << " - " << s.title << " ending " << vantorell_base::format_clock(s.end_ms)
                            << " is not on the list " << ::testing::PrintToString(rows);
    }
}

// "Name the tracks" pressed twice on a named list: a title typed while the service is asked stays,
// and the record the service names nothing keeps the name it had.
TEST_F(TakeListKeeps, TypingWhileNamingRunsIsKept) {
    const fs::path take = takes_ / "set.wav";
    // The first answer waits until the test has typed.
    const fs::path typed = dir_.path() / "typed";
    vantorell_online::testing::ReplyServer server(three_records_to_name(take, typed));
    write_prefs({{"audd_token", "tok-2024"}});
    Desktop app(x_, dir_.path(), DesktopOptions{.env = {{"VANTORELL_AUDD_URL", server.url()}}});
    ASSERT_TRUE(app.ready()) << app.log();
    ASSERT_TRUE(open_take(app, "set"));

    ASSERT_TRUE(name_the_tracks(app, 3)) << app.status().value_or("");
    ASSERT_TRUE(wait_until([&] { return server.requests() >= 1; })) << app.log();

    // While the service is asked, a title typed into the third row reaches set.json.
    ASSERT_TRUE(show_tab(app, "Tracks"));
    ASSERT_TRUE(type_over(app, "row2:title", "Typed Meanwhile"));
    ASSERT_TRUE(wait_until([&] {
        const auto rows = file_rows(take);
        return rows && rows->size() == 3 && std::get<3>((*rows)[2]) == "Typed Meanwhile";
    }));
    ASSERT_TRUE(app.widget("job-label")) << "the naming ended before the title was typed";
    vantorell_testing::write_file(typed, "");
    ASSERT_TRUE(wait_until([&] { return !app.widget("job-label"); })) << app.log();
    EXPECT_EQ(server.requests(), 3);

    const auto rows = agreed_rows(app, take);
    ASSERT_EQ(rows.size(), 3u) << ::testing::PrintToString(rows);
    EXPECT_EQ(std::get<0>(rows[0]), "00:00:00");
    EXPECT_EQ(std::get<2>(rows[0]), "Alpha");
    EXPECT_EQ(std::get<3>(rows[0]), "One");
    // The record the service named nothing keeps the name it had, at the hand-over's time.
    EXPECT_EQ(std::get<2>(rows[1]), "Matched");
    EXPECT_EQ(std::get<3>(rows[1]), "Two");
    EXPECT_NEAR(seconds_of(std::get<0>(rows[1])), 60, 5) << ::testing::PrintToString(rows[1]);
    // The row typed in meanwhile is as it was typed.
    EXPECT_EQ(rows[2], (Row{"00:02:00", "00:03:00", "Hand", "Typed Meanwhile"}));
}

// A start time typed into the third row moves it before the second: the rows re-sort, and leaving
// the field the cursor went on to changes no other row.
TEST_F(TakeListKeeps, EditingAStartTimeChangesOnlyItsOwnRow) {
    const fs::path take = takes_ / "set.wav";
    tone(take, 129);
    ASSERT_TRUE(exports::write_sidecars(take, list_of({segment(0, 59071, "A", "One"), segment(59071, 119814, "B", "Two"),
                                                       segment(119814, 128750, "C", "Three")},
                                                      128750)));
    Desktop app(x_, dir_.path());
    ASSERT_TRUE(app.ready()) << app.log();
    ASSERT_TRUE(open_take(app, "set"));
    ASSERT_TRUE(scroll_to(app, "row2:start"));

    ASSERT_TRUE(type_over(app, "row2:start", "00:00:30"));
    // The list is sorted and saved; then the field the cursor went on to is left as well.
    ASSERT_TRUE(wait_until([&] {
        const auto list = exports::read_sidecar(take);
        return list && list->segments.size() == 3 && list->segments[1].start_ms == 30000;
    }));
    ASSERT_TRUE(app.settled_probe([](const nlohmann::json&) { return true; }));
    ASSERT_TRUE(app.key("Tab"));
    ASSERT_TRUE(app.settled_probe([](const nlohmann::json&) { return true; }));

    const auto rows = agreed_rows(app, take);
    EXPECT_EQ(rows, (std::vector<Row>{{"00:00:00", "00:00:59", "A", "One"},
                                      {"00:00:30", "00:02:08", "C", "Three"},
                                      {"00:00:59", "00:01:59", "B", "Two"}}));
    const auto list = exports::read_sidecar(take);
    ASSERT_TRUE(list);
    EXPECT_EQ(lists::testing::times(*list),
              (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 59071}, {30000, 128750}, {59071, 119814}}));
}

// The Sets tab lists takes, not the program's unfinished files; a take whose header does not state
// its length shows the length of its audio, and its list, once written, is what Open brings back.
TEST_F(TakeListKeeps, TheProgramsOwnFilesAreNoTakesAndLengthsComeFromTheAudio) {
    tone(takes_ / "set-12.wav", 3);
    // What a levelling cut short by the window's closing leaves beside the take.
    tone(takes_ / ".set-12.leveled.wav.0123456789abcdef.tmp.wav", 52);
    tone(takes_ / "set-12.leveling.wav", 52);
    // A WAV whose size fields read 0xFFFFFFFF, as a recorder that never finished its header
    // leaves it, and a FLAC written through a pipe, whose header counts no samples.
    const fs::path open_wav = takes_ / "open.wav", piped = takes_ / "piped.flac";
    tone(open_wav, 30);
    vantorell_testing::must(fmt::format(
        "python3 -c 'import sys; f = open(sys.argv[1], \"r+b\"); d = f.read(); f.seek(4); f.write(b\"\\xff\" * 4); "
        "f.seek(d.index(b\"data\") + 4); f.write(b\"\\xff\" * 4)' {}",
        quote(open_wav.string())));
    vantorell_testing::must(fmt::format(
        "ffmpeg -v error -f lavfi -i sine=frequency=330:sample_rate=44100:duration=20 -ac 2 -f flac pipe:1 > {}",
        quote(piped.string())));
    ASSERT_EQ(vantorell_testing::run({"metaflac", "--show-total-samples", piped.string()}).out, "0\n");

    Desktop app(x_, dir_.path());
    ASSERT_TRUE(app.ready()) << app.log();
    ASSERT_TRUE(show_tab(app, "Sets"));
    ASSERT_TRUE(app.wait_widget("set-name:0"));
    std::map<std::string, std::string> listed;
    ASSERT_TRUE(app.settled_probe([&](const nlohmann::json& doc) {
        listed.clear();
        for (int i = 0; const auto name = Desktop::find_widget(doc, fmt::format("set-name:{}", i)); ++i) {
            const auto details = Desktop::find_widget(doc, fmt::format("set-details:{}", i));
            listed[name->value.value_or("")] = details ? details->label.substr(details->label.rfind(' ') + 1) : "";
        }
        // Lengths the headers do not state are counted off the window thread, and shown once known.
        return std::ranges::all_of(listed, [](const auto& row) { return row.second.find(':') != std::string::npos; });
    }));
    EXPECT_EQ(listed, (std::map<std::string, std::string>{{"set-12", "00:00:03"}, {"open", "00:00:30"}, {"piped", "00:00:20"}}));

    // A list written for the open-ended take runs to the end of its audio, and comes back on Open.
    ASSERT_TRUE(open_take(app, "open"));
    ASSERT_TRUE(click_when_still(app, "Write the tracklist by hand"));
    ASSERT_TRUE(wait_until([&] { return !app.widget("Write the tracklist by hand"); }));
    ASSERT_TRUE(click_when_still(app, "Add track"));
    ASSERT_TRUE(wait_until([&] { return exports::read_sidecar(open_wav).has_value(); }));
    const auto rows = agreed_rows(app, open_wav);
    EXPECT_EQ(rows, (std::vector<Row>{{"00:00:00", "00:00:30", "", ""}}));
}

// During a take without Marks, "Add track" makes a 30 s row and the record now playing is typed
// into it; that record plays for well over a minute. The follow-up job finds it where the typed
// row stands: the row is that record's row, to the record's end, and the record is not listed a
// second time beside it.
TEST_F(TakeListKeeps, ARecordTypedWhileItPlaysIsListedOnce) {
    PulseServer pulse;
    VANTORELL_REQUIRE_PULSE(pulse);
    make_library({75.0, 25.0},
                 {"-metadata artist='Arlo Venn' -metadata title='Night Ferry'", "-metadata artist=Sola -metadata title=Dub"});
    write_prefs();
    Desktop app(x_, dir_.path(), recording_options());
    ASSERT_TRUE(app.ready()) << app.log();
    vantorell_testing::Helper player;
    play_and_record(app, player, mix_);
    add_a_typed_row(app, "Arlo Venn", "Night Ferry");
    stop_at_and_wait_for_the_job(app, 103);
    const fs::path take = takes_ / "set.wav";
    const auto console = console_list(take);
    ASSERT_TRUE(console);
    // Where the record was last heard: a busy machine may have the console tool find it in pieces.
    std::uint64_t ferry_end = 0;
    for (const Segment& s : console->segments) {
        if (s.title == "Night Ferry") ferry_end = std::max(ferry_end, s.end_ms);
    }
    ASSERT_GT(ferry_end, 60000u) << ::testing::PrintToString(rows_of(*console));

    ASSERT_TRUE(show_tab(app, "Tracks"));
    const auto rows = agreed_rows(app, take);
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(std::ranges::count_if(rows, [](const Row& r) { return std::get<3>(r) == "Night Ferry"; }), 1)
        << ::testing::PrintToString(rows);
    EXPECT_EQ(rows.front(), (Row{"00:00:00", vantorell_base::format_clock(ferry_end), "Arlo Venn", "Night Ferry"}));
    // The record found after it is listed, to the end the console tool finds (from where the
    // typed row ends, when the two found overlap).
    for (const Segment& s : console->segments) {
        if (s.title == "Night Ferry") continue;
        EXPECT_TRUE(std::ranges::any_of(rows, [&](const Row& r) {
            return std::get<2>(r) == s.artist && std::get<3>(r) == s.title && std::get<1>(r) == vantorell_base::format_clock(s.end_ms);
        })) << row_text(s) << " is not on the list " << ::testing::PrintToString(rows);
    }
}

// "Name the tracks", confirmed, on a list of a row typed by hand and a matched row, with the
// service naming nothing: the confirmation promised that a record AudD cannot name keeps the
// name it has, and both rows keep their names and their own times.
TEST_F(TakeListKeeps, ANamingThatNamesNothingKeepsEveryRowAsItWas) {
    const fs::path take = takes_ / "set.wav";
    // Two records to the hand-over finder: chords that share no pitch class, 80 s and 43 s.
    std::string parts;
    for (const auto& [seconds, chord] : {std::pair{80, "sine 261.63 sine 329.63 sine 392"},
                                         std::pair{43, "sine 369.99 sine 466.16 sine 554.37"}}) {
        const fs::path part = dir_.path() / fmt::format("part{}.wav", seconds);
        vantorell_testing::must(fmt::format("sox -n -r 22050 -c 2 -b 16 {} synth {} {} channels 2 gain -n -6",
                                            quote(part.string()), seconds, chord));
        parts += " " + quote(part.string());
    }
    vantorell_testing::must(fmt::format("sox{} {}", parts, quote(take.string())));
    const Tracklist typed = list_of({segment(45000, 75000, "Typed", "By Hand"), segment(76000, 122739, "Matched", "Record")}, 123000);
    ASSERT_TRUE(exports::write_sidecars(take, typed));
    vantorell_online::testing::ReplyServer server(
        nlohmann::json::array({{{"status", 200}, {"body", R"({"status":"success","result":null})"}}}));
    write_prefs({{"audd_token", "tok-2024"}});
    Desktop app(x_, dir_.path(), DesktopOptions{.env = {{"VANTORELL_AUDD_URL", server.url()}}});
    ASSERT_TRUE(app.ready()) << app.log();
    ASSERT_TRUE(open_take(app, "set"));

    ASSERT_TRUE(name_the_tracks(app, 2));
    ASSERT_TRUE(wait_until([&] { return server.requests() >= 1; })) << app.log();
    ASSERT_TRUE(wait_until([&] {
        return app.settled_probe([](const nlohmann::json& doc) { return !Desktop::find_widget(doc, "job-label"); },
                                 std::chrono::seconds(5))
            .has_value();
    })) << app.log();
    ASSERT_TRUE(show_tab(app, "Tracks"));
    EXPECT_EQ(agreed_rows(app, take), rows_of(typed));
}

// A row removed while "Name the tracks" runs stays removed when the naming ends.
TEST_F(TakeListKeeps, ARowRemovedWhileNamingRunsStaysRemoved) {
    const fs::path take = takes_ / "set.wav";
    // The first answer waits until the row is removed.
    const fs::path removed = dir_.path() / "removed";
    vantorell_online::testing::ReplyServer server(three_records_to_name(take, removed));
    write_prefs({{"audd_token", "tok-2024"}});
    Desktop app(x_, dir_.path(), DesktopOptions{.env = {{"VANTORELL_AUDD_URL", server.url()}}});
    ASSERT_TRUE(app.ready()) << app.log();
    ASSERT_TRUE(open_take(app, "set"));
    ASSERT_TRUE(name_the_tracks(app, 3));
    ASSERT_TRUE(wait_until([&] { return server.requests() >= 1; })) << app.log();

    ASSERT_TRUE(show_tab(app, "Tracks"));
    ASSERT_TRUE(click_when_still(app, "row1:remove"));
    ASSERT_TRUE(wait_until([&] {
        const auto rows = file_rows(take);
        return rows && rows->size() == 2;
    }));
    ASSERT_TRUE(app.widget("job-label")) << "the naming ended before the row was removed";
    vantorell_testing::write_file(removed, "");
    ASSERT_TRUE(wait_until([&] { return !app.widget("job-label"); })) << app.log();
    EXPECT_EQ(server.requests(), 3);

    const auto rows = agreed_rows(app, take);
    ASSERT_EQ(rows.size(), 2u) << ::testing::PrintToString(rows);
    EXPECT_EQ(std::get<3>(rows[0]), "One");
    EXPECT_EQ(std::get<2>(rows[0]), "Alpha");
    EXPECT_EQ(std::get<2>(rows[1]), "Gamma");
    EXPECT_EQ(std::get<3>(rows[1]), "Three");
}

// A history import over a list with a name typed by hand asks first and says what goes; the same
// export chosen again replaces the list.
TEST_F(TakeListKeeps, AHistoryImportAsksBeforeReplacingNamedRows) {
    const fs::path take = takes_ / "set.wav";
    tone(take, 10);
    ASSERT_TRUE(exports::write_sidecars(take, list_of({segment(0, 3000, "A", "One"), segment(3000, 6000, "B", "Two"),
                                                       segment(6000, 10000, "C", "Three")},
                                                      10000)));
    const fs::path xml = dir_.path() / "history.xml";
    vantorell_testing::write_file(xml, TWO_PLAYS_REKORDBOX_XML);
    // A stand-in file dialog that chooses the export every time.
    const fs::path bin = dir_.path() / "bin";
    fs::create_directories(bin);
    vantorell_testing::write_file(bin / "zenity", fmt::format("#!/bin/sh\nprintf '%s\\n' {}\n", quote(xml.string())));
    fs::permissions(bin / "zenity", fs::perms::owner_all);
    const std::string path = bin.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    Desktop app(x_, dir_.path(), DesktopOptions{.env = {{"PATH", path}}});
    ASSERT_TRUE(app.ready()) << app.log();
    ASSERT_TRUE(open_take(app, "set"));
    ASSERT_TRUE(type_over(app, "row1:title", "Renamed By Hand"));
    ASSERT_TRUE(wait_until([&] {
        const auto rows = file_rows(take);
        return rows && rows->size() == 3 && std::get<3>((*rows)[1]) == "Renamed By Hand";
    }));
    const auto typed = file_rows(take);

    ASSERT_TRUE(click_when_still(app, "Import history"));
    ASSERT_TRUE(click_until(app, "Rekordbox XML\u2026", [&] { return app.status().value_or("").starts_with("This take's"); }))
        << app.status().value_or("");
    EXPECT_EQ(app.status(), "This take's tracklist has 3 named rows. Import history.xml again to put its 2 tracks in place "
                            "of all 3 rows; every name on the list now goes.");
    EXPECT_EQ(file_rows(take), typed);
    ASSERT_TRUE(scroll_to(app, "row2:start"));
    EXPECT_EQ(shown_rows(app), typed);

    const std::string note = "Rekordbox times are each track's length, stacked from the start. Drag a boundary if the mix differs.";
    ASSERT_TRUE(click_until(app, "Rekordbox XML\u2026", [&] { return app.status() == note; })) << app.status().value_or("");
    const auto rows = agreed_rows(app, take);
    ASSERT_EQ(rows.size(), 2u) << ::testing::PrintToString(rows);
    EXPECT_EQ(std::get<3>(rows[0]), "Night Ferry");
    EXPECT_EQ(std::get<3>(rows[1]), "Dub");
}

// A start typed past the row's own end is refused with a sentence; the field shows the row's
// start again and the list on disk is as it was.
TEST_F(TakeListKeeps, AStartTypedPastTheRowsEndIsRefused) {
    const fs::path take = takes_ / "set.wav";
    tone(take, 129);
    const Tracklist list = list_of({segment(0, 45000, "A", "One"), segment(45000, 75000, "B", "Two"),
                                    segment(75000, 128750, "C", "Three")},
                                   128750);
    ASSERT_TRUE(exports::write_sidecars(take, list));
    Desktop app(x_, dir_.path());
    ASSERT_TRUE(app.ready()) << app.log();
    ASSERT_TRUE(open_take(app, "set"));
    ASSERT_TRUE(scroll_to(app, "row2:start"));

    ASSERT_TRUE(type_over(app, "row1:start", "00:01:25"));
    EXPECT_TRUE(wait_until([&] {
        return app.status() == "Row 2 ends at 00:01:15, so it cannot start at 00:01:25; its start stays 00:00:45.";
    })) << app.status().value_or("(none)");
    EXPECT_TRUE(wait_until([&] { return value_of(app, "row1:start") == "00:00:45"; })) << value_of(app, "row1:start").value_or("");
    EXPECT_EQ(agreed_rows(app, take), rows_of(list));
    const auto stored = exports::read_sidecar(take);
    ASSERT_TRUE(stored);
    EXPECT_EQ(lists::testing::times(*stored), lists::testing::times(list));
}

}  // namespace
}  // namespace vantorell_ui::gui_testing
