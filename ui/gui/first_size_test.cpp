// The window at its first size (980 x 820) as a new user meets it: the take's controls, clock and
// meters in sight in every state of the Record tab, nothing moving under a pending click when the
// status line or the job row appears, the format names as they are, and the preference file
// written only when a setting changes.
#include <sys/inotify.h>
#include <unistd.h>

#include <fmt/format.h>

#include "capture/pulse_testing.h"
#include "online/server_testing.h"
#include "ui/testing/gui_testing.h"

namespace vantorell_ui::gui_testing {
namespace {

using vantorell_capture::virtual_devices::PulseServer;
using vantorell_testing::TempDir;

class FirstSize : public ::testing::Test {
protected:
    void SetUp() override {
        VANTORELL_REQUIRE_X(x_);
        VANTORELL_REQUIRE_PULSE(pulse_);
    }
    std::map<std::string, std::string> env() const { return {{"PULSE_SERVER", std::getenv("PULSE_SERVER")}}; }

    // Chooses the input whose name holds `part`.
    static void choose_input(Desktop& app, const std::string& part) {
        ASSERT_TRUE(click_when_still(app, "input-device"));
        std::string entry;
        ASSERT_TRUE(wait_until([&] {
            const auto doc = app.probe();
            if (!doc) return false;
            for (const auto& w : (*doc)["widgets"]) {
                const std::string id = w.value("id", "");
                if (id.starts_with("input-device:") && w.value("label", "").find(part) != std::string::npos) entry = id;
            }
            return !entry.empty();
        }));
        ASSERT_TRUE(click_when_still(app, entry));
        ASSERT_TRUE(wait_until([&] { return label_of(app, "input-device").find(part) != std::string::npos; }));
    }
    // On a settled frame for which `holds` is true: the take's controls, clock and meters lie
    // wholly inside the window.
    static void expect_controls_in_sight(const Desktop& app, const std::string& state,
                                         const std::function<bool(const nlohmann::json&)>& holds) {
        const auto doc = app.settled_probe(holds);
        ASSERT_TRUE(doc) << state << ": the state was not reached; status " << app.status().value_or("-");
        const auto [width, height] = app.size();
        ASSERT_EQ(width, 980);
        ASSERT_EQ(height, 820);
        for (const std::string id : {"record-stop", "cue", "Mark", "clock", "bpm", "meter-peak", "meter-rms"}) {
            auto w = Desktop::find_widget(*doc, id);
            if (!w && id == "cue") w = Desktop::find_widget(*doc, "Cue");
            if (!w && id == "cue") w = Desktop::find_widget(*doc, "Cueing");
            ASSERT_TRUE(w) << state << ": no " << id;
            EXPECT_GE(w->x, 0) << state << ": " << id;
            EXPECT_GE(w->y, 0) << state << ": " << id;
            EXPECT_LE(w->x + w->w, width) << state << ": " << id;
            EXPECT_LE(w->y + w->h, height) << state << ": " << id << " at y " << w->y << " + " << w->h;
        }
    }
    static bool has(const nlohmann::json& doc, const std::string& id) { return Desktop::find_widget(doc, id).has_value(); }

