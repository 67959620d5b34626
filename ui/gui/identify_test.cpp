// The Identify tab as a user meets it: the naming and index buttons, the folder field, the lines.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "capture/pulse_testing.h"
#include "library/indexing_fixtures.h"
#include "online/server_testing.h"
#include "ui/testing/gui_testing.h"
#include "ui/jobs/jobs_testing.h"

namespace vantorell_ui::gui_testing {
namespace {

using vantorell_testing::TempDir;

class IdentifyTab : public ::testing::Test {
protected:
    void SetUp() override { VANTORELL_REQUIRE_X(x_); }

    // Opens the program on the Identify tab.
    std::unique_ptr<Desktop> open(std::map<std::string, std::string> env = {}) {
        env.try_emplace("VANTORELL_LIBRARY", library_.string());
        auto app = std::make_unique<Desktop>(x_, dir_.path(), DesktopOptions{.env = env});
        EXPECT_TRUE(app->ready()) << app->log();
        EXPECT_TRUE(show_tab(*app, "Identify"));
        EXPECT_TRUE(wait_until([&] { return app->widget("Name the tracks").has_value(); }));
        return app;
    }

    // Replaces the music folder field's text.
    static void set_folder(Desktop& app, const std::string& text) {
        ASSERT_TRUE(app.click("library-dir"));
        ASSERT_TRUE(app.key("ctrl+a"));
        ASSERT_TRUE(app.key("BackSpace"));
        if (!text.empty()) {
            ASSERT_TRUE(app.type(text));
        }
        ASSERT_TRUE(app.key("Return"));
    }

