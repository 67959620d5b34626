// The playback panel as a user meets it: a take opened from the Sets tab is heard through a
// private PulseAudio server's null sink (its monitor recorded with parecord); its waveform shows
// the loud and quiet parts and the boundaries; a click on the strip plays from there; Raw and
// Leveled switch what is heard and shown; a boundary dragged along the strip is saved on release.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "capture/pulse_testing.h"
#include "ui/gui_testing.h"

namespace vantorell_ui::gui_testing {
namespace {

using vantorell_testing::TempDir;

// Three records over three minutes; the boundaries at one and two minutes.
constexpr const char* THREE_SEGMENTS = R"({
  "mix_duration_ms": 180000,
  "coverage": 1,
  "segments": [
    {"start_ms": 0, "end_ms": 60000, "artist": "Alpha", "title": "One", "path": "", "votes": 9, "confidence": 1,
     "track_position_ms": 0, "tempo_ratio": 1, "release": "First"},
    {"start_ms": 60000, "end_ms": 120000, "artist": "Beta", "title": "Two", "path": "", "votes": 9, "confidence": 1,
     "track_position_ms": 0, "tempo_ratio": 1, "release": "Second"},
    {"start_ms": 120000, "end_ms": 180000, "artist": "Gamma", "title": "Three", "path": "", "votes": 9, "confidence": 1,
     "track_position_ms": 0, "tempo_ratio": 1, "release": "Third"}
  ]
})";

constexpr double DURATION_MS = 180000;
constexpr double MONITOR_RATE = 48000;

// What the program plays into the default sink, recorded from its monitor by parecord as raw
// 32-bit float stereo at 48 kHz.
class Monitor {
public:
    explicit Monitor(const fs::path& file) : file_(file) {
        recorder_.start(helper_options({"parecord", "--raw", "--format=float32le", "--rate=48000", "--channels=2",
                                        "--no-remix", "--latency-msec=20", "--device=stereo_bus.monitor", file.string()},
                                       {}));
        ready_ = recorder_.wait_until([] { return !vantorell_testing::shell("pactl list short source-outputs").out.empty(); });
    }
    ~Monitor() { recorder_.stop(); }
    bool ready() const { return ready_; }
    std::string failure() const { return printed(recorder_); }

    // The left channel of the next `seconds` recorded from now on.
    std::vector<float> next(double seconds) {
        const std::size_t from = frames();
        const std::size_t to = from + static_cast<std::size_t>(seconds * MONITOR_RATE);
        if (!wait_until([&] { return frames() >= to; })) return {};
        const std::string bytes = vantorell_testing::read_file(file_);
        std::vector<float> left;
        left.reserve(to - from);
        for (std::size_t frame = from; frame < to; ++frame) {
            float sample = 0;
            std::memcpy(&sample, bytes.data() + frame * 2 * sizeof(float), sizeof(float));
            left.push_back(sample);
        }
        return left;
    }

private:
    std::size_t frames() const {
        std::error_code error;
        const auto size = fs::file_size(file_, error);
        return error ? 0 : size / (2 * sizeof(float));
    }
    fs::path file_;
    Helper recorder_;
    bool ready_ = false;
};

double rms(const std::vector<float>& x) {
    double sum = 0;
    for (float v : x) sum += double(v) * v;
    return x.empty() ? 0.0 : std::sqrt(sum / x.size());
}
// The frequency of a sine from its sign changes.
double frequency(const std::vector<float>& x) {
    std::size_t changes = 0;
    for (std::size_t i = 1; i < x.size(); ++i) changes += (x[i - 1] < 0) != (x[i] < 0);
    return x.empty() ? 0.0 : changes / 2.0 / (x.size() / MONITOR_RATE);
}

// A pixel of the waveform's columns (cyan, blended at their edges), of a boundary mark (bright)
// or of the well behind them.
bool cyan(const Pixel& p) { return p.r < 120 && p.g > 110 && p.b > 130; }
bool bright(const Pixel& p) { return p.r > 120 && p.g > 120 && p.b > 120; }

