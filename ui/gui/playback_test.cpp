// The playback panel as a user meets it: a take opened from the Sets tab is heard through a
// private PulseAudio server's null sink (its monitor recorded with parecord); its waveform shows
// the loud and quiet parts and the boundaries; a click on the strip plays from there; Raw and
// Leveled switch what is heard and shown; a boundary dragged along the strip is saved on release.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <numbers>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/ranges.h>

#include "capture/pulse_testing.h"
#include "ui/testing/gui_testing.h"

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

// A tracklist of one record that lasts the whole mix.
std::string one_record(int ms) {
    return fmt::format(R"({{
  "mix_duration_ms": {0},
  "coverage": 1,
  "segments": [
    {{"start_ms": 0, "end_ms": {0}, "artist": "Alpha", "title": "One", "path": "", "votes": 9, "confidence": 1,
     "track_position_ms": 0, "tempo_ratio": 1, "release": "First"}}
  ]
}})", ms);
}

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
        // Only the frames asked for: a long recording is not read again for every window.
        std::string bytes((to - from) * 2 * sizeof(float), '\0');
        std::ifstream in(file_, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(from * 2 * sizeof(float)));
        if (!in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) return {};
        std::vector<float> left;
        left.reserve(to - from);
        for (std::size_t frame = 0; frame < to - from; ++frame) {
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

// The amplitude of the `hz` component of x, sampled at `rate` (a single-bin DFT; exact for a sine
// with a whole number of cycles in x).
double amplitude(const std::vector<float>& x, double hz, double rate = MONITOR_RATE) {
    double re = 0, im = 0;
    const double w = 2 * std::numbers::pi * hz / rate;
    for (std::size_t i = 0; i < x.size(); ++i) {
        re += x[i] * std::cos(w * double(i));
        im -= x[i] * std::sin(w * double(i));
    }
    return x.empty() ? 0.0 : 2 * std::hypot(re, im) / double(x.size());
}
double db(double ratio) { return 20 * std::log10(ratio); }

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

    // Opens the program, opens the take on the Sets tab and waits for its waveform. `tall`: the
    // window is made tall enough for the rows under the playback panel; else it keeps its default
    // size.
    std::unique_ptr<Desktop> open(bool tall = true) {
        auto app = std::make_unique<Desktop>(x_, dir_.path(), DesktopOptions{.env = {{"PULSE_SERVER", std::getenv("PULSE_SERVER")}}});
        EXPECT_TRUE(app->ready()) << app->log();
        if (tall) {
            EXPECT_TRUE(app->resize(980, 1000));
        }
        EXPECT_TRUE(open_take(*app));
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
    // Puts another take (a sox recipe at `rate`, 16-bit stereo) and tracklist in place of the
    // fixture's, before the program opens them.
    void replace_take(int rate, const std::string& recipe, const std::string& tracklist) {
        vantorell_testing::must(fmt::format("sox -q -n -r {} -c 2 -b 16 {} {}", rate, take_.string(), recipe));
        vantorell_testing::write_file(takes_ / "set.json", tracklist);
    }
    // Puts a take of sines one after another, (seconds, hertz) each at half of full scale, in place
    // of the fixture's.
    void tones_take(const std::vector<std::pair<int, int>>& tones) {
        std::string parts;
        for (std::size_t i = 0; i < tones.size(); ++i) {
            const fs::path part = dir_.path() / fmt::format("part{}.wav", i);
            vantorell_testing::must(fmt::format("sox -q -n -r 8000 -c 2 -b 16 {} synth {} sine {} gain -6", part.string(),
                                                tones[i].first, tones[i].second));
            parts += part.string() + " ";
        }
        vantorell_testing::must(fmt::format("sox -q {} {}", parts, take_.string()));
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
    // In a window the server put no gap into (on a busy machine it is now and then starved and
    // inserts a few milliseconds of silence, which the sign changes would count as a lower pitch).
    std::vector<float> heard;
    EXPECT_TRUE(wait_until([&] {
        heard = monitor.next(0.5);
        return std::abs(rms(heard) - 0.5) < 0.05 && std::abs(frequency(heard) - 440) < 10;
    })) << fmt::format("RMS {:.3f}, {:.1f} Hz", rms(heard), frequency(heard));
    // The play position runs on.
    EXPECT_TRUE(wait_until([&] { return position_ms(*app).value_or(0) > *first + 500; }));

    // Pause: the monitor falls silent.
    ASSERT_TRUE(app->click("Pause"));
    ASSERT_TRUE(wait_until([&] { return app->widget("Play").has_value(); }));
    EXPECT_TRUE(wait_until([&] { return rms(monitor.next(0.2)) < 1e-4; })) << "still heard after Pause";
}

// The output the window plays to goes away during playback (its sink unloaded): Play shows
// again, the position stays where the sound stopped, and the status line says which output went.
TEST_F(PlaybackWindow, AnOutputThatGoesAwayStopsPlaybackAndSaysWhich) {
    using vantorell_capture::virtual_devices::PulseServer;
    const std::string module = PulseServer::load_sink("going_out", "Going_Out");
    ASSERT_FALSE(module.empty());
    vantorell_testing::must("pactl set-default-sink going_out");
    auto app = open();
    ASSERT_TRUE(click_when_still(*app, "Play"));
    ASSERT_TRUE(wait_until([&] {
        return app->widget("Pause") && position_ms(*app).value_or(0) > 500 && PulseServer::plays_into("going_out");
    })) << app->log();
    ASSERT_TRUE(PulseServer::unload_module(module));
    EXPECT_TRUE(wait_until([&] { return app->widget("Play").has_value(); }));
    EXPECT_TRUE(wait_until([&] { return app->status() == "Going_Out went away; playback stops"; }))
        << app->status().value_or("(no status)");
    const auto stopped = position_ms(*app);
    ASSERT_TRUE(stopped);
    EXPECT_FALSE(wait_until([&] { return position_ms(*app) != stopped; }, std::chrono::milliseconds(500)));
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
    std::vector<float> heard;
    EXPECT_TRUE(wait_until([&] { return std::abs(frequency(heard = monitor.next(0.5)) - 1000) < 10; }))
        << frequency(heard) << " Hz";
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

// A hand drags a boundary at an ordinary pace, 1,500 points a second, in the window's own size: the
// first frame that sees the drag finds the pointer already past the boundary's reach, and the
// boundary goes with it all the same, without a seek.
TEST_F(PlaybackWindow, ABoundaryDraggedAtAHandsPaceMovesAndPlaysNothing) {
    auto app = open(false);
    const auto strip = app->settled_widget("waveform");
    ASSERT_TRUE(strip);
    const int y = static_cast<int>(strip->y + strip->h / 2);
    const auto x_of = [&](double ms) { return static_cast<int>(strip->x + ms / DURATION_MS * strip->w); };
    const Window window = app->window();
    const int from = x_of(120000), to = x_of(30000);
    // 15 points every 10 ms, in one run of xdotool so that starting it does not slow the hand, and
    // a rest on the spot before the release, as a hand makes.
    std::string moves = fmt::format("mousemove --window {} {} {} mousedown 1", window, from, y);
    for (int x = from - 15;; x -= 15) {
        const int at = std::max(x, to);
        moves += fmt::format(" sleep 0.01 mousemove --window {} {} {}", window, at, y);
        if (at == to) break;
    }
    moves += " sleep 0.05 mouseup 1";
    ASSERT_TRUE(mouse(*app, moves));
    const double target_ms = (to - strip->x) / strip->w * DURATION_MS;
    ASSERT_TRUE(wait_until([&] { return jq(".segments[1].title") == "\"Three\"\n"; }, std::chrono::seconds(20)))
        << jq("[.segments[] | [.start_ms, .title]]") << " position " << position_ms(*app).value_or(0);
    EXPECT_EQ(jq("[.segments[] | .title]"), "[\"One\",\"Three\",\"Two\"]\n");
    // Where the hand let go, to the point: the window takes the release after the last step.
    EXPECT_NEAR(std::stod(jq(".segments[1].start_ms")), target_ms, DURATION_MS / strip->w + 1);
    // Nothing was sought, so nothing plays.
    EXPECT_TRUE(app->widget("Play"));
    EXPECT_EQ(position_ms(*app), 0u);
}

// A press, a move and a release that reach the window at once, between two frames, act as the
// hand that made them over three: the High slider and a boundary each land where the button was
// let go, every time.
TEST_F(PlaybackWindow, APressMoveAndReleaseSentAtOnceLandWhereTheButtonWasLetGo) {
    auto app = open(false);
    ASSERT_TRUE(scroll_to(*app, "tone:High"));
    const auto strip = app->settled_widget("waveform");
    const auto high = app->settled_widget("tone:High");
    ASSERT_TRUE(strip && high);
    const auto [width, height] = app->size();
    ASSERT_EQ(width, 980);
    ASSERT_GE(strip->y, 0);
    ASSERT_LE(high->y + high->h, height);
    const Window window = app->window();
    const int strip_y = static_cast<int>(strip->y + strip->h / 2), high_y = static_cast<int>(high->y + high->h / 2);
    const auto x_of = [&](double ms) { return static_cast<int>(strip->x + ms / DURATION_MS * strip->w); };
    const auto burst = [&](int from_x, int from_y, int to_x, int to_y) {
        return mouse(*app, fmt::format("mousemove --window {0} {1} {2} mousedown 1 mousemove --window {0} {3} {4} mouseup 1",
                                       window, from_x, from_y, to_x, to_y));
    };
    const auto high_value = [&] {
        const auto w = app->widget("tone:High");
        return w ? w->value.value_or("") : std::string();
    };
    const auto start_ms = [&] { return jq(".segments[2].start_ms"); };
    int boundary = x_of(120000);
    for (int i = 0; i < 20; ++i) {
        // From the slider's middle to past one end, the other end the next time.
        const bool left = i % 2 == 0;
        ASSERT_TRUE(burst(static_cast<int>(high->x + high->w / 2), high_y,
                          left ? static_cast<int>(high->x) - 40 : static_cast<int>(high->x + high->w) + 40, high_y));
        const std::string wanted = left ? "-6.0" : "6.0";
        ASSERT_TRUE(wait_until([&] { return high_value() == wanted; })) << "try " << i << ": High " << high_value();
        // The boundary from where it stands to 1:40, or 2:20 the next time.
        const int target = x_of(left ? 100000 : 140000);
        const double target_ms = (target - strip->x) / strip->w * DURATION_MS;
        ASSERT_TRUE(burst(boundary, strip_y, target, strip_y));
        ASSERT_TRUE(wait_until([&] {
            const std::string ms = start_ms();
            return !ms.empty() && std::abs(std::stod(ms) - target_ms) <= DURATION_MS / strip->w + 1;
        })) << "try " << i << ": the boundary is at " << start_ms() << ", not " << target_ms;
        boundary = target;
    }
    EXPECT_EQ(jq("[.segments[] | .title]"), "[\"One\",\"Two\",\"Three\"]\n");
    EXPECT_TRUE(app->widget("Play")) << "a boundary held and let go is no seek";
}

// Played to its end, the take plays again from its start when Play is pressed.
TEST_F(PlaybackWindow, PlayAtTheEndPlaysFromTheStart) {
    // Four seconds of 440 Hz, then sixteen of 1 kHz.
    tones_take({{4, 440}, {16, 1000}});
    vantorell_testing::write_file(takes_ / "set.json", one_record(20000));
    auto app = open(false);
    Monitor monitor(dir_.path() / "heard.raw");
    ASSERT_TRUE(monitor.ready()) << monitor.failure();
    const auto strip = app->settled_widget("waveform");
    ASSERT_TRUE(strip);

    // The last two seconds, played out: the player stops at the end and the monitor falls silent.
    const int x = static_cast<int>(strip->x + strip->w * 0.9), y = static_cast<int>(strip->y + strip->h / 2);
    ASSERT_TRUE(app->click_at(x, y));
    ASSERT_TRUE(wait_until([&] { return position_ms(*app).value_or(0) >= 17000; })) << app->log();
    ASSERT_TRUE(wait_until([&] { return app->widget("Play") && rms(monitor.next(0.2)) < 1e-4; })) << "the end did not stop it";
    EXPECT_GE(position_ms(*app).value_or(0), 18000u);

    // Play: from 00:00:00, the first record's 440 Hz. The first frame that shows Pause shows
    // where playing began.
    ASSERT_TRUE(click_when_still(*app, "Play"));
    const auto playing = app->settled_probe([](const auto& doc) { return Desktop::find_widget(doc, "Pause").has_value(); });
    ASSERT_TRUE(playing) << "Pause never showed";
    const auto position = Desktop::find_widget(*playing, "play-position");
    ASSERT_TRUE(position && position->value);
    EXPECT_LT(std::stoull(*position->value), 4000u);
    std::vector<float> heard;
    EXPECT_TRUE(wait_until([&] { return amplitude(heard = monitor.next(0.2), 440) > 0.25; }, std::chrono::seconds(20)))
        << fmt::format("RMS {:.3f}, {:.1f} Hz", rms(heard), frequency(heard));
    ASSERT_TRUE(click_until(*app, "Pause", [&] { return app->widget("Play").has_value(); }));
}

// Raw and Leveled are two versions of one mix: switching keeps the time being heard, shown in the
// first frame with the new choice and in every frame after it, and playback goes on from there.
TEST_F(PlaybackWindow, RawAndLeveledKeepTheMixTime) {
    add_leveled();
    auto app = open(false);
    Monitor monitor(dir_.path() / "heard.raw");
    ASSERT_TRUE(monitor.ready()) << monitor.failure();
    ASSERT_TRUE(app->widget("hear:leveled")->selected);
    const auto strip = app->settled_widget("waveform");
    ASSERT_TRUE(strip);
    // The levelled copy from 1:30 for a moment, then paused.
    const int x = static_cast<int>(strip->x + strip->w / 2), y = static_cast<int>(strip->y + strip->h / 2);
    ASSERT_TRUE(app->click_at(x, y));
    ASSERT_TRUE(wait_until([&] { return app->widget("Pause") && position_ms(*app).value_or(0) > 90500; })) << app->log();
    ASSERT_TRUE(click_until(*app, "Pause", [&] { return app->widget("Play").has_value(); }));
    ASSERT_TRUE(wait_until([&] { return rms(monitor.next(0.2)) < 1e-4; })) << "still heard after Pause";
    const std::uint64_t paused = position_ms(*app).value_or(0);
    ASSERT_GT(paused, 90000u);

    const auto shown_ms = [](const nlohmann::json& doc) {
        const auto w = Desktop::find_widget(doc, "play-position");
        return w && w->value ? std::stoll(*w->value) : -1LL;
    };
    const auto within_50ms = [&](long long ms) { return std::llabs(ms - static_cast<long long>(paused)) <= 50; };
    for (const std::string choice : {"hear:raw", "hear:leveled", "hear:raw"}) {
        SCOPED_TRACE(choice);
        ASSERT_TRUE(app->click(choice));
        const auto first = app->settled_probe([&](const nlohmann::json& doc) {
            const auto w = Desktop::find_widget(doc, choice);
            return w && w->selected;
        });
        ASSERT_TRUE(first);
        EXPECT_TRUE(within_50ms(shown_ms(*first))) << shown_ms(*first) << " after pausing at " << paused;
        // Frames go on (the pointer moves over the window): the time stays.
        for (int i = 0; i < 4; ++i) {
            mouse(*app, fmt::format("mousemove --window {} {} {}", app->window(), 40 + 20 * i, 40));
            ASSERT_TRUE(wait_until([&] { return app->widget("waveform").has_value(); }));
        }
        const auto later = app->settled_probe([](const nlohmann::json&) { return true; });
        ASSERT_TRUE(later);
        EXPECT_TRUE(within_50ms(shown_ms(*later))) << shown_ms(*later) << " after pausing at " << paused;
    }

    // Heard from there: the raw take's loud second minute at 440 Hz (its start is quiet).
    ASSERT_TRUE(click_until(*app, "Play", [&] { return app->widget("Pause").has_value(); }));
    EXPECT_TRUE(wait_until([&] {
        const auto heard = monitor.next(0.3);
        return rms(heard) > 0.3 && std::abs(frequency(heard) - 440) < 10;
    }, std::chrono::seconds(20))) << "the raw take is not heard at 1:30";
    EXPECT_GE(position_ms(*app).value_or(0) + 50, paused);
    ASSERT_TRUE(click_until(*app, "Pause", [&] { return app->widget("Play").has_value(); }));
}

// The tone gains read above their sliders, where a handle cannot cover them; a gain typed as
// minus nothing reads 0.0 dB, and one typed past the range is held at its end.
TEST_F(PlaybackWindow, TheToneGainsReadClearOfTheirHandles) {
    VANTORELL_REQUIRE_TESSERACT();
    auto app = open(false);
    for (const std::string band : {"Low", "Mid", "High"}) {
        const auto gain = app->settled_widget("tone-gain:" + band);
        const auto slider = app->widget("tone:" + band);
        ASSERT_TRUE(gain && slider) << band;
        EXPECT_EQ(gain->label, "0.0 dB") << band;
        EXPECT_LE(gain->y + gain->h, slider->y) << band << " is drawn over its slider";
    }
    const auto low = app->settled_widget("tone-gain:Low");
    const std::string read = read_screen(*app, *low, 3, 7, dir_.path());
    EXPECT_NE(read.find("0.0"), std::string::npos) << read;

    // Typed: ctrl-click makes the slider a field.
    const auto type_into = [&](const std::string& band, const std::string& text, const std::string& shows) {
        const auto slider = app->settled_widget("tone:" + band);
        ASSERT_TRUE(slider);
        ASSERT_TRUE(mouse(*app, fmt::format("keydown ctrl mousemove --window {} {} {} click 1 keyup ctrl", app->window(),
                                            static_cast<int>(slider->x + slider->w / 2),
                                            static_cast<int>(slider->y + slider->h / 2))));
        ASSERT_TRUE(app->type(text));
        ASSERT_TRUE(app->key("Return"));
        EXPECT_TRUE(wait_until([&] {
            return app->widget("tone-gain:" + band) && app->widget("tone-gain:" + band)->label == shows;
        })) << band << " typed " << text << " shows " << (app->widget("tone-gain:" + band) ? app->widget("tone-gain:" + band)->label : "-");
    };
    type_into("Low", "-6", "-6.0 dB");
    type_into("Low", "-0", "0.0 dB");
    EXPECT_EQ(app->widget("tone:Low")->value, "0.0");
    type_into("High", "9", "6.0 dB");
}

// The blend take's pitch in a window of the monitor: 440 Hz before the hand-over at one minute,
// 1 kHz for the eight seconds after it, 2 kHz from then on; 0 when none is clearly there (a
// window across a jump, a gap).
int pitch(const std::vector<float>& x) {
    int found = 0;
    double loudest = 0.25;  // half the take's amplitude
    for (int hz : {440, 1000, 2000}) {
        if (const double a = amplitude(x, hz); a > loudest) {
            found = hz;
            loudest = a;
        }
    }
    return found;
}

TEST_F(PlaybackWindow, BlendRepeatsTheSixteenSecondsAroundTheHandOver) {
    tones_take({{60, 440}, {8, 1000}, {22, 2000}});
    vantorell_testing::write_file(takes_ / "set.json", R"({
  "mix_duration_ms": 90000,
  "coverage": 1,
  "segments": [
    {"start_ms": 0, "end_ms": 60000, "artist": "Alpha", "title": "One", "path": "", "votes": 9, "confidence": 1,
     "track_position_ms": 0, "tempo_ratio": 1, "release": "First"},
    {"start_ms": 60000, "end_ms": 90000, "artist": "Beta", "title": "Two", "path": "", "votes": 9, "confidence": 1,
     "track_position_ms": 0, "tempo_ratio": 1, "release": "Second"}
  ]
})");
    auto app = open();
    ASSERT_TRUE(app->wait_widget("row1:blend")) << app->log();
    Monitor monitor(dir_.path() / "heard.raw");
    ASSERT_TRUE(monitor.ready()) << monitor.failure();
    EXPECT_LT(rms(monitor.next(0.3)), 1e-4);

    // "Blend" on the second record: from 0:52, eight seconds before its start, to 1:08.
    ASSERT_TRUE(click_until(*app, "row1:blend", [&] { return app->widget("Pause").has_value(); })) << app->log();
    std::vector<int> order;  // the pitches heard, each run of one pitch once
    std::map<int, int> windows;
    std::vector<std::uint64_t> positions;
    // Whether the position shown has run back to the span's start after nearing its end.
    const auto ran_back = [&] {
        const auto late = std::find_if(positions.begin(), positions.end(), [](auto ms) { return ms > 66000; });
        return std::find_if(late, positions.end(), [](auto ms) { return ms < 54000; }) != positions.end();
    };
    // Until the jump back is both heard and shown: a busy window may show it a few frames after
    // the sound has reached the monitor.
    ASSERT_TRUE(wait_until(
        [&] {
            const int p = pitch(monitor.next(0.1));
            ++windows[p];
            if (p != 0 && (order.empty() || order.back() != p)) order.push_back(p);
            if (const auto at = position_ms(*app)) positions.push_back(*at);
            return order.size() >= 3 && ran_back();
        },
        std::chrono::seconds(120)))
        << fmt::format("heard {}, positions {}", order, positions);
    // The record before, the hand-over into the next, and back to the eight seconds before it
    // (and on round the span again if the window was slow to show the jump); what lies past the
    // span is never heard.
    ASSERT_GE(order.size(), 3u);
    EXPECT_EQ(std::vector<int>(order.begin(), order.begin() + 3), (std::vector<int>{440, 1000, 440}));
    EXPECT_EQ(windows[2000], 0);
    EXPECT_GT(windows[440], 10);
    EXPECT_GT(windows[1000], 10);
    // The play position stays in the span and runs back to its start (the window may show the
    // jump a little after it is heard).
    const auto back = [&] {
        const auto late = std::find_if(positions.begin(), positions.end(), [](auto ms) { return ms > 66000; });
        return std::find_if(late, positions.end(), [](auto ms) { return ms < 54000; }) != positions.end();
    };
    EXPECT_TRUE(wait_until([&] {
        if (const auto at = position_ms(*app)) positions.push_back(*at);
        return back();
    }, std::chrono::seconds(10))) << fmt::format("positions {}", positions);
    ASSERT_FALSE(positions.empty());
    EXPECT_GE(*std::min_element(positions.begin(), positions.end()), 52000u);
    EXPECT_LE(*std::max_element(positions.begin(), positions.end()), 68000u);

    ASSERT_TRUE(click_until(*app, "Pause", [&] { return app->widget("Play").has_value(); }));
    EXPECT_TRUE(wait_until([&] { return rms(monitor.next(0.2)) < 1e-4; })) << "still heard after Pause";
}

// Two seconds of the tone take through sox's shelves of the same corners and slopes: the levels
// (40 Hz, 18 kHz) a slider setting should leave.
std::pair<double, double> sox_levels(const fs::path& sample, const fs::path& folder, const std::string& effects) {
    const fs::path out = folder / "oracle.f32";
    vantorell_testing::must(fmt::format("sox -q {} -t f32 {} {}", sample.string(), out.string(), effects));
    const std::string bytes = vantorell_testing::read_file(out);
    const std::size_t frames = bytes.size() / (2 * sizeof(float));
    const std::size_t n = static_cast<std::size_t>(0.5 * MONITOR_RATE);  // the last half second
    std::vector<float> left;
    for (std::size_t frame = frames - n; frame < frames; ++frame) {
        float sample_value = 0;
        std::memcpy(&sample_value, bytes.data() + frame * 2 * sizeof(float), sizeof(float));
        left.push_back(sample_value);
    }
    return {amplitude(left, 40), amplitude(left, 18000)};
}

TEST_F(PlaybackWindow, TheToneSlidersChangeWhatIsHeard) {
    // A 40 Hz and an 18 kHz sine, each at a quarter of full scale, at the sink's rate (nothing
    // resampled on the way to the monitor).
    constexpr const char* TONES = "synth {} sine 40 sine 18000 remix -m 1v0.25,2v0.25 1v0.25,2v0.25";
    replace_take(48000, fmt::format(fmt::runtime(TONES), 120), one_record(120000));
    const fs::path sample = dir_.path() / "sample.wav";
    vantorell_testing::must(
        fmt::format("sox -q -n -r 48000 -c 2 -b 16 {} {}", sample.string(), fmt::format(fmt::runtime(TONES), 2)));
    const auto flat = sox_levels(sample, dir_.path(), "");
    const auto high_cut = sox_levels(sample, dir_.path(), "treble -6 8000 1s");
    const auto both_cut = sox_levels(sample, dir_.path(), "bass -6 120 1s treble -6 8000 1s");

    auto app = open();
    Monitor monitor(dir_.path() / "heard.raw");
    ASSERT_TRUE(monitor.ready()) << monitor.failure();
    // The levels heard, once the tones are steady: windows of 0.2 s (whole cycles of both tones)
    // until three in a row agree within 0.05 dB in both bands. A gap a busy machine puts in the
    // sound, or a filter still settling, makes its window differ, so it never decides.
    const auto heard = [&] {
        std::vector<std::pair<double, double>> windows;
        const auto steady = [&] {
            if (windows.size() < 3) return false;
            for (std::size_t i = windows.size() - 3; i + 1 < windows.size(); ++i) {
                if (std::abs(db(windows[i].first / windows.back().first)) > 0.05 ||
                    std::abs(db(windows[i].second / windows.back().second)) > 0.05) {
                    return false;
                }
            }
            return true;
        };
        const bool settled = wait_until([&] {
            const auto x = monitor.next(0.2);
            windows.emplace_back(amplitude(x, 40), amplitude(x, 18000));
            return steady();
        });
        EXPECT_TRUE(settled) << "the tones never held steady for 0.6 s";
        return windows.empty() ? std::pair{0.0, 0.0} : windows.back();
    };
    const auto tone_value = [&](const std::string& band) {
        const auto w = app->widget("tone:" + band);
        return w ? w->value.value_or("") : std::string();
    };

    ASSERT_TRUE(click_until(*app, "Play", [&] { return app->widget("Pause").has_value(); })) << app->log();
    ASSERT_TRUE(wait_until([&] { return rms(monitor.next(0.2)) > 0.1; })) << "nothing heard";
    const auto before = heard();
    EXPECT_NEAR(db(before.first / flat.first), 0, 0.2);
    EXPECT_NEAR(db(before.second / flat.second), 0, 0.2);

    // High dragged past its left end: -6 dB.
    const auto high = app->settled_widget("tone:High");
    ASSERT_TRUE(high);
    const int y = static_cast<int>(high->y + high->h / 2);
    // One press, move and release, sent at once.
    ASSERT_TRUE(mouse(*app, fmt::format("mousemove --window {0} {1} {2} mousedown 1 mousemove --window {0} {3} {2} mouseup 1",
                                        app->window(), static_cast<int>(high->x + high->w / 2), y,
                                        static_cast<int>(high->x) - 40)));
    ASSERT_TRUE(wait_until([&] { return tone_value("High") == "-6.0"; })) << tone_value("High");
    ASSERT_TRUE(wait_until([&] { return amplitude(monitor.next(0.2), 18000) < before.second * std::pow(10, -4.0 / 20); }))
        << "the high tone was not cut";
    (void)monitor.next(0.2);  // the filters' start from silence
    const auto high_heard = heard();
    EXPECT_NEAR(db(high_heard.second / before.second), db(high_cut.second / flat.second), 0.3);
    EXPECT_NEAR(db(high_heard.first / before.first), db(high_cut.first / flat.first), 0.2);

    // Low typed: ctrl-click makes the slider a field; -6 and Return.
    const auto low = app->settled_widget("tone:Low");
    ASSERT_TRUE(low);
    ASSERT_TRUE(mouse(*app, fmt::format("keydown ctrl mousemove --window {} {} {} click 1 keyup ctrl", app->window(),
                                        static_cast<int>(low->x + low->w / 2), static_cast<int>(low->y + low->h / 2))));
    ASSERT_TRUE(app->type("-6"));
    ASSERT_TRUE(app->key("Return"));
    ASSERT_TRUE(wait_until([&] { return tone_value("Low") == "-6.0"; })) << tone_value("Low");
    ASSERT_TRUE(wait_until([&] { return amplitude(monitor.next(0.2), 40) < before.first * std::pow(10, -4.0 / 20); }))
        << "the low tone was not cut";
    (void)monitor.next(0.2);
    const auto both_heard = heard();
    EXPECT_NEAR(db(both_heard.first / before.first), db(both_cut.first / flat.first), 0.3);
    EXPECT_NEAR(db(both_heard.second / before.second), db(both_cut.second / flat.second), 0.3);
    // About the gain at each end of the spectrum.
    EXPECT_NEAR(db(both_heard.first / before.first), -6, 0.6);
    EXPECT_NEAR(db(both_heard.second / before.second), -6, 0.6);
}

} // namespace
} // namespace vantorell_ui::gui_testing
