// The Record tab as a DJ meets it, on a private PulseAudio server: finding the mixer's pair by its
// meter, recording, marking and stopping, and a take that survives every way the program ends.
#include <signal.h>

#include <fmt/format.h>

#include "capture/pulse_testing.h"
#include "ui/gui_testing.h"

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
    // Clicks a widget once it has stayed in place for a few frames: the cards settle their heights
    // a frame after their content changes, moving what lies below.
    static bool click(Desktop& app, const std::string& id) {
        std::optional<Widget> last;
        int same = 0;
        const bool settled = wait_until([&] {
            const auto now = app.widget(id);
            same = now && last && now->x == last->x && now->y == last->y ? same + 1 : 0;
            last = now;
            if (same < 5) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            return same >= 5;
        });
        return settled && app.click_at(static_cast<int>(last->x + last->w / 2), static_cast<int>(last->y + last->h / 2));
    }
    static double value_of(const Desktop& app, const std::string& id) {
        const auto w = app.widget(id);
        return w && w->value ? std::stod(*w->value) : -999.0;
    }
    // Chooses the input whose name holds `part` from the Input menu.
    static void choose_input(Desktop& app, const std::string& part) {
        ASSERT_TRUE(click(app, "input-device"));
        const std::string entry = find_id(app, "input-device:", part);
        ASSERT_FALSE(entry.empty()) << "no input named like " << part;
        ASSERT_TRUE(click(app, entry));
        ASSERT_TRUE(wait_until([&] {
            const auto combo = app.widget("input-device");
            return combo && combo->label.find(part) != std::string::npos;
        }));
    }
    static std::string label_of(const Desktop& app, const std::string& id) {
        const auto w = app.widget(id);
        return w ? w->label : std::string();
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
    ASSERT_TRUE(click(app, "input-device"));
    EXPECT_FALSE(find_id(app, "input-device:", "Stereo_Bus  2 ch \u00b7 default").empty());
    ASSERT_TRUE(app.key("Escape"));
    ASSERT_NO_FATAL_FAILURE(choose_input(app, "Six_Bus"));

    // Three pairs; only 3–4 shows a level.
    ASSERT_TRUE(click(app, "input-pair"));
    ASSERT_TRUE(wait_until([&] { return value_of(app, "input-pair:2") > -12.0; })) << "no level beside 3–4";
    EXPECT_EQ(label_of(app, "input-pair:1"), "1\u20132");
    EXPECT_EQ(label_of(app, "input-pair:2"), "3\u20134");
    EXPECT_EQ(label_of(app, "input-pair:3"), "5\u20136");
    EXPECT_LT(value_of(app, "input-pair:1"), -90.0);
    EXPECT_LT(value_of(app, "input-pair:3"), -90.0);
    ASSERT_TRUE(click(app, "input-pair:2"));
    ASSERT_TRUE(wait_until([&] { return label_of(app, "input-pair") == "3\u20134"; }));

    const auto save_to = app.widget("save-to");
    ASSERT_TRUE(save_to && save_to->value);
    const fs::path file = *save_to->value;
    EXPECT_EQ(file, app.home() / "Music" / "Vantorell" / "set.wav");

    ASSERT_TRUE(click(app, "record-stop"));
    ASSERT_TRUE(wait_until([&] { return label_of(app, "record-stop") == "Stop"; })) << app.status().value_or("");
    ASSERT_TRUE(wait_until([&] { return label_of(app, "clock") == "00:00:02"; }));
    ASSERT_TRUE(click(app, "Mark"));
    ASSERT_TRUE(wait_until([&] { return app.status().value_or("").starts_with("Marked at "); }));
    EXPECT_TRUE(*app.status() == "Marked at 00:00:02" || *app.status() == "Marked at 00:00:03") << *app.status();

    // The now-playing file counts the seconds.
    const fs::path now_playing = app.home() / "Music" / "Vantorell" / "now-playing.txt";
    EXPECT_TRUE(wait_until([&] { return vantorell_testing::read_file(now_playing) == "Recording  00:00:04\n"; }))
        << vantorell_testing::read_file(now_playing);
    ASSERT_TRUE(click(app, "record-stop"));
    // A take with a mark opens on the Tracks tab.
    ASSERT_TRUE(wait_until([&] { return app.tab() == "Tracks"; }));
    // A click a busy X server loses is made again until the Record tab shows.
    ASSERT_TRUE(wait_until([&] {
        if (app.tab() != "Record") click(app, "tab:Record");
        return label_of(app, "record-stop") == "Record";
    })) << app.tab() << " / " << label_of(app, "record-stop");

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
        ASSERT_TRUE(click(app, "record-stop")) << way;
        ASSERT_TRUE(wait_until([&] { return label_of(app, "clock") == "00:00:02"; })) << way;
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

} // namespace
} // namespace vantorell_ui::gui_testing
