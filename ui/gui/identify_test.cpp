// The Identify tab as a user meets it: the naming and index buttons, the folder field, the lines.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "capture/pulse_testing.h"
#include "library/indexing_fixtures.h"
#include "online/server_testing.h"
#include "ui/gui_testing.h"
#include "ui/jobs_testing.h"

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
        EXPECT_TRUE(app->click("tab:Identify"));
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
    static std::optional<std::string> value(const Desktop& app, const std::string& id) {
        const auto w = app.widget(id);
        return w ? w->value : std::nullopt;
    }
    static std::string label(const Desktop& app, const std::string& id) {
        const auto w = app.widget(id);
        return w ? w->label : std::string();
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
    ASSERT_TRUE(wait_until([&] { return value(*app, "library-dir") == music.string(); }))
        << value(*app, "library-dir").value_or("(none)");

    ASSERT_TRUE(app->click("Index"));
    // The job bar names the run until the first file is done, then counts the files.
    std::string bar;
    ASSERT_TRUE(wait_until([&] { return !(bar = label(*app, "job-label")).empty() || app->text("library").find("added") != std::string::npos; }));
    EXPECT_TRUE(bar.empty() || bar == "Indexing the library" || bar.starts_with("indexing ")) << bar;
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

// A stand-in for zenity on PATH: it writes its arguments (one a line) to "zenity.args", waits until
// the test puts the answer in "zenity.answer" (renamed into place), then prints it and exits.
void install_zenity_stand_in(const fs::path& bin, const fs::path& folder) {
    fs::create_directories(bin);
    const fs::path script = bin / "zenity";
    vantorell_testing::write_file(
        script, fmt::format("#!/bin/sh\n"
                            "printf '%s\\n' \"$@\" > {0}/zenity.args.part && mv {0}/zenity.args.part {0}/zenity.args\n"
                            "while [ ! -e {0}/zenity.answer ]; do sleep 0.05; done\n"
                            "cat {0}/zenity.answer\n",
                            vantorell_testing::quote(folder.string())));
    fs::permissions(script, fs::perms::owner_all);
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

    const fs::path chosen = dir_.path() / "sets" / "friday night.flac";
    vantorell_testing::write_file(dir_.path() / "answer.part", chosen.string() + "\n");
    fs::rename(dir_.path() / "answer.part", dir_.path() / "zenity.answer");
    // Without any input the window shows the answer and takes input again.
    ASSERT_TRUE(wait_until([&] {
        const auto name = app->widget("take-name");
        const auto index = app->widget("Index");
        return name && name->label == "friday night.flac" && index && index->enabled;
    })) << app->log();
    EXPECT_EQ(app->status(), "record a take first");
}

// Naming a chosen recording: without a token only the hand-overs are found and the service hears
// nothing; with one, the local stand-in for the service gets one 12-second clip per record and
// the rows on the Tracks tab carry its names.
TEST_F(IdentifyTab, NamingAsksTheServiceOnceARecordWithAToken) {
    using vantorell_ui::jobs::testing::answer;
    const fs::path set = dir_.path() / "sets" / "friday.wav";
    fs::create_directories(set.parent_path());
    vantorell_ui::jobs::testing::make_three_records(set);
    vantorell_online::testing::ReplyServer server(
        nlohmann::json::array({answer("Alpha", "One"), answer("Beta", "Two"), answer("Gamma", "Three")}));
    const fs::path bin = dir_.path() / "bin";
    install_zenity_stand_in(bin, dir_.path());
    vantorell_testing::write_file(dir_.path() / "zenity.answer", set.string() + "\n");
    auto app = open({{"PATH", bin.string() + ":" + std::getenv("PATH")}, {"VANTORELL_AUDD_URL", server.url()}});
    ASSERT_TRUE(app->click("Choose recording\u2026"));
    ASSERT_TRUE(wait_until([&] { return label(*app, "take-name") == "friday.wav"; })) << app->log();

    const auto name_and_read_rows = [&](std::vector<std::string>& titles) {
        if (app->tab() != "Identify") {
            ASSERT_TRUE(app->click("tab:Identify"));
        }
        ASSERT_TRUE(app->click("Name the tracks"));
        ASSERT_TRUE(wait_until([&] { return app->widget("job-label").has_value(); }));
        ASSERT_TRUE(wait_until([&] { return !app->widget("job-label"); })) << app->log();
        ASSERT_TRUE(app->click("tab:Tracks"));
        ASSERT_TRUE(wait_until([&] { return app->widget("row2:title").has_value(); })) << app->status().value_or("");
        EXPECT_FALSE(app->widget("row3:title"));
        titles.clear();
        for (int i = 0; i < 3; ++i) titles.push_back(value(*app, fmt::format("row{}:title", i)).value_or("-"));
    };

    std::vector<std::string> titles;
    ASSERT_NO_FATAL_FAILURE(name_and_read_rows(titles));
    EXPECT_EQ(server.requests(), 0);
    for (const auto& title : titles) EXPECT_NE(title, "One");

    ASSERT_TRUE(app->click("tab:Identify"));
    ASSERT_TRUE(app->click("audd-token"));
    ASSERT_TRUE(app->type("tok-2024"));
    ASSERT_NO_FATAL_FAILURE(name_and_read_rows(titles));
    EXPECT_EQ(titles, (std::vector<std::string>{"One", "Two", "Three"}));
    EXPECT_EQ(value(*app, "row1:artist"), "Beta");
    ASSERT_EQ(server.requests(), 3);
    for (int n = 1; n <= 3; ++n) {
        const auto fields = server.request(n)["form"]["fields"];
        ASSERT_EQ(fields.size(), 2u);
        EXPECT_EQ(fields[0]["value"], "tok-2024");
        const auto seconds = vantorell_testing::run({"soxi", "-D", server.file(n).string()});
        ASSERT_EQ(seconds.exit_code, 0) << seconds.err;
        EXPECT_NEAR(std::stod(seconds.out), 12.0, 0.05) << "clip " << n;
    }
}

// The token goes to the keyring as it is typed, never to the preference file, and shows as bullets;
// emptying the field removes the keyring's item.
TEST_F(IdentifyTab, TheTokenLivesInTheKeyringOnly) {
    const fs::path home = dir_.path() / "home";
    SessionBus bus(dir_.path(), home, SessionBus::Keyring::Unlocked);
    ASSERT_TRUE(bus.running()) << bus.failure();
    auto app = open({{"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
    ASSERT_TRUE(app->click("audd-token"));
    ASSERT_TRUE(app->type("tok-4711"));
    ASSERT_TRUE(wait_until([&] { return bus.lookup("audd_token") == "tok-4711"; }))
        << bus.lookup("audd_token").value_or("(none)") << "\n" << app->log();
    const auto field = app->widget("audd-token");
    ASSERT_TRUE(field);
    EXPECT_EQ(field->value, "\u2022\u2022\u2022\u2022\u2022\u2022");
    const fs::path prefs = home / ".vantorell" / "ui.json";
    ASSERT_TRUE(wait_until([&] { return fs::exists(prefs); }));
    EXPECT_EQ(vantorell_testing::read_file(prefs).find("tok-"), std::string::npos) << vantorell_testing::read_file(prefs);

    ASSERT_TRUE(app->click("audd-token"));
    ASSERT_TRUE(app->key("ctrl+a BackSpace"));
    ASSERT_TRUE(wait_until([&] { return !bus.lookup("audd_token"); }))
        << bus.lookup("audd_token").value_or("(none)") << "\n" << app->log();
    EXPECT_EQ(value(*app, "audd-token"), "");
    const std::string saved = vantorell_testing::read_file(prefs);
    EXPECT_EQ(saved.find("audd_token"), std::string::npos) << saved;
    EXPECT_EQ(saved.find("tok-"), std::string::npos) << saved;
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
    // Each call appends its first argument to a log and answers as if cancelled.
    vantorell_testing::write_file(bin / "zenity", fmt::format("#!/bin/sh\nprintf '%s\\n' \"$1\" >> {}\nexit 1\n",
                                                               vantorell_testing::quote((dir_.path() / "zenity.log").string())));
    fs::permissions(bin / "zenity", fs::perms::owner_all);
    auto app = open({{"PATH", bin.string() + ":" + std::getenv("PATH")}, {"PULSE_SERVER", std::getenv("PULSE_SERVER")}});

    ASSERT_TRUE(app->click("tab:Record"));
    ASSERT_TRUE(wait_until([&] {
        const auto meter = app->widget("meter-left");
        return meter && meter->value && std::stod(*meter->value) > -12.0;
    }));
    ASSERT_TRUE(app->click("record-stop"));
    ASSERT_TRUE(wait_until([&] { return label(*app, "record-stop") == "Stop"; })) << app->status().value_or("");

    ASSERT_TRUE(app->click("tab:Identify"));
    ASSERT_TRUE(wait_until([&] { return app->widget("Name the tracks").has_value(); }));
    for (const char* id : {"Name the tracks", "Index", "library-dir"}) {
        const auto w = app->widget(id);
        ASSERT_TRUE(w) << id;
        EXPECT_FALSE(w->enabled) << id;
    }
    for (const char* id : {"Browse\u2026", "Choose recording\u2026"}) {
        const auto w = app->widget(id);
        ASSERT_TRUE(w) << id;
        EXPECT_TRUE(w->enabled) << id;
        ASSERT_TRUE(app->click(id));
    }
    EXPECT_FALSE(app->widget("job-label"));

    // Stop the take; the next click on Browse… is the first the dialog hears.
    ASSERT_TRUE(app->click("tab:Record"));
    ASSERT_TRUE(app->click("record-stop"));
    ASSERT_TRUE(wait_until([&] {
        if (app->tab() != "Record" && app->tab() != "Tracks") return false;
        return label(*app, "record-stop") == "Record" || app->tab() == "Tracks";
    }));
    ASSERT_TRUE(wait_until([&] {
        if (app->tab() != "Identify") app->click("tab:Identify");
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
    EXPECT_EQ(vantorell_testing::read_file(log), "--file-selection\n");
}

}  // namespace
}  // namespace vantorell_ui::gui_testing
