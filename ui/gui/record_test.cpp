// The Record tab as a DJ meets it, on a private PulseAudio server: finding the mixer's pair by its
// meter, recording, marking and stopping, and a take that survives every way the program ends.
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdio>

#include <fmt/format.h>

#include "capture/monitor_testing.h"
#include "capture/pulse_testing.h"
#include "ui/testing/gui_testing.h"
#include "ui/input_choices.h"

namespace vantorell_ui::gui_testing {
namespace {

using vantorell_capture::virtual_devices::PulseServer;
using vantorell_testing::TempDir;

class RecordWindow : public ::testing::Test {
protected:
    void SetUp() override {
        VANTORELL_REQUIRE_X(x_);
        VANTORELL_REQUIRE_PULSE(pulse_);
    }

    std::map<std::string, std::string> env() const { return {{"PULSE_SERVER", std::getenv("PULSE_SERVER")}}; }

    // The id of the first widget whose id starts with `prefix` and whose label contains `part`.
    static std::string find_id(const Desktop& app, const std::string& prefix, const std::string& part) {
        std::string found;
        wait_until([&] {
            const auto doc = app.probe();
            if (!doc) return false;
            for (const auto& w : (*doc)["widgets"]) {
                const std::string id = w.value("id", "");
                if (id.starts_with(prefix) && w.value("label", "").find(part) != std::string::npos) {
                    found = id;
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    // A widget's value as a number (a level in dB), or -999 without one.
    static double number_of(const Desktop& app, const std::string& id) {
        const auto w = app.widget(id);
        return w && w->value ? std::stod(*w->value) : -999.0;
    }
    // Chooses `entry` of the menu `menu`: one click opens the menu (unless it is open), one
    // click on the entry chooses it, and `chosen` then holds.
    static bool choose(Desktop& app, const std::string& menu, const std::string& entry, const std::function<bool()>& chosen) {
        if (chosen()) return true;
        if (!app.widget(entry) && !click_when_still(app, menu)) return false;
        return wait_until([&] { return app.widget(entry).has_value(); }) && click_until(app, entry, chosen);
    }
    // Chooses the input whose name holds `part` from the Input menu.
    static void choose_input(Desktop& app, const std::string& part) {
        ASSERT_TRUE(click_when_still(app, "input-device"));
        const std::string entry = find_id(app, "input-device:", part);
        ASSERT_FALSE(entry.empty()) << "no input named like " << part;
        ASSERT_TRUE(choose(app, "input-device", entry, [&] {
            const auto combo = app.widget("input-device");
            return combo && combo->label.find(part) != std::string::npos;
        }));
    }
    // Chooses the pair of channels 3 and 4 from the Channels menu.
    static bool choose_second_pair(Desktop& app) {
        return choose(app, "input-pair", "input-pair:2", [&] { return label_of(app, "input-pair") == "3\u20134"; });
    }
    // The loudest sample of one channel (1-based) of the Headphones sink, heard again and again
    // until it lies in [low, high] (what the cue plays takes a moment to arrive) or a minute has
    // passed: the last value heard.
    double heard_on_headphones(int channel, double low, double high) const {
        double max = -1.0;
        wait_until([&] {
            const fs::path raw = dir_.path() / "heard.raw";
            if (!vantorell_capture::virtual_devices::record_monitor("headphones.monitor", 2, 1.0, raw).empty()) return false;
            const auto stat = vantorell_capture::virtual_devices::channel_stat(raw, 2, channel, 0.1);
            if (!stat) return false;
            max = stat->max;
            return max >= low && max <= high;
        });
        return max;
    }
    // One stream value of ffprobe ("duration_ts", "sample_rate").
    static std::string probe_stream(const fs::path& file, const std::string& entry) {
        auto result = vantorell_testing::run({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                                              "stream=" + entry, "-of", "default=nw=1:nk=1", file.string()});
        while (!result.out.empty() && result.out.back() == '\n') result.out.pop_back();
        return result.exit_code == 0 ? result.out : "ffprobe failed: " + result.err;
    }

    TempDir dir_;
    Xvfb x_{dir_.path()};
    PulseServer pulse_;
};

TEST_F(RecordWindow, TheMixersPairIsFoundByItsMeterThenRecordedMarkedAndStopped) {
    auto tone = PulseServer::start_playing("six_bus", 6, "synth 120 sine 1000 vol 0.5 remix 0 0 1 1 0 0");
    Desktop app(x_, dir_.path(), {.env = env()});
    ASSERT_TRUE(app.ready()) << app.log();

    // The system's default input is marked in the list.
    ASSERT_TRUE(click_when_still(app, "input-device"));
    EXPECT_FALSE(find_id(app, "input-device:", "Stereo_Bus  2 ch \u00b7 default").empty());
    ASSERT_TRUE(app.key("Escape"));
    ASSERT_NO_FATAL_FAILURE(choose_input(app, "Six_Bus"));

    // Three pairs; only 3–4 shows a level.
    ASSERT_TRUE(click_until(app, "input-pair", [&] { return app.widget("input-pair:2").has_value(); }));
    ASSERT_TRUE(wait_until([&] { return number_of(app, "input-pair:2") > -12.0; })) << "no level beside 3–4";
    EXPECT_EQ(label_of(app, "input-pair:1"), "1\u20132");
    EXPECT_EQ(label_of(app, "input-pair:2"), "3\u20134");
    EXPECT_EQ(label_of(app, "input-pair:3"), "5\u20136");
    EXPECT_LT(number_of(app, "input-pair:1"), -90.0);
    EXPECT_LT(number_of(app, "input-pair:3"), -90.0);
    ASSERT_TRUE(choose_second_pair(app));

    const auto save_to = app.widget("save-to");
    ASSERT_TRUE(save_to && save_to->value);
    const fs::path file = *save_to->value;
    EXPECT_EQ(file, app.home() / "Music" / "Vantorell" / "set.wav");

    ASSERT_TRUE(click_until(app, "record-stop", [&] { return label_of(app, "record-stop") == "Stop"; })) << app.status().value_or("");
    // The clock is read when it has reached a time, never at an exact reading: a busy machine may
    // draw a frame only every few seconds.
    ASSERT_TRUE(wait_until([&] { return seconds_of(label_of(app, "clock")) >= 2; }));
    const int clock_before_mark = seconds_of(label_of(app, "clock"));
    ASSERT_TRUE(click_when_still(app, "Mark"));
    ASSERT_TRUE(wait_until([&] { return app.status().value_or("").starts_with("Marked at "); }));
    const int marked_at = seconds_of(app.status()->substr(std::string_view("Marked at ").size()));
    EXPECT_GE(marked_at, clock_before_mark) << *app.status();
    EXPECT_LE(marked_at, seconds_of(label_of(app, "clock"))) << *app.status();

    // The now-playing file counts the seconds.
    const fs::path now_playing = app.home() / "Music" / "Vantorell" / "now-playing.txt";
    const auto now_playing_seconds = [&] {
        const std::string line = vantorell_testing::read_file(now_playing);
        const std::string_view prefix = "Recording  ";
        if (!line.starts_with(prefix) || !line.ends_with('\n')) return -1;
        return seconds_of(line.substr(prefix.size(), line.size() - prefix.size() - 1));
    };
    EXPECT_TRUE(wait_until([&] { return now_playing_seconds() >= 4; })) << vantorell_testing::read_file(now_playing);
    ASSERT_TRUE(click_when_still(app, "record-stop"));
    // A take with a mark opens on the Tracks tab.
    ASSERT_TRUE(wait_until([&] { return app.tab() == "Tracks"; }));
    ASSERT_TRUE(show_tab(app, "Record"));
    ASSERT_TRUE(wait_until([&] { return label_of(app, "record-stop") == "Record"; }))
        << app.tab() << " / " << label_of(app, "record-stop");

    // The take: 24-bit stereo of pair 2, the tone in both channels, as long as the summary says.
    EXPECT_EQ(vantorell_testing::run({"soxi", "-b", file.string()}).out, "24\n");
    EXPECT_EQ(vantorell_testing::run({"soxi", "-c", file.string()}).out, "2\n");
    const double seconds = std::stod(vantorell_testing::run({"soxi", "-D", file.string()}).out);
    EXPECT_GT(seconds, 3.0);
    EXPECT_LT(seconds, 6.5);
    for (const char* channel : {"1", "2"}) {
        const auto stat = vantorell_testing::run({"sox", file.string(), "-n", "remix", channel, "stat"});
        const auto at = stat.err.find("Maximum amplitude:");
        ASSERT_NE(at, std::string::npos) << stat.err;
        EXPECT_NEAR(std::stod(stat.err.substr(at + 18)), 0.5, 0.02) << "channel " << channel;
    }
    const std::string summary = label_of(app, "take-summary");
    EXPECT_TRUE(summary.starts_with(fmt::format("recorded 00:00:0{} from ", static_cast<int>(seconds)))) << summary;
    EXPECT_EQ(app.widget("save-to")->value, (app.home() / "Music" / "Vantorell" / "set-2.wav").string());
    EXPECT_EQ(vantorell_testing::read_file(now_playing), "");
    // "Level the take when recording stops" is on by default: the process job levels the take
    // beside it and leaves the job row.
    const fs::path leveled = app.home() / "Music" / "Vantorell" / "set.leveled.wav";
    EXPECT_TRUE(wait_until([&] { return fs::exists(leveled) && !app.widget("job-label"); })) << app.log();
    EXPECT_EQ(vantorell_testing::run({"soxi", "-c", leveled.string()}).out, "2\n");
}

// With the rules check on, every Mark during a take cuts the tracklist at once: three Marks give
// four rows, each starting where the take was when it was pressed. A name typed into the record
// that is playing stays with it after the next Mark, and the files written when the take ends
// hold the same rows.
TEST_F(RecordWindow, ThreeMarksDuringATakeGiveFourRowsAndTypedNamesStay) {
    auto tone = PulseServer::start_playing("stereo_bus", 2, "synth 120 sine 1000 vol 0.5");
    Desktop app(x_, dir_.path(), {.env = env()});
    ASSERT_TRUE(app.ready()) << app.log();

    ASSERT_TRUE(show_tab(app, "Tracks"));
    ASSERT_TRUE(click_until(app, "rules-toggle", [&] { return label_of(app, "rules-toggle") == "Hide Mixcloud Check"; }))
        << label_of(app, "rules-toggle");

    ASSERT_TRUE(show_tab(app, "Record"));
    ASSERT_TRUE(click_until(app, "record-stop", [&] { return label_of(app, "record-stop") == "Stop"; })) << app.status().value_or("");

    // Mark k is pressed two seconds after the one before; `before` and `after` are the clock's
    // seconds just before the press and once the new row was seen.
    std::vector<int> before, after;
    std::vector<std::string> starts;
    for (int k = 1; k <= 3; ++k) {
        ASSERT_TRUE(show_tab(app, "Record"));
        if (k > 1) after.push_back(seconds_of(label_of(app, "clock")));
        ASSERT_TRUE(wait_until([&] { return seconds_of(label_of(app, "clock")) >= 2 * k; }));
        before.push_back(seconds_of(label_of(app, "clock")));
        // Pressed once; the status line answers (its "Marked at", or a rule's warning after it).
        const std::optional<std::string> shown = app.status();
        ASSERT_TRUE(click_until(app, "Mark", [&] { return app.status() != shown; })) << app.status().value_or("");
        ASSERT_TRUE(show_tab(app, "Tracks"));
        const std::string last = fmt::format("row{}:start", k);
        // The tab draws the rows in sight: the wheel brings the new one up, and the rows before it.
        ASSERT_TRUE(scroll_to(app, last)) << "no row after Mark " << k << ": " << app.log();
        EXPECT_FALSE(app.widget(fmt::format("row{}:start", k + 1))) << "Mark " << k;
        starts.clear();
        for (int i = 0; i <= k; ++i) starts.push_back(value_of(app, fmt::format("row{}:start", i)).value_or(""));
        EXPECT_EQ(starts.front(), "00:00:00");
        // The new record has no name yet; the one before it keeps what it had.
        EXPECT_EQ(label_of(app, fmt::format("row{}:marker", k)), "rose") << "Mark " << k;
        EXPECT_EQ(value_of(app, fmt::format("row{}:artist", k)), "") << "Mark " << k;
        if (k >= 2) {
            EXPECT_EQ(value_of(app, "row1:artist"), "Typed Live") << "Mark " << k;
            // Named, so no longer a row to check (amber when a rule names it).
            EXPECT_NE(label_of(app, "row1:marker"), "rose") << "Mark " << k;
        }
        if (k == 1) {
            // The record playing since the first Mark is named while the take runs.
            ASSERT_TRUE(scroll_to(app, "row1:artist"));
            ASSERT_TRUE(click_when_still(app, "row1:artist"));
            ASSERT_TRUE(wait_until([&] { return app.widget("row1:artist") && app.widget("row1:artist")->selected; }));
            ASSERT_TRUE(app.type("Typed Live"));
            ASSERT_TRUE(wait_until([&] { return value_of(app, "row1:artist") == "Typed Live"; }))
                << value_of(app, "row1:artist").value_or("-");
        }
    }
    ASSERT_TRUE(show_tab(app, "Record"));
    after.push_back(seconds_of(label_of(app, "clock")));
    for (int k = 1; k <= 3; ++k) {
        const int at = seconds_of(starts[k]);
        EXPECT_GE(at, before[k - 1]) << "Mark " << k << " at " << starts[k];
        EXPECT_LE(at, after[k - 1]) << "Mark " << k << " at " << starts[k];
    }

    ASSERT_TRUE(click_when_still(app, "record-stop"));
    // The finished take opens on the Tracks tab with the rows cut at the marks.
    ASSERT_TRUE(wait_until([&] { return app.tab() == "Tracks"; })) << app.status().value_or("");
    const fs::path folder = app.home() / "Music" / "Vantorell";
    const fs::path json = folder / "set.json";
    const auto jq = [&](const std::string& filter) {
        return vantorell_testing::run({"jq", "-r", filter, json.string()}).out;
    };
    ASSERT_TRUE(wait_until([&] { return fs::exists(json); }));
    EXPECT_EQ(jq("[.segments[].start_ms | . / 1000 | floor | tostring] | join(\" \")"),
              fmt::format("0 {} {} {}\n", seconds_of(starts[1]), seconds_of(starts[2]), seconds_of(starts[3])));
    EXPECT_EQ(jq("[.segments[].artist] | join(\"|\")"), "|Typed Live||\n");
    // The spans join up and the last one runs to the take's end.
    EXPECT_EQ(jq("[range(1; .segments | length) as $i | .segments[$i].start_ms == .segments[$i - 1].end_ms] | all"), "true\n");
    const auto frames = std::stoull(vantorell_testing::run({"soxi", "-s", (folder / "set.wav").string()}).out);
    const auto rate = std::stoull(vantorell_testing::run({"soxi", "-r", (folder / "set.wav").string()}).out);
    EXPECT_EQ(jq(".mix_duration_ms"), fmt::format("{}\n", frames * 1000 / rate));
    EXPECT_EQ(jq(".segments[-1].end_ms"), fmt::format("{}\n", frames * 1000 / rate));
    // The cue sheet beside it has the same four records.
    const std::string cue = vantorell_testing::read_file(folder / "set.cue");
    std::size_t tracks = 0;
    for (std::size_t at = cue.find("TRACK "); at != std::string::npos; at = cue.find("TRACK ", at + 1)) ++tracks;
    EXPECT_EQ(tracks, 4u) << cue;

    // The window shows the same rows, also once the take has been levelled.
    EXPECT_TRUE(wait_until([&] { return fs::exists(folder / "set.leveled.wav") && !app.widget("job-label"); })) << app.log();
    ASSERT_TRUE(show_tab(app, "Tracks"));
    ASSERT_TRUE(scroll_to(app, "row3:start"));
    EXPECT_TRUE(wait_until([&] {
        return value_of(app, "row3:start") == starts[3] && value_of(app, "row1:artist") == "Typed Live" &&
               !app.widget("row4:start");
    })) << value_of(app, "row3:start").value_or("-") << " / " << value_of(app, "row1:artist").value_or("-");
}

// While a take records, the Tracks tab shows it as running: nothing of the take opened before it
// (its waveform, its player) stands under the running take's list. Once stopped, it is heard.
TEST_F(RecordWindow, TheTracksTabShowsTheRunningTakeAsRunning) {
    const fs::path folder = dir_.path() / "home" / "Music" / "Vantorell";
    fs::create_directories(folder);
    vantorell_testing::must(fmt::format("sox -q -n -r 48000 -c 2 {} synth 20 sine 440 gain -12", (folder / "set.wav").string()));
    Desktop app(x_, dir_.path(), {.env = env()});
    ASSERT_TRUE(app.ready()) << app.log();
    ASSERT_TRUE(show_tab(app, "Sets"));
    ASSERT_TRUE(click_when_still(app, "set-open:0"));
    ASSERT_TRUE(wait_until([&] { return app.tab() == "Tracks" && app.widget("waveform").has_value(); })) << app.log();

    ASSERT_TRUE(show_tab(app, "Record"));
    ASSERT_TRUE(click_until(app, "record-stop", [&] { return label_of(app, "record-stop") == "Stop"; })) << app.status().value_or("");
    ASSERT_TRUE(show_tab(app, "Tracks"));
    const auto running = app.settled_probe([](const nlohmann::json& doc) { return Desktop::find_widget(doc, "running-take").has_value(); });
    ASSERT_TRUE(running) << app.log();
    EXPECT_TRUE(Desktop::find_widget(*running, "running-take")->label.starts_with("Recording set-"))
        << Desktop::find_widget(*running, "running-take")->label;
    for (const char* other : {"waveform", "Play", "Pause", "hear:raw", "hear:leveled", "play-position"}) {
        EXPECT_FALSE(Desktop::find_widget(*running, other)) << other << " shows during the take";
    }

    ASSERT_TRUE(show_tab(app, "Record"));
    ASSERT_TRUE(click_until(app, "record-stop", [&] { return label_of(app, "record-stop") == "Record"; }));
    ASSERT_TRUE(show_tab(app, "Tracks"));
    EXPECT_TRUE(wait_until([&] { return app.widget("waveform") && !app.widget("running-take"); })) << app.log();
}

// However the program ends during a take, the take is a complete file and the now-playing file is
// empty.
TEST_F(RecordWindow, NoWayOfEndingTheProgramLosesTheTake) {
    auto tone = PulseServer::start_playing("stereo_bus", 2, "synth 120 sine 1000 vol 0.5");
    for (const std::string way : {"window manager", "SIGTERM", "X server killed"}) {
        TempDir folder;
        std::optional<Xvfb> own;
        XServer* server = &x_;
        if (way == "X server killed") {
            own.emplace(folder.path());
            server = &*own;
        }
        Desktop app(*server, folder.path(), {.env = env()});
        ASSERT_TRUE(app.ready()) << app.log();
        // The meters open on the default input and push the Record button down: press it once the
        // tone shows, so the click lands where the button is.
        ASSERT_TRUE(wait_until([&] { return number_of(app, "meter-left") > -12.0; })) << way;
        ASSERT_TRUE(click_until(app, "record-stop", [&] { return label_of(app, "record-stop") == "Stop"; })) << way;
        ASSERT_TRUE(wait_until([&] { return seconds_of(label_of(app, "clock")) >= 2; }))
            << way << ": " << label_of(app, "record-stop") << " / " << app.status().value_or("");
        if (way == "window manager") {
            ASSERT_TRUE(app.close_by_window_manager());
            EXPECT_EQ(app.process().wait_for_exit(), 0) << app.log();
        } else if (way == "SIGTERM") {
            app.process().signal(SIGTERM);
            EXPECT_EQ(app.process().wait_for_exit(), 0) << app.log();
        } else {
            own->kill();
            EXPECT_EQ(app.process().wait_for_exit(), 1) << app.log();
        }
        const fs::path folder_of_takes = app.home() / "Music" / "Vantorell";
        const fs::path file = folder_of_takes / "set.wav";
        const auto length = vantorell_testing::run({"soxi", "-D", file.string()});
        ASSERT_EQ(length.exit_code, 0) << way << ": " << length.err;
        EXPECT_GT(std::stod(length.out), 1.0) << way;
        // Everything written is in the header's count.
        const auto bytes = fs::file_size(file);
        const auto samples = std::stoull(vantorell_testing::run({"soxi", "-s", file.string()}).out);
        EXPECT_EQ(bytes, 68 + samples * 2 * 3) << way;
        EXPECT_EQ(vantorell_testing::read_file(folder_of_takes / "now-playing.txt"), "") << way;
    }
}

// How many times a file was opened since the count began: the file's inotify open events.
class OpenCount {
public:
    explicit OpenCount(const fs::path& file) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (fd_ >= 0) watch_ = ::inotify_add_watch(fd_, file.c_str(), IN_OPEN);
    }
    ~OpenCount() {
        if (fd_ >= 0) ::close(fd_);
    }
    OpenCount(const OpenCount&) = delete;
    OpenCount& operator=(const OpenCount&) = delete;
    bool watching() const { return fd_ >= 0 && watch_ >= 0; }
    std::size_t opens() {
        alignas(inotify_event) char buffer[4096];
        for (ssize_t got; (got = ::read(fd_, buffer, sizeof buffer)) > 0;) {
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if (event->mask & IN_OPEN) ++opens_;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return opens_;
    }

private:
    int fd_ = -1;
    int watch_ = -1;
    std::size_t opens_ = 0;
};

// One Serato play as a session file stores it: an entry holding a title of odd length (read as UTF-8).
std::string serato_play(std::string_view title) {
    const auto be32 = [](std::size_t v) {
        return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
    };
    const auto chunk = [&](std::string_view tag, const std::string& payload) { return std::string(tag) + be32(payload.size()) + payload; };
    return chunk("oent", chunk("adat", be32(6) + be32(title.size()) + std::string(title)));
}

// During a take the now-playing line looks at Serato's newest session: one of 64 MiB, 2.68 million
// one-letter plays and far more than an import may bring, holds up neither the clock nor Stop, is
// read once rather than every second, and gives no title; a session put in its place is read
// again and names the line.
TEST_F(RecordWindow, ALongSeratoSessionHoldsUpNothingAndIsReadOnlyWhenItChanges) {
    auto tone = PulseServer::start_playing("stereo_bus", 2, "synth 120 sine 1000 vol 0.5");
    Desktop app(x_, dir_.path(), {.env = env()});
    ASSERT_TRUE(app.ready()) << app.log();
    const fs::path sessions = app.home() / "Music" / "_Serato_" / "History" / "Sessions";
    fs::create_directories(sessions);
    const fs::path session = sessions / "long.session";
    {
        const std::string one = serato_play("A"), last = serato_play("The Last Play");
        std::string bytes;
        bytes.reserve(std::size_t{64} << 20);
        while (bytes.size() + one.size() + last.size() <= (std::size_t{64} << 20)) bytes += one;
        bytes += last;
        vantorell_testing::write_file(session, bytes);
    }
    OpenCount reads(session);
    ASSERT_TRUE(reads.watching());

    ASSERT_TRUE(wait_until([&] { return number_of(app, "meter-left") > -12.0; }));
    ASSERT_TRUE(click_when_still(app, "record-stop"));
    ASSERT_TRUE(wait_until([&] { return label_of(app, "record-stop") == "Stop"; })) << app.status().value_or("");
    // The clock goes on, and the line counts the seconds: the session gives no title.
    const fs::path now_playing = app.home() / "Music" / "Vantorell" / "now-playing.txt";
    ASSERT_TRUE(wait_until([&] { return seconds_of(label_of(app, "clock")) >= 6; })) << label_of(app, "clock");
    ASSERT_TRUE(wait_until([&] {
        const std::string line = vantorell_testing::read_file(now_playing);
        return line.starts_with("Recording  ") && seconds_of(line.substr(11)) >= 5;
    })) << vantorell_testing::read_file(now_playing);
    EXPECT_EQ(reads.opens(), 1u) << "the unchanged session was read again";

    // Another session moved over it is read, and names the line.
    vantorell_testing::write_file(sessions / "next", serato_play("Opening Track") + serato_play("Night Ferry"));
    fs::rename(sessions / "next", session);
    EXPECT_TRUE(wait_until([&] { return vantorell_testing::read_file(now_playing) == "Night Ferry\n"; }))
        << vantorell_testing::read_file(now_playing);

    ASSERT_TRUE(click_when_still(app, "record-stop"));
    EXPECT_TRUE(wait_until([&] { return label_of(app, "record-stop") == "Record"; })) << app.status().value_or("");
    EXPECT_EQ(vantorell_testing::read_file(now_playing), "");
}

// The cue plays the chosen pair on the headphones before a take, from the take's own stream during
// it and again after it; moving the headphone pair during the take moves only what is heard.
TEST_F(RecordWindow, CueReachesTheHeadphonesAroundATakeAndItsPairMovesAlone) {
    ASSERT_EQ(vantorell_testing::shell("pactl set-default-sink headphones").exit_code, 0);
    // Pair 2 (channels 3 and 4) at half scale, pair 3 (5 and 6) at a quarter.
    auto tone = PulseServer::start_playing("six_bus", 6, "synth 600 sine 1000 vol 0.5 remix 0 0 1 1 1v0.5 1v0.5");
    Desktop app(x_, dir_.path(), {.env = env()});
    ASSERT_TRUE(app.ready()) << app.log();
    ASSERT_NO_FATAL_FAILURE(choose_input(app, "Six_Bus"));
    ASSERT_TRUE(choose_second_pair(app));

    ASSERT_TRUE(click_when_still(app, "Cue"));
    ASSERT_TRUE(app.wait_widget("Cueing")) << app.status().value_or("");
    for (int side : {1, 2}) EXPECT_NEAR(heard_on_headphones(side, 0.45, 0.55), 0.5, 0.05) << "before the take, side " << side;

    ASSERT_TRUE(click_until(app, "record-stop", [&] { return label_of(app, "record-stop") == "Stop"; })) << app.status().value_or("");
    EXPECT_NEAR(heard_on_headphones(1, 0.45, 0.55), 0.5, 0.05) << "during the take";
    // The headphone row shows during a take with the cue on.
    ASSERT_TRUE(click_when_still(app, "cue-pair"));
    ASSERT_TRUE(click_when_still(app, "cue-pair:3"));
    ASSERT_TRUE(wait_until([&] { return label_of(app, "cue-pair") == "5\u20136"; }));
    for (int side : {1, 2}) EXPECT_NEAR(heard_on_headphones(side, 0.2, 0.3), 0.25, 0.05) << "moved, side " << side;
    // The headphone row pushed the button below the window's edge.
    ASSERT_TRUE(scroll_to(app, "record-stop"));
    ASSERT_TRUE(click_when_still(app, "record-stop"));
    ASSERT_TRUE(wait_until([&] { return label_of(app, "record-stop") == "Record"; }));
    EXPECT_FALSE(app.widget("cue-pair"));
    // After the take the cue listens to the recorded pair again.
    EXPECT_NEAR(heard_on_headphones(1, 0.45, 0.55), 0.5, 0.05) << "after the take";
    EXPECT_TRUE(app.widget("Cueing"));

    // The take kept pair 2 all along.
    const fs::path file = app.home() / "Music" / "Vantorell" / "set.wav";
    for (const char* channel : {"1", "2"}) {
        const auto stat = vantorell_testing::run({"sox", file.string(), "-n", "remix", channel, "stat"});
        const auto at = stat.err.find("Maximum amplitude:");
        ASSERT_NE(at, std::string::npos) << stat.err;
        EXPECT_NEAR(std::stod(stat.err.substr(at + 18)), 0.5, 0.02) << "channel " << channel;
    }
}

// A microphone is never cued: the room it hears would come back out of the speakers. The input's
// name is all the window goes by; the toggle springs back with the reason in the status line.
TEST_F(RecordWindow, CueIsRefusedForAMicrophoneInput) {
    const auto loaded = vantorell_testing::shell(
        "pactl load-module module-null-sink sink_name=usb_mic channels=2 rate=48000 "
        "\"sink_properties='device.description=\\\"USB Mic Input\\\"'\"");
    ASSERT_EQ(loaded.exit_code, 0) << loaded.err;
    Desktop app(x_, dir_.path(), {.env = env()});
    ASSERT_TRUE(app.ready()) << app.log();
    ASSERT_NO_FATAL_FAILURE(choose_input(app, "USB Mic Input"));
    ASSERT_TRUE(click_when_still(app, "Cue"));
    ASSERT_TRUE(wait_until([&] { return app.status() == std::optional<std::string>(MICROPHONE_CUE_REFUSAL); }))
        << app.status().value_or("");
    EXPECT_TRUE(app.widget("Cue"));
    EXPECT_FALSE(app.widget("Cueing"));
}

// A program killed outright cannot finish its take, but the header it kept up to date covers all
// but about the last second of what reached the disk.
TEST_F(RecordWindow, AKilledProgramLeavesAHeaderThatCoversTheTake) {
    auto tone = PulseServer::start_playing("stereo_bus", 2, "synth 120 sine 1000 vol 0.5");
    Desktop app(x_, dir_.path(), {.env = env()});
    ASSERT_TRUE(app.ready()) << app.log();
    ASSERT_TRUE(click_until(app, "record-stop", [&] { return label_of(app, "record-stop") == "Stop"; }))
        << app.status().value_or("");
    ASSERT_TRUE(wait_until([&] { return seconds_of(label_of(app, "clock")) >= 4; })) << app.status().value_or("");
    app.process().signal(SIGKILL);
    EXPECT_EQ(app.process().wait_for_exit(), -1);

    const fs::path file = app.home() / "Music" / "Vantorell" / "set.wav";
    const auto rate = std::stoull(probe_stream(file, "sample_rate"));
    const auto frames = std::stoull(probe_stream(file, "duration_ts"));
    const auto bytes = fs::file_size(file);
    const std::uint64_t stated = 68 + frames * 6;
    EXPECT_GE(frames, 2 * rate) << "the header states less than two of four seconds";
    EXPECT_LE(stated, bytes);
    EXPECT_LE(bytes - stated, rate * 6 * 3 / 2) << "more than 1.5 s on disk beyond the header";
}

// A file-size limit (RLIMIT_FSIZE) makes the next write fail instead of killing the program: the
// take ends at once with the error in the status line, and what was written stays readable.
TEST_F(RecordWindow, AFileSizeLimitEndsTheTakeWithItsErrorAndKeepsTheFile) {
    auto tone = PulseServer::start_playing("stereo_bus", 2, "synth 120 sine 1000 vol 0.5");
    constexpr std::uint64_t limit = 1'000'000; // about 3.5 s of 48 kHz stereo
    Desktop app(x_, dir_.path(), {.env = env(), .launcher = {"prlimit", fmt::format("--fsize={}", limit), "--"}});
    ASSERT_TRUE(app.ready()) << app.log();
    ASSERT_TRUE(click_when_still(app, "record-stop"));
    ASSERT_TRUE(wait_until([&] { return label_of(app, "record-stop") == "Stop"; })) << app.status().value_or("");
    // No Stop: the take ends by itself.
    ASSERT_TRUE(wait_until([&] { return label_of(app, "record-stop") == "Record"; })) << app.log();
    const fs::path folder = app.home() / "Music" / "Vantorell";
    const fs::path file = folder / "set.wav";
    const std::string status = app.status().value_or("");
    EXPECT_TRUE(status.starts_with("could not write " + file.string()) && status.find("File too large") != std::string::npos) << status;
    EXPECT_TRUE(wait_until([&] { return app.widget("save-to") && app.widget("save-to")->value == (folder / "set-2.wav").string(); }));
    EXPECT_FALSE(app.process().wait_for_exit(std::chrono::milliseconds(0))) << "the limit killed the program";

    const auto rate = std::stoull(probe_stream(file, "sample_rate"));
    const auto frames = std::stoull(probe_stream(file, "duration_ts"));
    const auto bytes = fs::file_size(file);
    EXPECT_LE(bytes, limit);
    EXPECT_LE(68 + frames * 6, bytes);
    EXPECT_LE(bytes - (68 + frames * 6), rate * 6) << "the header states less than all but a second";
    EXPECT_GT(frames, rate);
}

// The mixer the take records goes away mid-take (its sink unloaded) while other music plays on
// the default device, where the server would carry the take: the take ends as a stopped one,
// with only the mixer's tone in its whole file, and the status line and the summary say where.
TEST_F(RecordWindow, ATakeWhoseMixerGoesAwayStopsThereAndSaysSo) {
    const std::string module = PulseServer::load_sink("party_mixer", "Party_Mixer");
    ASSERT_FALSE(module.empty());
    auto tone = PulseServer::start_playing("party_mixer", 2, "synth 300 sine 1000 vol 0.5");
    auto music = PulseServer::start_playing("stereo_bus", 2, "synth 300 sine 300 vol 0.9");
    Desktop app(x_, dir_.path(), {.env = env()});
    ASSERT_TRUE(app.ready()) << app.log();
    choose_input(app, "Party_Mixer");
    ASSERT_TRUE(click_when_still(app, "record-stop"));
    ASSERT_TRUE(wait_until([&] { return label_of(app, "record-stop") == "Stop"; })) << app.status().value_or("");
    // The tone has reached the take.
    ASSERT_TRUE(wait_until([&] { return number_of(app, "meter-peak") > -7.0; })) << app.log();
    ASSERT_TRUE(PulseServer::unload_module(module));
    // No Stop: the take ends by itself.
    ASSERT_TRUE(wait_until([&] { return label_of(app, "record-stop") == "Record"; })) << app.log();
    tone.stop();
    music.stop();
    const std::string status = app.status().value_or("");
    EXPECT_TRUE(status.starts_with("Monitor of Party_Mixer went away at 00:00:") && status.ends_with("; the take stops there"))
        << status;
    const std::string summary = label_of(app, "take-summary");
    EXPECT_TRUE(summary.starts_with("recorded ") && summary.ends_with(status)) << summary;
    const fs::path file = app.home() / "Music" / "Vantorell" / "set.wav";
    const auto frames = std::stoull(probe_stream(file, "duration_ts"));
    EXPECT_GT(frames, 0u);
    EXPECT_EQ(68 + frames * 6, fs::file_size(file)) << "the header states the whole file";
    const auto stat = vantorell_testing::shell(fmt::format("sox {} -n stat 2>&1 | grep 'Maximum amplitude'", file.string()));
    EXPECT_LT(std::strtod(stat.out.c_str() + stat.out.find(':') + 1, nullptr), 0.51) << "another device's sound: " << stat.out;
}

} // namespace
} // namespace vantorell_ui::gui_testing