    TempDir dir_;
    Xvfb x_{dir_.path()};
    PulseServer pulse_;
};

TEST_F(FirstSize, TheTakesControlsClockAndMetersStayInSightInEveryStateOfTheRecordTab) {
    {
        // No input at all: the sound server is not there.
        Desktop app(x_, dir_.path() / "none");
        ASSERT_TRUE(app.ready()) << app.log();
        expect_controls_in_sight(app, "no input", [](const auto& doc) { return !has(doc, "input-pair"); });
    }
    auto tone = PulseServer::start_playing("six_bus", 6, "synth 300 sine 1000 vol 0.5 remix 0 0 1 1 0 0");
    Desktop app(x_, dir_.path(), {.env = env()});
    ASSERT_TRUE(app.ready()) << app.log();
    expect_controls_in_sight(app, "two channels", [](const auto& doc) { return has(doc, "input-pair"); });
    ASSERT_NO_FATAL_FAILURE(choose_input(app, "Six_Bus"));
    expect_controls_in_sight(app, "six channels", [](const auto& doc) {
        const auto pair = Desktop::find_widget(doc, "input-pair");
        return pair && pair->label == "1\u20132";
    });
    ASSERT_TRUE(click_until(app, "Cue", [&] { return app.widget("Cueing").has_value(); }));
    expect_controls_in_sight(app, "cue on", [](const auto& doc) { return has(doc, "cue-hint"); });
    ASSERT_TRUE(click_until(app, "record-stop", [&] { return label_of(app, "record-stop") == "Stop"; }))
        << app.status().value_or("");
    expect_controls_in_sight(app, "take with the headphone row", [](const auto& doc) { return has(doc, "cue-pair"); });
    ASSERT_TRUE(click_until(app, "Mark", [&] { return app.status().value_or("").starts_with("Marked at"); }));
    ASSERT_TRUE(wait_until([&] { return label_of(app, "clock") >= "00:00:03"; }));
    ASSERT_TRUE(click_when_still(app, "Mark"));
    expect_controls_in_sight(app, "take with marks and the status line", [](const auto& doc) {
        return doc.contains("status") && doc["status"].is_string() && has(doc, "cue-pair");
    });
    ASSERT_TRUE(click_when_still(app, "record-stop"));
    ASSERT_TRUE(wait_until([&] { return app.tab() == "Tracks"; })) << app.status().value_or("");
}

// The status line appears where it pushes nothing: every button stays where a click aimed at it
// before it came. (The job row, which comes and goes too fast to catch here, is checked without a
// window in view_test.cpp.)
TEST_F(FirstSize, TheStatusLineMovesNoButton) {
    auto tone = PulseServer::start_playing("stereo_bus", 2, "synth 300 sine 1000 vol 0.5");
    Desktop app(x_, dir_.path(), {.env = env()});
    ASSERT_TRUE(app.ready()) << app.log();
    ASSERT_TRUE(click_until(app, "record-stop", [&] { return label_of(app, "record-stop") == "Stop"; }))
        << app.status().value_or("");
    const std::vector<std::string> buttons = {"record-stop", "Cue", "Mark", "tab:Record", "tab:Tracks", "tab:Identify",
                                              "input-device", "save-to", "leveled-format", "level-and-match"};
    const auto places = [&](const nlohmann::json& doc) {
        std::map<std::string, std::pair<double, double>> at;
        for (const auto& id : buttons) {
            if (const auto w = Desktop::find_widget(doc, id)) at[id] = {w->x, w->y};
        }
        return at;
    };
    const auto before = app.settled_probe([&](const auto& doc) {
        return (doc["status"].is_null()) && !has(doc, "job-label") && label_of(app, "clock") >= "00:00:01";
    });
    ASSERT_TRUE(before);
    ASSERT_EQ(places(*before).size(), buttons.size());

    // The first Mark brings the status line.
    ASSERT_TRUE(click_when_still(app, "Mark"));
    const auto marked = app.settled_probe([](const auto& doc) { return doc["status"].is_string(); });
    ASSERT_TRUE(marked);
    EXPECT_EQ(places(*marked), places(*before)) << (*marked)["status"];

}

// Record, Stop, Cue, Mark and the clock keep their place in every state of the Record tab: idle,
// the release notice shown, a status line of two lines or of one, a take running with the cue on.
// A click aimed at one of them as the window changes lands on it.
TEST_F(FirstSize, TheRecordControlsKeepTheirPlaceInEveryStateOfTheRecordTab) {
    const std::string module = PulseServer::load_sink("desk_mic", "Desk_Microphone");
    ASSERT_FALSE(module.empty());
    using Places = std::map<std::string, std::pair<double, double>>;
    const auto places = [](const nlohmann::json& doc) {
        Places at;
        for (const std::string id : {"record-stop", "Mark", "clock"}) {
            if (const auto w = Desktop::find_widget(doc, id)) at[id] = {w->x, w->y};
        }
        auto cue = Desktop::find_widget(doc, "Cue");
        if (!cue) cue = Desktop::find_widget(doc, "Cueing");
        if (cue) at["cue"] = {cue->x, cue->y};
        return at;
    };
    const auto in_state = [&](const Desktop& app, const std::string& state,
                              const std::function<bool(const nlohmann::json&)>& holds) {
        const auto doc = app.settled_probe(holds);
        EXPECT_TRUE(doc) << state << ": the state was not reached; status " << app.status().value_or("-");
        return doc ? std::optional<Places>(places(*doc)) : std::nullopt;
    };
    // Idle, with no newer release known.
    std::optional<Places> idle;
    {
        Desktop first(x_, dir_.path() / "first", {.env = env()});
        ASSERT_TRUE(first.ready()) << first.log();
        idle = in_state(first, "idle", [](const auto& doc) { return !has(doc, "release") && has(doc, "input-pair"); });
        ASSERT_TRUE(idle);
        ASSERT_EQ(idle->size(), 4u);
    }

    // The same window size with a release server: the notice, then every other state.
    vantorell_online::testing::ReplyServer server(nlohmann::json::array(
        {{{"status", 200},
          {"body", nlohmann::json{{"version", "0.3.0"}, {"notes", "Faster meters."}, {"page", "https://vantorell.example/"}}
                       .dump()}}}));
    auto options = env();
    options["DUNRIF_UPDATE_URL"] = server.url() + "vantorell/manifest.json";
    Desktop app(x_, dir_.path(), {.env = options});
    ASSERT_TRUE(app.ready()) << app.log();
    const auto in = [&](const std::string& state, const std::function<bool(const nlohmann::json&)>& holds) {
        return in_state(app, state, holds);
    };
    const auto noticed = in("notice shown", [](const auto& doc) { return has(doc, "release") && has(doc, "input-pair"); });
    EXPECT_EQ(noticed, idle) << "notice shown";

    // The microphone's cue is refused with a status of two lines.
    ASSERT_NO_FATAL_FAILURE(choose_input(app, "Desk_Microphone"));
    ASSERT_TRUE(click_until(app, "Cue", [&] { return app.status().has_value(); }));
    std::optional<Widget> two_lines;
    const auto refused = in("two-line status", [&](const auto& doc) {
        return (two_lines = Desktop::find_widget(doc, "status")).has_value();
    });
    EXPECT_EQ(refused, idle) << "two-line status";

    // A take with the cue on, then its Mark's status of one line.
    ASSERT_NO_FATAL_FAILURE(choose_input(app, "Stereo_Bus"));
    ASSERT_TRUE(click_until(app, "Cue", [&] { return app.widget("Cueing").has_value(); }));
    ASSERT_TRUE(click_until(app, "record-stop", [&] { return label_of(app, "record-stop") == "Stop"; }))
        << app.status().value_or("");
    const auto taking = in("take with the cue on", [](const auto& doc) {
        return has(doc, "cue-pair") && doc["status"].is_null();
    });
    EXPECT_EQ(taking, idle) << "take with the cue on";
    ASSERT_TRUE(click_until(app, "Mark", [&] { return app.status().value_or("").starts_with("Marked at"); }));
    std::optional<Widget> one_line;
    const auto marked = in("one-line status", [&](const auto& doc) {
        one_line = Desktop::find_widget(doc, "status");
        return one_line && one_line->label.starts_with("Marked at");
    });
    EXPECT_EQ(marked, idle) << "one-line status";
    ASSERT_TRUE(two_lines && one_line);
    EXPECT_GT(two_lines->h, one_line->h) << "the refusal takes two lines: " << two_lines->label;
    ASSERT_TRUE(click_when_still(app, "record-stop"));
    ASSERT_TRUE(wait_until([&] { return app.tab() == "Tracks"; })) << app.status().value_or("");
    EXPECT_TRUE(PulseServer::unload_module(module));
}

// Keys typed into a field, then at once a click on a button and the pointer away: the field keeps
// every character and the button acts once, though the pointer left it before the window had
// taken the keys.
TEST_F(FirstSize, AClickRightAfterTypingKeepsEveryCharacterAndActsOnce) {
    Desktop app(x_, dir_.path(), {.env = env()});
    ASSERT_TRUE(app.ready()) << app.log();
    const auto cue = app.settled_widget("Cue");
    ASSERT_TRUE(cue);
    const std::string name = (app.home() / "Music" / "Vantorell" / "friday-night-at-the-harbour.flac").string();
    ASSERT_TRUE(click_when_still(app, "save-to"));
    ASSERT_TRUE(app.key("ctrl+a"));
    const auto [width, height] = app.size();
    ASSERT_TRUE(app.xdotool("type --delay 0 -- " + vantorell_testing::quote(name)).exit_code == 0);
    ASSERT_TRUE(app.xdotool(fmt::format("mousemove --window {0} {1} {2} click 1 mousemove --window {0} {3} {4}", app.window(),
                                        static_cast<int>(cue->x + cue->w / 2), static_cast<int>(cue->y + cue->h / 2),
                                        width / 2, height - 4))
                    .exit_code == 0);
    ASSERT_TRUE(wait_until([&] { return app.widget("Cueing").has_value(); })) << "the click on Cue was lost";
    // Once every key and the click are taken: the field holds the whole name, and Cue went on once.
    const auto settled = app.settled_probe([&](const auto& doc) {
        const auto field = Desktop::find_widget(doc, "save-to");
        return field && field->value == name;
    });
    ASSERT_TRUE(settled) << value_of(app, "save-to").value_or("-");
    EXPECT_TRUE(has(*settled, "Cueing"));
    EXPECT_FALSE(has(*settled, "Cue"));
    EXPECT_EQ(label_of(app, "raw-format"), "FLAC");
}

// Every format name reads as it is, on the screen too: "MP3", not a digit turned into a sign.
TEST_F(FirstSize, TheLeveledFormatListShowsMp3) {
    VANTORELL_REQUIRE_TESSERACT();
    Desktop app(x_, dir_.path(), {.env = env()});
    ASSERT_TRUE(app.ready()) << app.log();
    ASSERT_TRUE(click_when_still(app, "leveled-format"));
    ASSERT_TRUE(app.wait_widget("leveled-format:mp3"));
    EXPECT_EQ(label_of(app, "leveled-format:mp3"), "MP3");
    ASSERT_TRUE(click_when_still(app, "leveled-format:mp3"));
    ASSERT_TRUE(wait_until([&] { return label_of(app, "leveled-format") == "MP3"; })) << label_of(app, "leveled-format");
    const auto combo = app.settled_widget("leveled-format");
    ASSERT_TRUE(combo);
    Widget text = *combo;
    text.w -= text.h;  // the text, without the arrow
    std::string read;
    wait_until([&] {
        read = read_screen(app, text, -2, 7, dir_.path());
        return read.find("MP3") != std::string::npos;
    }, std::chrono::seconds(20));
    EXPECT_NE(read.find("MP3"), std::string::npos) << read;
    const fs::path file = app.home() / ".vantorell" / "ui.json";
    EXPECT_TRUE(wait_until([&] {
        return vantorell_testing::run({"jq", "-r", ".leveled_format", file.string()}).out == "mp3\n";
    }));
}

// Replacements of the preference file in its folder, counted as they happen.
class FileReplacements {
public:
    FileReplacements(const fs::path& folder, std::string name) : name_(std::move(name)) {
        fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd_ >= 0) ::inotify_add_watch(fd_, folder.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
    }
    ~FileReplacements() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool watching() const { return fd_ >= 0; }
    // The replacements of the file since the last call.
    int take() {
        int count = 0;
        alignas(inotify_event) char buffer[8192];
        for (;;) {
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n <= 0) return count;
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if (event->len > 0 && name_ == event->name) ++count;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }

private:
    std::string name_;
    int fd_ = -1;
};

// Typing into a field writes the preference file once per setting that changes, not once per
// frame: a name ending in .mp3 becomes .wav while it is typed and changes no setting; .flac
// changes the raw format once. A space typed at the end of the music folder changes nothing.
TEST_F(FirstSize, ThePreferenceFileIsWrittenOncePerRealChange) {
    Desktop app(x_, dir_.path(), {.env = env()});
    ASSERT_TRUE(app.ready()) << app.log();
    const fs::path file = app.home() / ".vantorell" / "ui.json";
    ASSERT_TRUE(wait_until([&] { return fs::exists(file); }));
    FileReplacements writes(file.parent_path(), "ui.json");
    ASSERT_TRUE(writes.watching());
    const fs::path folder = app.home() / "Music" / "Vantorell";

    // For a while after each edit the cursor stays in the field, as a user leaves it.
    const auto quiet_for = [&](std::chrono::milliseconds span) {
        const auto until = Clock::now() + span;
        wait_until([&] { return Clock::now() > until; });
    };
    ASSERT_TRUE(click_when_still(app, "save-to"));
    ASSERT_TRUE(app.key("ctrl+a"));
    ASSERT_TRUE(app.type((folder / "friday.mp3").string()));
    ASSERT_TRUE(wait_until([&] { return app.text("save_to") == (folder / "friday.wav").string(); }))
        << app.text("save_to");
    quiet_for(std::chrono::seconds(2));
    EXPECT_EQ(label_of(app, "raw-format"), "WAV");
    EXPECT_EQ(writes.take(), 0) << "no setting changed";

    ASSERT_TRUE(app.key("BackSpace BackSpace BackSpace"));
    ASSERT_TRUE(app.type("flac"));
    ASSERT_TRUE(wait_until([&] { return label_of(app, "raw-format") == "FLAC"; }));
    quiet_for(std::chrono::seconds(2));
    EXPECT_EQ(writes.take(), 1) << "the raw format changed once";
    EXPECT_EQ(vantorell_testing::run({"jq", "-r", ".raw_format", file.string()}).out, "flac\n");

    ASSERT_TRUE(click_until(app, "tab:Identify", [&] { return app.tab() == "Identify"; }));
    ASSERT_TRUE(click_when_still(app, "library-dir"));
    ASSERT_TRUE(app.type("/music"));
    ASSERT_TRUE(wait_until([&] { return app.widget("library-dir") && app.widget("library-dir")->value == "/music"; }));
    quiet_for(std::chrono::milliseconds(500));
    EXPECT_EQ(writes.take(), 6) << "one write per letter typed";
    ASSERT_TRUE(app.type(" "));
    quiet_for(std::chrono::seconds(2));
    EXPECT_EQ(writes.take(), 0) << "a space at the end is not kept, so nothing changed";
    EXPECT_EQ(vantorell_testing::run({"jq", "-r", ".library_dir", file.string()}).out, "/music\n");
}

// A preference file that cannot be understood is kept aside, said once, and a new one is written.
TEST_F(FirstSize, ADamagedPreferenceFileIsKeptAsideAndSaidOnce) {
    const fs::path home = dir_.path() / "home";
    const fs::path file = home / ".vantorell" / "ui.json";
    fs::create_directories(file.parent_path());
    const std::string damaged =
        "{\"device_id\": \"x\", \"pair\": 1, \"sample_rate\": 48000, \"output_dir\": \"/sets\", \"library_dir\": \"/m\", "
        "\"level_and_match\": false}!";
    vantorell_testing::write_file(file, damaged);
    Desktop app(x_, dir_.path(), {.env = env()});
    ASSERT_TRUE(app.ready()) << app.log();
    const fs::path kept = home / ".vantorell" / "ui.json.damaged";
    EXPECT_EQ(app.status().value_or(""),
              "The settings file could not be read, so Vantorell started with its default settings. The old file is "
              "kept as " + kept.string() + ".");
    EXPECT_EQ(vantorell_testing::read_file(kept), damaged);
    // The first frame chose the default input and wrote a new file beside it.
    EXPECT_TRUE(wait_until([&] {
        return vantorell_testing::run({"jq", "-e", ".device_id | startswith(\"pulse:\")", file.string()}).exit_code == 0;
    })) << vantorell_testing::read_file(file);
}

// A preference file over the read limit is not understood either: it is kept aside whole, and
// beside what an earlier run kept under the kept name (a file, or a folder of that name), never
// over it or in place of nothing.
TEST_F(FirstSize, AnOversizedPreferenceFileIsKeptAsideBesideAnEarlierKeptCopy) {
    const fs::path home = dir_.path() / "home";
    const fs::path file = home / ".vantorell" / "ui.json";
    const fs::path earlier = home / ".vantorell" / "ui.json.damaged";
    const fs::path kept = home / ".vantorell" / "ui.json.damaged-2";
    // Well-formed, with one unknown key that makes it larger than any preferences can be.
    const std::string big = "{\"device_id\": \"x\", \"pair\": 1, \"sample_rate\": 48000, \"output_dir\": \"/sets\", "
                            "\"library_dir\": \"/m\", \"level_and_match\": false, \"notes\": \"" +
                            std::string((std::size_t{1} << 20) + 10, 'n') + "\"}";
    struct Case {
        const char* name;
        bool folder;
    };
    for (const Case c : {Case{"an earlier kept file", false}, Case{"a folder of the kept name", true}}) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home / ".vantorell");
        fs::create_directories(file.parent_path());
        if (c.folder) {
            fs::create_directories(earlier / "inside");
        } else {
            vantorell_testing::write_file(earlier, "the settings of an earlier damage");
        }
        vantorell_testing::write_file(file, big);
        Desktop app(x_, dir_.path(), {.env = env()});
        ASSERT_TRUE(app.ready()) << app.log();
        EXPECT_EQ(app.status().value_or(""),
                  "The settings file could not be read, so Vantorell started with its default settings. The old file "
                  "is kept as " + kept.string() + ".");
        EXPECT_TRUE(vantorell_testing::read_file(kept) == big) << "the oversized file is kept whole";
        if (c.folder) {
            EXPECT_TRUE(fs::is_directory(earlier / "inside"));
        } else {
            EXPECT_EQ(vantorell_testing::read_file(earlier), "the settings of an earlier damage");
        }
        // The first frame chose the default input and wrote a new file beside both.
        EXPECT_TRUE(wait_until([&] {
            return vantorell_testing::run({"jq", "-e", ".device_id | startswith(\"pulse:\")", file.string()}).exit_code == 0;
        }));
        ASSERT_TRUE(app.close_by_window_manager());
        EXPECT_EQ(app.process().wait_for_exit(), 0);
    }
}

} // namespace
} // namespace vantorell_ui::gui_testing