class PlaybackWindow : public ::testing::Test {
protected:
    void SetUp() override {
        VANTORELL_REQUIRE_X(x_);
        VANTORELL_REQUIRE_PULSE(pulse_);
        fs::create_directories(takes_);
        // The raw take: 440 Hz, quiet for the first minute, loud for the second, quiet again.
        const auto part = [&](const char* name, const char* gain) {
            const fs::path file = dir_.path() / name;
            vantorell_testing::must(fmt::format("sox -q -n -r 8000 -c 2 -b 16 {} synth 60 sine 440 gain {}", file.string(), gain));
            return file.string();
        };
        vantorell_testing::must(
            fmt::format("sox -q {} {} {} {}", part("a.wav", "-40"), part("b.wav", "-3"), part("c.wav", "-40"), take_.string()));
        vantorell_testing::write_file(takes_ / "set.json", THREE_SEGMENTS);
    }
    // The levelled copy: 1 kHz, loud all along.
    void add_leveled() {
        vantorell_testing::must(fmt::format("sox -q -n -r 8000 -c 2 -b 16 {} synth 180 sine 1000 gain -3",
                                            (takes_ / "set.leveled.wav").string()));
    }

    // Opens the program, opens the take on the Sets tab and waits for its waveform.
    std::unique_ptr<Desktop> open() {
        auto app = std::make_unique<Desktop>(x_, dir_.path(), DesktopOptions{.env = {{"PULSE_SERVER", std::getenv("PULSE_SERVER")}}});
        EXPECT_TRUE(app->ready()) << app->log();
        // Tall enough for the rows under the playback panel.
        EXPECT_TRUE(app->resize(980, 1000));
        EXPECT_TRUE(app->click("tab:Sets"));
        EXPECT_TRUE(app->click("set-open:0"));
        if (app->tab() != "Tracks") {
            EXPECT_TRUE(app->click("tab:Tracks"));
        }
        EXPECT_TRUE(app->settled_widget("waveform")) << app->log();
        return app;
    }
    // The share of the strip's columns in [from, to) of its width drawn cyan at `dy` points from
    // its middle, above and below.
    static double cyan_share(const Desktop& app, const Widget& strip, double from, double to, int dy) {
        int pixels = 0, found = 0;
        const int middle = static_cast<int>(strip.y + strip.h / 2);
        for (int x = static_cast<int>(strip.x + from * strip.w); x < static_cast<int>(strip.x + to * strip.w); x += 3) {
            for (int sign : {-1, 1}) {
                ++pixels;
                found += cyan(app.pixel(x, middle + sign * dy));
            }
        }
        return pixels ? double(found) / pixels : 0.0;
    }
    // The centre of the bright mark nearest x, on a row of the strip above the columns.
    static std::optional<double> mark_near(const Desktop& app, const Widget& strip, double x) {
        const int y = static_cast<int>(strip.y + strip.h / 2 + 32);
        int first = 0, last = -1;
        for (int at = static_cast<int>(x) - 6; at <= static_cast<int>(x) + 6; ++at) {
            if (!bright(app.pixel(at, y))) continue;
            if (last < first) first = at;
            last = at;
        }
        if (last < first) return std::nullopt;
        return (first + last) / 2.0;
    }
    static std::optional<std::uint64_t> position_ms(const Desktop& app) {
        const auto w = app.widget("play-position");
        if (!w || !w->value) return std::nullopt;
        return std::stoull(*w->value);
    }
    std::string jq(const std::string& filter) const {
        return vantorell_testing::run({"jq", "-c", filter, (takes_ / "set.json").string()}).out;
    }
    bool mouse(const Desktop& app, const std::string& action) const {
        return app.xdotool(action).exit_code == 0;
    }

    TempDir dir_;
    Xvfb x_{dir_.path()};
    vantorell_capture::virtual_devices::PulseServer pulse_;
    fs::path takes_ = dir_.path() / "home" / "Music" / "Vantorell";
    fs::path take_ = takes_ / "set.wav";
};