    TempDir dir_;
    fs::path library_ = dir_.path() / "library.vantorell";
    Xvfb x_{dir_.path()};
};

TEST_F(IdentifyTab, WithoutATakeNamingAsksForOne) {
    auto app = open();
    const auto name = app->widget("take-name");
    ASSERT_TRUE(name);
    EXPECT_EQ(name->label, "no take yet");
    const auto cost = app->widget("cost");
    ASSERT_TRUE(cost);
    EXPECT_EQ(cost->label, "One request per record. Twelve records is about $0.06 at $5 per 1,000.");
    ASSERT_TRUE(app->click("Name the tracks"));
    ASSERT_TRUE(wait_until([&] { return app->status() == "record a take first"; })) << app->status().value_or("");
    EXPECT_FALSE(app->widget("job-label"));
    const auto database = app->widget("database");
    ASSERT_TRUE(database);
    EXPECT_EQ(database->label, "Database  " + library_.string());
}

TEST_F(IdentifyTab, AFolderOfSpacesIsStoredEmpty) {
    auto app = open();
    set_folder(*app, "   ");
    ASSERT_TRUE(wait_until([&] {
        const auto field = app->widget("library-dir");
        return field && field->value == "";
    }));
    ASSERT_TRUE(app->click("Index"));
    ASSERT_TRUE(wait_until([&] { return app->status() == "choose the folder you play from"; }))
        << app->status().value_or("");
    EXPECT_FALSE(app->widget("job-label"));
}

// The totals line of an indexing run from the window, against `vantorell status` on the same
// library file; a file that is not audio is named in the status line.
TEST_F(IdentifyTab, IndexingShowsTheTotalsThatStatusCounts) {
    const fs::path music = dir_.path() / "music";
    for (int i = 1; i <= 3; ++i) vantorell_library::fixtures::make_music(music / fmt::format("track {}.flac", i), i, 30.0);
    vantorell_testing::write_file(music / "broken.mp3", "no audio in here");
    auto app = open();
    set_folder(*app, music.string());
    ASSERT_TRUE(wait_until([&] { return value_of(*app, "library-dir") == music.string(); }))
        << value_of(*app, "library-dir").value_or("(none)");

    ASSERT_TRUE(app->click("Index"));
    ASSERT_TRUE(wait_until([&] { return app->text("library").find("added") != std::string::npos; })) << app->log();
    EXPECT_FALSE(app->widget("job-label"));

    const auto status = vantorell_testing::run({VANTORELL_BINARY, "status", "--db", library_.string()});
    ASSERT_EQ(status.exit_code, 0) << status.err;
    unsigned tracks = 0, fingerprints = 0;
    ASSERT_EQ(std::sscanf(status.err.c_str() + library_.string().size(), "  %u tracks  %u fingerprints", &tracks, &fingerprints), 2)
        << status.err;
    EXPECT_EQ(tracks, 3u);
    EXPECT_EQ(app->text("library"),
              fmt::format("{} tracks  \u00b7  {} fingerprints  \u00b7  added 3  updated 0  unchanged 0", tracks, fingerprints));
    EXPECT_EQ(app->status(), "1 files could not be read. First: " + fs::canonical(music / "broken.mp3").string());

    // The buttons take input again once the job is over: a second run finds nothing new.
    ASSERT_TRUE(app->click("Index"));
    ASSERT_TRUE(wait_until([&] { return app->text("library").find("unchanged 3") != std::string::npos; })) << app->text("library");
    EXPECT_EQ(app->text("library"),
              fmt::format("{} tracks  \u00b7  {} fingerprints  \u00b7  added 0  updated 0  unchanged 3", tracks, fingerprints));
}

// The job bar while indexing: the run's name until the first file is done, then the count of
// files done with the last one's path. Two records of 4 and 12 minutes: the first file takes a
// while, and the second outlasts it by twice that.
TEST_F(IdentifyTab, IndexingShowsItsProgressInTheJobBar) {
    const fs::path music = dir_.path() / "music";
    const fs::path piece = dir_.path() / "piece.flac";
    vantorell_library::fixtures::make_music(piece, 7, 30.0);
    const auto looped = [&](const fs::path& out, int times) {
        vantorell_testing::must(fmt::format("ffmpeg -v error -y -stream_loop {} -i {} -c:a flac {}", times - 1,
                                            vantorell_testing::quote(piece.string()), vantorell_testing::quote(out.string())));
    };
    fs::create_directories(music);
    looped(music / "short.flac", 8);
    looped(music / "long.flac", 24);
    const std::string short_key = fs::canonical(music / "short.flac").string();
    const std::string long_key = fs::canonical(music / "long.flac").string();
    auto app = open();
    set_folder(*app, music.string());
    ASSERT_TRUE(wait_until([&] { return value_of(*app, "library-dir") == music.string(); }));

    ASSERT_TRUE(app->click("Index"));
    // Every description the window gives of the bar, in order, until the run is over.
    std::vector<std::pair<std::string, std::string>> bars;
    ASSERT_TRUE(wait_until([&] {
        const auto doc = app->probe();
        if (!doc) return false;
        const auto bar = Desktop::find_widget(*doc, "job-label");
        const auto progress = Desktop::find_widget(*doc, "job-progress");
        if (bar && progress) {
            std::pair<std::string, std::string> now{bar->label, progress->value.value_or("")};
            if (bars.empty() || bars.back() != now) bars.push_back(std::move(now));
        }
        return doc->value("library", std::string()).find("added") != std::string::npos;
    })) << app->log();
    std::string seen;
    for (const auto& [text, fraction] : bars) seen += text + " (" + fraction + ")\n";
    ASSERT_GE(bars.size(), 2u) << seen;
    EXPECT_EQ(bars[0], (std::pair<std::string, std::string>{"Indexing the library", "0.000"})) << seen;
    const bool named_short = bars[1].first == "indexing 1/2  " + short_key;
    EXPECT_TRUE(named_short || bars[1].first == "indexing 1/2  " + long_key) << seen;
    EXPECT_EQ(bars[1].second, "0.500") << seen;
    // The last message may come with the end of the run, in one frame.
    EXPECT_LE(bars.size(), 3u) << seen;
    if (bars.size() == 3) {
        EXPECT_EQ(bars[2], (std::pair<std::string, std::string>{"indexing 2/2  " + (named_short ? long_key : short_key), "1.000"}))
            << seen;
    }
    EXPECT_FALSE(app->widget("job-label"));
    EXPECT_TRUE(app->text("library").ends_with("added 2  updated 0  unchanged 0")) << app->text("library");
}

// A stand-in for zenity on PATH: it writes its arguments (one a line) to "zenity.args", waits until
// the test puts the answer in "zenity.answer" (renamed into place), takes it away for the next
// call, and prints it; an empty answer is a cancelled dialog.
void install_zenity_stand_in(const fs::path& bin, const fs::path& folder) {
    fs::create_directories(bin);
    const fs::path script = bin / "zenity";
    vantorell_testing::write_file(
        script, fmt::format("#!/bin/sh\n"
                            "printf '%s\\n' \"$@\" > {0}/zenity.args.part && mv {0}/zenity.args.part {0}/zenity.args\n"
                            "while ! mv {0}/zenity.answer {0}/zenity.taken 2>/dev/null; do sleep 0.05; done\n"
                            "[ -s {0}/zenity.taken ] || exit 1\n"
                            "cat {0}/zenity.taken\n",
                            vantorell_testing::quote(folder.string())));
    fs::permissions(script, fs::perms::owner_all);
}

// Answers the stand-in's dialog: a path, or cancelled when empty.
void answer_dialog(const fs::path& folder, const std::string& answer) {
    vantorell_testing::write_file(folder / "answer.part", answer.empty() ? std::string() : answer + "\n");
    fs::rename(folder / "answer.part", folder / "zenity.answer");
}

// The window is inert while its dialog is open (Index is off) and takes up again once the dialog
// has answered `answer`.
void answer_while_inert(const Desktop& app, const fs::path& folder, const std::string& answer) {
    ASSERT_TRUE(wait_until([&] {
        const auto index = app.widget("Index");
        return index && !index->enabled;
    }));
    answer_dialog(folder, answer);
    ASSERT_TRUE(wait_until([&] {
        const auto index = app.widget("Index");
        return index && index->enabled;
    })) << app.log();
}

TEST_F(IdentifyTab, ChoosingARecordingNamesItAndLeavesTheStatus) {
    const fs::path bin = dir_.path() / "bin";
    install_zenity_stand_in(bin, dir_.path());
    auto app = open({{"PATH", bin.string() + ":" + std::getenv("PATH")}});
    // A status the dialog must leave alone.
    ASSERT_TRUE(app->click("Name the tracks"));
    ASSERT_TRUE(wait_until([&] { return app->status() == "record a take first"; }));

    ASSERT_TRUE(app->click("Choose recording\u2026"));
    const fs::path args = dir_.path() / "zenity.args";
    ASSERT_TRUE(wait_until([&] { return fs::exists(args); })) << app->log();
    const std::string expected = fmt::format(
        "--file-selection\n--modal\n--attach={}\n"
        "--file-filter=Audio | *.wav *.wave *.aiff *.aif *.mp3 *.flac *.m4a\n"
        "--file-filter=WAV | *.wav *.wave\n--file-filter=AIFF | *.aiff *.aif\n--file-filter=MP3 | *.mp3\n",
        app->window());
    EXPECT_EQ(vantorell_testing::read_file(args), expected);
    // The window takes no input while the dialog is open.
    ASSERT_TRUE(wait_until([&] {
        const auto index = app->widget("Index");
        return index && !index->enabled;
    }));

    answer_dialog(dir_.path(), (dir_.path() / "sets" / "friday night.flac").string());
    // Without any input the window shows the answer and takes input again.
    ASSERT_TRUE(wait_until([&] {
        const auto name = app->widget("take-name");
        const auto index = app->widget("Index");
        return name && name->label == "friday night.flac" && index && index->enabled;
    })) << app->log();
    EXPECT_EQ(app->status(), "record a take first");
}

// "Browse…" asks for a folder (and nothing else); the chosen folder fills the music-folder field and
// goes to the preference file. A cancelled dialog changes nothing.
TEST_F(IdentifyTab, BrowsingChoosesTheMusicFolder) {
    const fs::path bin = dir_.path() / "bin";
    install_zenity_stand_in(bin, dir_.path());
    auto app = open({{"PATH", bin.string() + ":" + std::getenv("PATH")}});
    const fs::path args = dir_.path() / "zenity.args";
    const fs::path prefs = app->home() / ".vantorell" / "ui.json";
    const auto stored_folder = [&]() -> std::optional<std::string> {
        const auto doc = nlohmann::json::parse(vantorell_testing::read_file(prefs), nullptr, false);
        if (doc.is_discarded() || !doc.is_object() || !doc.contains("library_dir")) return std::nullopt;
        return doc["library_dir"].get<std::string>();
    };
    // One dialog: asked for, the window inert while it is open, then answered.
    const auto browse = [&](const std::string& answer) {
        std::error_code ignored;
        fs::remove(args, ignored);
        ASSERT_TRUE(app->click("Browse\u2026"));
        ASSERT_TRUE(wait_until([&] { return fs::exists(args); })) << app->log();
        EXPECT_EQ(vantorell_testing::read_file(args),
                  fmt::format("--file-selection\n--modal\n--attach={}\n--directory\n", app->window()));
        ASSERT_NO_FATAL_FAILURE(answer_while_inert(*app, dir_.path(), answer));
    };

    const fs::path chosen = dir_.path() / "my music";
    fs::create_directories(chosen);
    ASSERT_NO_FATAL_FAILURE(browse(chosen.string()));
    EXPECT_EQ(value_of(*app, "library-dir"), chosen.string());
    ASSERT_TRUE(wait_until([&] { return stored_folder() == chosen.string(); })) << vantorell_testing::read_file(prefs);

    ASSERT_NO_FATAL_FAILURE(browse(""));
    EXPECT_EQ(value_of(*app, "library-dir"), chosen.string());
    EXPECT_EQ(stored_folder(), chosen.string());
    EXPECT_FALSE(app->status());
}

// Without zenity on the machine "Browse…" says so in the status line, and the window goes on
// taking input.
TEST_F(IdentifyTab, BrowsingWithoutTheDialogProgramSaysItIsMissing) {
    const fs::path empty = dir_.path() / "no-programs";
    fs::create_directories(empty);
    auto app = open({{"PATH", empty.string()}});
    ASSERT_TRUE(app->click("Browse\u2026"));
    ASSERT_TRUE(wait_until([&] { return app->status().has_value(); })) << app->log();
    EXPECT_EQ(app->status(), "The file dialog needs zenity, which is not installed.");
    const auto index = app->widget("Index");
    ASSERT_TRUE(index);
    EXPECT_TRUE(index->enabled);
}

// One row of the Tracks tab as the probe describes it.
struct Row {
    std::string start, end, artist, title, release, marker;
    bool operator==(const Row&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Row& r) {
    return out << "[" << r.marker << " " << r.start << "-" << r.end << " '" << r.artist << "' '" << r.title << "' '"
               << r.release << "']";
}
// Every row of one frame's description.
std::vector<Row> rows_of(const Desktop& app) {
    std::vector<Row> rows;
    const auto doc = app.probe();
    if (!doc) return rows;
    const auto field = [&](std::size_t i, const char* name) {
        const auto w = Desktop::find_widget(*doc, fmt::format("row{}:{}", i, name));
        return w ? w->value.value_or(w->label) : std::string("(none)");
    };
    for (std::size_t i = 0; Desktop::find_widget(*doc, fmt::format("row{}:title", i)); ++i) {
        const auto marker = Desktop::find_widget(*doc, fmt::format("row{}:marker", i));
        rows.push_back({field(i, "start"), field(i, "end"), field(i, "artist"), field(i, "title"), field(i, "release"),
                        marker ? marker->label : "(none)"});
    }
    return rows;
}

// Naming a chosen recording: without a token only the hand-overs are found, as unnamed rows, and
// the service hears nothing; with one, the local stand-in for the service gets one 12-second clip
// per record and the rows on the Tracks tab carry its names at the same times. Choosing another
// recording afterwards, or cancelling the dialog, leaves the rows and the status as they were.
TEST_F(IdentifyTab, NamingAsksTheServiceOnceARecordWithAToken) {
    using vantorell_ui::jobs::testing::answer;
    const fs::path set = dir_.path() / "sets" / "friday.wav";
    fs::create_directories(set.parent_path());
    vantorell_ui::jobs::testing::make_three_records(set);
    vantorell_online::testing::ReplyServer server(
        nlohmann::json::array({answer("Alpha", "One"), answer("Beta", "Two"), answer("Gamma", "Three")}));
    const fs::path bin = dir_.path() / "bin";
    install_zenity_stand_in(bin, dir_.path());
    answer_dialog(dir_.path(), set.string());
    auto app = open({{"PATH", bin.string() + ":" + std::getenv("PATH")}, {"VANTORELL_AUDD_URL", server.url()}});
    ASSERT_TRUE(app->click("Choose recording\u2026"));
    ASSERT_TRUE(wait_until([&] { return label_of(*app, "take-name") == "friday.wav"; })) << app->log();

    // Names the take; the rows, and the status line as the job's end left it (the Tracks tab may
    // then show the player's own failure: this machine has no sound server).
    const auto name_and_read_rows = [&](std::vector<Row>& rows, std::optional<std::string>& status) {
        ASSERT_TRUE(show_tab(*app, "Identify"));
        ASSERT_TRUE(app->click("Name the tracks"));
        ASSERT_TRUE(wait_until([&] { return app->widget("job-label").has_value(); }));
        ASSERT_TRUE(wait_until([&] {
            const auto doc = app->probe();
            if (!doc || Desktop::find_widget(*doc, "job-label")) return false;
            status = (*doc)["status"].is_string() ? std::optional((*doc)["status"].get<std::string>()) : std::nullopt;
            return true;
        })) << app->log();
        ASSERT_TRUE(show_tab(*app, "Tracks"));
        // The tab draws the rows in sight: the wheel brings the third one up.
        ASSERT_TRUE(scroll_to(*app, "row2:title")) << app->status().value_or("");
        rows = rows_of(*app);
    };

    // No token: three rows at the hand-overs (one a minute), with no names, marked unsure.
    std::vector<Row> unnamed;
    std::optional<std::string> status;
    ASSERT_NO_FATAL_FAILURE(name_and_read_rows(unnamed, status));
    EXPECT_EQ(server.requests(), 0);
    EXPECT_EQ(status, "paste an AudD token to name these. The times are the handovers, and no clips were sent.");
    ASSERT_EQ(unnamed.size(), 3u) << ::testing::PrintToString(unnamed);
    for (const Row& row : unnamed) {
        EXPECT_EQ(row.artist, "") << row;
        EXPECT_EQ(row.title, "Unknown") << row;
        EXPECT_EQ(row.release, "") << row;
        EXPECT_EQ(row.marker, "rose") << row;
    }
    EXPECT_EQ(unnamed[0].start, "00:00:00");
    EXPECT_EQ(unnamed[2].end, "00:03:00");
    for (std::size_t i = 0; i + 1 < unnamed.size(); ++i) {
        EXPECT_EQ(unnamed[i].end, unnamed[i + 1].start) << i;
        EXPECT_NEAR(seconds_of(unnamed[i + 1].start), 60.0 * static_cast<double>(i + 1), 5.0) << unnamed[i + 1];
    }

    ASSERT_TRUE(show_tab(*app, "Identify"));
    ASSERT_TRUE(app->click("audd-token"));
    ASSERT_TRUE(app->type("tok-2024"));
    std::vector<Row> named;
    ASSERT_NO_FATAL_FAILURE(name_and_read_rows(named, status));
    EXPECT_FALSE(status) << *status;
    ASSERT_EQ(named.size(), 3u) << ::testing::PrintToString(named);
    const char* names[][2] = {{"Alpha", "One"}, {"Beta", "Two"}, {"Gamma", "Three"}};
    for (std::size_t i = 0; i < named.size(); ++i) {
        EXPECT_EQ(named[i].artist, names[i][0]);
        EXPECT_EQ(named[i].title, names[i][1]);
        EXPECT_EQ(named[i].start, unnamed[i].start);
        EXPECT_EQ(named[i].end, unnamed[i].end);
    }
    ASSERT_EQ(server.requests(), 3);
    for (int n = 1; n <= 3; ++n) {
        const auto fields = server.request(n)["form"]["fields"];
        ASSERT_EQ(fields.size(), 2u);
        EXPECT_EQ(fields[0]["value"], "tok-2024");
        const auto seconds = vantorell_testing::run({"soxi", "-D", server.file(n).string()});
        ASSERT_EQ(seconds.exit_code, 0) << seconds.err;
        EXPECT_NEAR(std::stod(seconds.out), 12.0, 0.05) << "clip " << n;
    }

    // Another recording chosen, then a dialog cancelled: only the take's name changes, once.
    const fs::path args = dir_.path() / "zenity.args";
    const auto choose = [&](const std::string& answer) {
        ASSERT_TRUE(show_tab(*app, "Identify"));
        status = app->status();
        std::error_code ignored;
        fs::remove(args, ignored);
        ASSERT_TRUE(app->click("Choose recording\u2026"));
        ASSERT_TRUE(wait_until([&] { return fs::exists(args); })) << app->log();
        ASSERT_NO_FATAL_FAILURE(answer_while_inert(*app, dir_.path(), answer));
    };
    ASSERT_NO_FATAL_FAILURE(choose((dir_.path() / "sets" / "saturday.wav").string()));
    EXPECT_EQ(label_of(*app, "take-name"), "saturday.wav");
    EXPECT_EQ(app->status(), status);
    ASSERT_TRUE(show_tab(*app, "Tracks"));
    EXPECT_TRUE(scroll_to(*app, "row2:title"));
    EXPECT_EQ(rows_of(*app), named);

    ASSERT_NO_FATAL_FAILURE(choose(""));
    EXPECT_EQ(label_of(*app, "take-name"), "saturday.wav");
    EXPECT_EQ(app->status(), status);
    ASSERT_TRUE(show_tab(*app, "Tracks"));
    EXPECT_TRUE(scroll_to(*app, "row2:title"));
    EXPECT_EQ(rows_of(*app), named);
}

// The token goes to the keyring as it is typed, never to the preference file, and shows as masks
// in the probe and on the screen; emptying the field removes the keyring's item.
TEST_F(IdentifyTab, TheTokenLivesInTheKeyringOnly) {
    VANTORELL_REQUIRE_TESSERACT();
    const std::string token = "ZEBRAQUOKKA";  // letters the screen reader reads well
    const fs::path home = dir_.path() / "home";
    SessionBus bus(dir_.path(), home, SessionBus::Keyring::Unlocked);
    ASSERT_TRUE(bus.running()) << bus.failure();
    auto app = open({{"DBUS_SESSION_BUS_ADDRESS", bus.address()}});

    // The reader's control: the empty field's hint and the same letters in the folder field, a
    // field of the same font that shows its text, are read as they are.
    std::string read;
    auto field = app->settled_widget("audd-token");
    ASSERT_TRUE(field);
    EXPECT_TRUE(wait_until([&] {
        read = read_screen(*app, *app->settled_widget("audd-token"), -3, 7, dir_.path());
        return read.find("dashboard.audd.io") != std::string::npos;
    })) << "read: " << read;
    set_folder(*app, token);
    ASSERT_TRUE(wait_until([&] { return value_of(*app, "library-dir") == token; }));
    EXPECT_TRUE(wait_until([&] {
        read = read_screen(*app, *app->settled_widget("library-dir"), -3, 7, dir_.path());
        return read.find(token) != std::string::npos;
    })) << "read: " << read;
    int letter_height = 0;  // the tallest letter of the token as shown
    for (const Mark& mark : marks_in(*app, *app->settled_widget("library-dir"), 3)) letter_height = std::max(letter_height, mark.height());
    set_folder(*app, "");
    ASSERT_TRUE(wait_until([&] { return value_of(*app, "library-dir") == ""; }));

    ASSERT_TRUE(app->click("audd-token"));
    ASSERT_TRUE(app->type(token));
    ASSERT_TRUE(wait_until([&] { return bus.lookup("audd_token") == token; }))
        << bus.lookup("audd_token").value_or("(none)") << "\n" << app->log();
    EXPECT_EQ(value_of(*app, "audd-token"), "\u2022\u2022\u2022\u2022\u2022\u2022");
    const fs::path prefs = home / ".vantorell" / "ui.json";
    ASSERT_TRUE(wait_until([&] { return fs::exists(prefs); }));
    EXPECT_EQ(vantorell_testing::read_file(prefs).find(token), std::string::npos) << vantorell_testing::read_file(prefs);

    // On the screen, with the field left (no caret): one mark per character, all alike and smaller
    // than the letters, and nothing the reader takes for the token or the hint.
    ASSERT_TRUE(app->click("cost"));
    ASSERT_TRUE(wait_until([&] {
        const auto w = app->widget("audd-token");
        return w && !w->selected;
    }));
    field = app->settled_widget("audd-token");
    ASSERT_TRUE(field);
    std::vector<Mark> marks;
    EXPECT_TRUE(wait_until([&] { return (marks = marks_in(*app, *field, 3)).size() == token.size(); }))
        << marks.size() << " marks";
    for (const Mark& mark : marks) {
        EXPECT_NEAR(mark.width(), marks.front().width(), 1) << mark.left;
        EXPECT_NEAR(mark.height(), marks.front().height(), 1) << mark.left;
        EXPECT_LT(mark.height(), letter_height) << mark.left;
    }
    // The reader takes the masks for letters (K, E, H): no four of the token's in a row.
    read = read_screen(*app, *field, -3, 7, dir_.path());
    std::string upper;
    for (const char c : read) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (std::size_t i = 0; i + 4 <= token.size(); ++i) {
        EXPECT_EQ(upper.find(token.substr(i, 4)), std::string::npos) << "read: " << read;
    }
    EXPECT_EQ(read.find("dashboard"), std::string::npos) << "read: " << read;

    ASSERT_TRUE(app->click("audd-token"));
    ASSERT_TRUE(app->key("ctrl+a BackSpace"));
    ASSERT_TRUE(wait_until([&] { return value_of(*app, "audd-token") == "" && !bus.lookup("audd_token"); }))
        << value_of(*app, "audd-token").value_or("(none)") << " / " << bus.lookup("audd_token").value_or("(none)") << "\n"
        << app->log();
    const std::string saved = vantorell_testing::read_file(prefs);
    EXPECT_EQ(saved.find("audd_token"), std::string::npos) << saved;
    EXPECT_EQ(saved.find(token), std::string::npos) << saved;
}

// While a take records, nothing on the tab can start a job or a dialog: the job buttons and the
// folder field are disabled, and the two dialog buttons do nothing (the stand-in dialog hears
// only the click made after the take).
TEST_F(IdentifyTab, WhileATakeRecordsNothingStartsAJob) {
    vantorell_capture::virtual_devices::PulseServer pulse;
    VANTORELL_REQUIRE_PULSE(pulse);
    auto tone = vantorell_capture::virtual_devices::PulseServer::start_playing("stereo_bus", 2, "synth 120 sine 1000 vol 0.5");
    const fs::path bin = dir_.path() / "bin";
    fs::create_directories(bin);
    // Each call appends its arguments (one a line, then a blank line) to a log and answers with a
    // folder.
    const fs::path chosen = dir_.path() / "crates";
    vantorell_testing::write_file(bin / "zenity", fmt::format("#!/bin/sh\nprintf '%s\\n' \"$@\" '' >> {}\nprintf '%s\\n' {}\n",
                                                               vantorell_testing::quote((dir_.path() / "zenity.log").string()),
                                                               vantorell_testing::quote(chosen.string())));
    fs::permissions(bin / "zenity", fs::perms::owner_all);
    auto app = open({{"PATH", bin.string() + ":" + std::getenv("PATH")}, {"PULSE_SERVER", std::getenv("PULSE_SERVER")}});

    ASSERT_TRUE(show_tab(*app, "Record"));
    ASSERT_TRUE(wait_until([&] {
        const auto meter = app->widget("meter-left");
        return meter && meter->value && std::stod(*meter->value) > -12.0;
    }));
    ASSERT_TRUE(app->click("record-stop"));
    ASSERT_TRUE(wait_until([&] { return label_of(*app, "record-stop") == "Stop"; })) << app->status().value_or("");

    ASSERT_TRUE(show_tab(*app, "Identify"));
    ASSERT_TRUE(wait_until([&] { return app->widget("Name the tracks").has_value(); }));
    for (const char* id : {"Name the tracks", "Index", "library-dir"}) {
        const auto w = app->widget(id);
        ASSERT_TRUE(w) << id;
        EXPECT_FALSE(w->enabled) << id;
    }
    // The two dialog buttons do nothing now, and look it.
    for (const char* id : {"Browse\u2026", "Choose recording\u2026"}) {
        const auto w = app->widget(id);
        ASSERT_TRUE(w) << id;
        EXPECT_FALSE(w->enabled) << id;
        ASSERT_TRUE(app->click(id));
    }
    EXPECT_FALSE(app->widget("job-label"));

    // Stop the take; the next click on Browse… is the first the dialog hears.
    ASSERT_TRUE(show_tab(*app, "Record"));
    ASSERT_TRUE(app->click("record-stop"));
    ASSERT_TRUE(wait_until([&] {
        if (app->tab() != "Record" && app->tab() != "Tracks") return false;
        return label_of(*app, "record-stop") == "Record" || app->tab() == "Tracks";
    }));
    ASSERT_TRUE(show_tab(*app, "Identify")) << app->tab();
    ASSERT_TRUE(wait_until([&] {
        const auto index = app->widget("Index");
        return index && index->enabled;
    })) << app->tab();
    ASSERT_TRUE(app->click("Browse\u2026"));
    const fs::path log = dir_.path() / "zenity.log";
    ASSERT_TRUE(wait_until([&] { return !vantorell_testing::read_file(log).empty(); }));
    ASSERT_TRUE(wait_until([&] {
        const auto index = app->widget("Index");
        return index && index->enabled;
    }));
    EXPECT_EQ(vantorell_testing::read_file(log), fmt::format("--file-selection\n--modal\n--attach={}\n--directory\n\n", app->window()));
    ASSERT_TRUE(wait_until([&] { return value_of(*app, "library-dir") == chosen.string(); })) << value_of(*app, "library-dir").value_or("");
}

}  // namespace
}  // namespace vantorell_ui::gui_testing