TEST_F(PlaybackWindow, TheWaveformShowsTheTakeAndAClickPlaysFromThere) {
    auto app = open();
    Monitor monitor(dir_.path() / "heard.raw");
    ASSERT_TRUE(monitor.ready()) << monitor.failure();
    const auto strip = app->settled_widget("waveform");
    ASSERT_TRUE(strip);
    EXPECT_EQ(strip->h, 78);

    // The loud minute is drawn tall; the quiet ones are a thin line at the middle.
    EXPECT_TRUE(wait_until([&] { return cyan_share(*app, *strip, 0.36, 0.64, 20) > 0.95; }))
        << cyan_share(*app, *strip, 0.36, 0.64, 20);
    EXPECT_EQ(cyan_share(*app, *strip, 0.02, 0.31, 6), 0.0);
    EXPECT_EQ(cyan_share(*app, *strip, 0.69, 0.98, 6), 0.0);
    // The boundaries at one and two minutes: bright marks at left + ms / duration × width.
    for (double ms : {60000.0, 120000.0}) {
        const double expected = strip->x + ms / DURATION_MS * strip->w;
        const auto found = mark_near(*app, *strip, expected);
        ASSERT_TRUE(found) << "no mark near " << expected;
        EXPECT_NEAR(*found, expected, 1.0);
    }
    // Nothing is heard yet.
    EXPECT_LT(rms(monitor.next(0.3)), 1e-4);

    // A click half-way along plays the loud minute from 1:30.
    ASSERT_TRUE(app->widget("Play"));
    const int x = static_cast<int>(strip->x + strip->w * 0.5);
    const double clicked_ms = (x - strip->x) / strip->w * DURATION_MS;
    const auto clicked = Clock::now();
    ASSERT_TRUE(app->click_at(x, static_cast<int>(strip->y + strip->h / 2)));
    std::optional<std::uint64_t> first;
    ASSERT_TRUE(wait_until([&] { return app->widget("Pause") && (first = position_ms(*app)) && *first > 0; })) << app->log();
    const double waited_ms = std::chrono::duration<double, std::milli>(Clock::now() - clicked).count();
    EXPECT_GE(double(*first), clicked_ms - 300);
    EXPECT_LE(double(*first), clicked_ms + waited_ms + 300);
    // Heard: the take's loud 440 Hz, at its level (-3 dB: an RMS of 0.5).
    ASSERT_TRUE(wait_until([&] { return rms(monitor.next(0.2)) > 0.3; })) << "nothing heard";
    const auto heard = monitor.next(0.5);
    EXPECT_NEAR(rms(heard), 0.5, 0.05);
    EXPECT_NEAR(frequency(heard), 440, 10);
    // The play position runs on.
    EXPECT_TRUE(wait_until([&] { return position_ms(*app).value_or(0) > *first + 500; }));

    // Pause: the monitor falls silent.
    ASSERT_TRUE(app->click("Pause"));
    ASSERT_TRUE(wait_until([&] { return app->widget("Play").has_value(); }));
    EXPECT_TRUE(wait_until([&] { return rms(monitor.next(0.2)) < 1e-4; })) << "still heard after Pause";
}

TEST_F(PlaybackWindow, RawAndLeveledSwitchWhatIsHeardAndShown) {
    add_leveled();
    auto app = open();
    Monitor monitor(dir_.path() / "heard.raw");
    ASSERT_TRUE(monitor.ready()) << monitor.failure();
    // The levelled copy first: loud all along.
    ASSERT_TRUE(app->widget("hear:leveled")->selected);
    auto strip = app->settled_widget("waveform");
    ASSERT_TRUE(strip);
    EXPECT_TRUE(wait_until([&] { return cyan_share(*app, *strip, 0.02, 0.31, 20) > 0.95; }));
    ASSERT_TRUE(app->click("Play"));
    ASSERT_TRUE(wait_until([&] { return rms(monitor.next(0.2)) > 0.3; })) << "nothing heard";
    EXPECT_NEAR(frequency(monitor.next(0.5)), 1000, 10);
    ASSERT_TRUE(click_until(*app, "Pause", [&] { return app->widget("Play").has_value(); }));

    // Raw: the take itself, quiet in its first minute.
    ASSERT_TRUE(click_until(*app, "hear:raw", [&] { return app->widget("hear:raw") && app->widget("hear:raw")->selected; }));
    EXPECT_TRUE(wait_until([&] { return cyan_share(*app, *strip, 0.02, 0.31, 20) == 0.0; }));
    strip = app->settled_widget("waveform");
    ASSERT_TRUE(app->click_at(static_cast<int>(strip->x + strip->w / 2), static_cast<int>(strip->y + strip->h / 2)));
    ASSERT_TRUE(wait_until([&] {
        const auto heard = monitor.next(0.3);
        return rms(heard) > 0.3 && std::abs(frequency(heard) - 440) < 10;
    })) << "the raw take's 440 Hz is not heard";
    ASSERT_TRUE(click_until(*app, "Pause", [&] { return app->widget("Play").has_value(); }));

    // Back to Leveled: its waveform was kept, so it is there in the first frame that shows the
    // choice (no frame without a waveform in between).
    ASSERT_TRUE(app->click("hear:leveled"));
    const auto switched = app->settled_probe([](const nlohmann::json& doc) {
        const auto leveled = Desktop::find_widget(doc, "hear:leveled");
        return leveled && leveled->selected;
    });
    ASSERT_TRUE(switched);
    EXPECT_TRUE(Desktop::find_widget(*switched, "waveform"));
    EXPECT_TRUE(wait_until([&] { return cyan_share(*app, *strip, 0.02, 0.31, 20) > 0.95; }));
}

TEST_F(PlaybackWindow, ADraggedBoundaryIsSavedOnRelease) {
    auto app = open();
    const auto strip = app->settled_widget("waveform");
    ASSERT_TRUE(strip);
    const int y = static_cast<int>(strip->y + strip->h / 2);
    const auto x_of = [&](double ms) { return static_cast<int>(strip->x + ms / DURATION_MS * strip->w); };
    const Window window = app->window();
    const std::string before = jq("[.segments[] | [.start_ms, .title]]");
    ASSERT_EQ(before, "[[0,\"One\"],[60000,\"Two\"],[120000,\"Three\"]]\n");

    // Press on the boundary at two minutes and carry it back past the one at one minute.
    ASSERT_TRUE(mouse(*app, fmt::format("mousemove --window {} {} {}", window, x_of(120000), y)));
    ASSERT_TRUE(mouse(*app, "mousedown 1"));
    ASSERT_TRUE(mouse(*app, fmt::format("mousemove --window {} {} {}", window, x_of(120000) - 10, y)));
    ASSERT_TRUE(wait_until([&] { return app->widget("waveform") && app->widget("waveform")->selected; }))
        << "the boundary was not grabbed";
    const int target = x_of(30000);
    ASSERT_TRUE(mouse(*app, fmt::format("mousemove --window {} {} {}", window, target, y)));
    const double target_ms = (target - strip->x) / strip->w * DURATION_MS;
    // The row follows at once; the files wait for the release.
    ASSERT_TRUE(wait_until([&] {
        const auto row = app->widget("row2:start");
        return row && row->value && *row->value >= "00:00:29" && *row->value <= "00:00:31";
    })) << app->widget("row2:start")->value.value_or("-");
    EXPECT_EQ(jq("[.segments[] | [.start_ms, .title]]"), before);
    EXPECT_FALSE(app->widget("Pause")) << "grabbing a boundary is no seek";

    ASSERT_TRUE(mouse(*app, "mouseup 1"));
    ASSERT_TRUE(wait_until([&] { return jq(".segments[1].title") == "\"Three\"\n"; })) << jq("[.segments[] | [.start_ms, .title]]");
    // Sorted: Three now starts before Two (which keeps its start; the first segment keeps its end).
    EXPECT_EQ(jq("[.segments[] | .title]"), "[\"One\",\"Three\",\"Two\"]\n");
    EXPECT_EQ(jq("[.segments[0].start_ms, .segments[0].end_ms, .segments[2].start_ms]"), "[0,60000,60000]\n");
    EXPECT_NEAR(std::stod(jq(".segments[1].start_ms")), target_ms, DURATION_MS / strip->w + 1);
    EXPECT_EQ(jq("[.segments[] | .start_ms] == ([.segments[] | .start_ms] | sort)"), "true\n");
    EXPECT_TRUE(wait_until([&] { return !app->widget("waveform")->selected; }));
}

} // namespace
} // namespace vantorell_ui::gui_testing
