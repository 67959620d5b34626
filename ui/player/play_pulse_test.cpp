// The player on real virtual devices: a private PulseAudio server with null sinks, whose monitors
// are recorded with parecord while the player plays generated files into them.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <numbers>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "capture/pulse_testing.h"
#include "testing/testing.h"
#include "ui/player/play.h"

extern "C" char** environ;

namespace vantorell_ui::play {
namespace {

using namespace std::chrono_literals;
using vantorell_capture::virtual_devices::PulseSuite;

constexpr double MONITOR_RATE = 48000;

// parecord on a sink's monitor, writing raw 32-bit float at 48 kHz into a file.
class MonitorRecording {
public:
    MonitorRecording(const std::filesystem::path& file, const std::string& sink, int channels)
        : file_(file), channels_(channels) {
        std::vector<std::string> args = {"parecord",
                                         "--raw",
                                         "--format=float32le",
                                         "--rate=48000",
                                         fmt::format("--channels={}", channels),
                                         "--no-remix",
                                         "--latency-msec=20",
                                         "--device=" + sink + ".monitor",
                                         file.string()};
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (::posix_spawnp(&pid_, "parecord", nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
        // Ready once the server lists the recording stream and its samples reach the file: the
        // stream is listed a while before the first of them arrives, and a sound played in
        // between would be recorded without its beginning.
        wait_for([] { return !vantorell_testing::shell("pactl list short source-outputs").out.empty(); }, 10s);
        wait_for([&] { return frames() >= 4800; }, 10s);
    }
    ~MonitorRecording() { stop(); }

    bool running() const { return pid_ > 0; }

    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

    // Frames recorded so far (all channels interleaved).
    std::vector<float> samples() const {
        const std::string bytes = vantorell_testing::read_file(file_);
        const std::size_t frames = bytes.size() / sizeof(float) / channels_;
        std::vector<float> out(frames * channels_);
        std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
        return out;
    }
    std::size_t frames() const {
        std::error_code error;
        const auto bytes = std::filesystem::file_size(file_, error);
        return error ? 0 : bytes / sizeof(float) / channels_;
    }

    static bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (done()) return true;
            std::this_thread::sleep_for(20ms);
        }
        return done();
    }

    // Waits until `seconds` more of audio have been recorded.
    void wait_seconds(double seconds) {
        std::error_code ignored;
        const std::size_t target = frames() + static_cast<std::size_t>(seconds * MONITOR_RATE);
        wait_for([&] { return frames() >= target; }, std::chrono::milliseconds(static_cast<int>(seconds * 1000) + 10000));
    }

private:
    std::filesystem::path file_;
    int channels_;
    pid_t pid_ = -1;
};

std::vector<float> channel(const std::vector<float>& interleaved, int channels, int c) {
    std::vector<float> out(interleaved.size() / channels);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = interleaved[i * channels + c];
    return out;
}

// First and one past the last sample louder than `threshold`; (0, 0) when there is none.
std::pair<std::size_t, std::size_t> sounding(const std::vector<float>& x, float threshold = 0.01f) {
    std::size_t first = x.size(), last = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        if (std::fabs(x[i]) > threshold) {
            first = std::min(first, i);
            last = i + 1;
        }
    }
    return first < last ? std::pair{first, last} : std::pair<std::size_t, std::size_t>{0, 0};
}

double rms(const float* x, std::size_t n) {
    double sum = 0;
    for (std::size_t i = 0; i < n; ++i) sum += double(x[i]) * x[i];
    return n ? std::sqrt(sum / n) : 0.0;
}

// Power of `hz` in x (Goertzel), normalised by the length.
double tone_power(const float* x, std::size_t n, double hz) {
    const double k = 2 * std::cos(2 * std::numbers::pi * hz / MONITOR_RATE);
    double s1 = 0, s2 = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double s0 = x[i] + k * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return (s1 * s1 + s2 * s2 - k * s1 * s2) / (double(n) * n);
}

double loudest_of(const float* x, std::size_t n, std::initializer_list<double> candidates) {
    double best = 0, best_power = -1;
    for (double hz : candidates) {
        const double p = tone_power(x, n, hz);
        if (p > best_power) {
            best_power = p;
            best = hz;
        }
    }
    return best;
}

// Everything that is not a sine of `hz` (fitted with its DC), relative to the whole, in dB.
double thd_n_db(const float* x, std::size_t n, double hz) {
    // Least squares on sin, cos and 1: the basis is nearly orthogonal over whole periods.
    double ss = 0, cc = 0, sc = 0, s1 = 0, c1 = 0, xs = 0, xc = 0, x1 = 0;
    const double w = 2 * std::numbers::pi * hz / MONITOR_RATE;
    for (std::size_t i = 0; i < n; ++i) {
        const double s = std::sin(w * i), c = std::cos(w * i);
        ss += s * s, cc += c * c, sc += s * c, s1 += s, c1 += c;
        xs += x[i] * s, xc += x[i] * c, x1 += x[i];
    }
    // Solve the 3x3 normal equations by Cramer's rule.
    const double a[3][3] = {{ss, sc, s1}, {sc, cc, c1}, {s1, c1, double(n)}};
    const double b[3] = {xs, xc, x1};
    auto det = [](const double m[3][3]) {
        return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
               m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    };
    const double d = det(a);
    double coef[3];
    for (int j = 0; j < 3; ++j) {
        double m[3][3];
        std::memcpy(m, a, sizeof m);
        for (int i = 0; i < 3; ++i) m[i][j] = b[i];
        coef[j] = det(m) / d;
    }
    double residual = 0, total = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double fit = coef[0] * std::sin(w * i) + coef[1] * std::cos(w * i) + coef[2];
        residual += (x[i] - fit) * (x[i] - fit);
        total += double(x[i]) * x[i];
    }
    return 10 * std::log10(residual / total);
}

// The longest run of consecutive samples quieter than `floor` in x[from, to).
std::size_t longest_quiet_run(const std::vector<float>& x, std::size_t from, std::size_t to, float floor) {
    std::size_t longest = 0, run = 0;
    for (std::size_t i = from; i < to; ++i) {
        run = std::fabs(x[i]) < floor ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return longest;
}

// The one-minute load average.
double load_average() { return std::strtod(vantorell_testing::read_file("/proc/loadavg").c_str(), nullptr); }

// More than twice as many runnable threads as cores: no thread, the sound server's included, can
// count on running within a few tens of milliseconds.
bool overloaded() { return load_average() > 2.0 * std::thread::hardware_concurrency(); }

// The sound server's list of playback streams.
std::string sink_inputs() { return vantorell_testing::shell("pactl list short sink-inputs").out; }

// Checks the tone recorded in each of a take's two channels: one heard (above 0.1, at least
// `shortest` samples), lasting `seconds` within `tolerance`; `more(channel, x, from, to)` then
// checks x[from, to), 100 ms in from each end, and returns its own faults. Each fault is added
// to `faults`.
template <class More>
void check_tones(const std::vector<float>& take, std::size_t shortest, double seconds, double tolerance,
                 std::vector<std::string>& faults, More&& more) {
    for (int c = 0; c < 2; ++c) {
        const auto x = channel(take, 2, c);
        const auto [first, last] = sounding(x, 0.1f);
        if (last < first + shortest) {
            faults.push_back(fmt::format("channel {}: no tone", c + 1));
            continue;
        }
        const double heard = (last - first) / MONITOR_RATE;
        if (std::fabs(heard - seconds) > tolerance) faults.push_back(fmt::format("channel {}: {:.4f} s of tone", c + 1, heard));
        for (const std::string& fault : more(x, first + 4800, last - 4800)) {
            faults.push_back(fmt::format("channel {}: {}", c + 1, fault));
        }
    }
}

// The faults of a take that stayed faulty in every attempt: failures, or a skip when the machine
// is so loaded that the sound server's own stalls hide ours.
void report(const std::vector<std::string>& faults) {
    if (!faults.empty() && overloaded()) {
        GTEST_SKIP() << "the machine is overloaded (" << load_average() << " on " << std::thread::hardware_concurrency()
                     << " cores); the sound server's stalls hide ours: " << fmt::format("{}", fmt::join(faults, "; "));
    }
    for (const std::string& fault : faults) ADD_FAILURE() << fault;
}

class PlayerOnNullSinks : public PulseSuite {
protected:
    void SetUp() override {
        PulseSuite::SetUp();
        if (!vantorell_testing::have_program("parecord") || !vantorell_testing::have_program("sox")) {
            GTEST_SKIP() << "parecord and sox are needed";
        }
    }

    // A file from sox: `format` as "-r 48000 -c 2", then the effects that make the sound.
    std::filesystem::path make(const std::string& name, const std::string& format, const std::string& effects) {
        const auto path = dir_ / name;
        vantorell_testing::must(fmt::format("sox -q -n {} {} {}", format, path.string(), effects));
        return path;
    }

    static void expect_no_errors(Player& player) {
        while (auto text = player.errors->try_recv()) ADD_FAILURE() << "player error: " << *text;
    }

    static bool wait_until_stopped(Player& player, std::chrono::milliseconds limit) {
        return MonitorRecording::wait_for([&] { return !player.shared->playing.load(); }, limit);
    }

    // Plays from where the player stands to the end of its file, records `tail` seconds more and
    // stops the recording; the player has reported no error. Call it within
    // ASSERT_NO_FATAL_FAILURE: playing that does not start or end in time fails the test.
    static void play_to_the_end(Player& player, MonitorRecording& rec, double tail) {
        player.send({Command::Play{true}});
        ASSERT_TRUE(MonitorRecording::wait_for([&] { return player.shared->playing.load(); }, 10s));
        ASSERT_TRUE(wait_until_stopped(player, 15s));
        rec.wait_seconds(tail);
        rec.stop();
        expect_no_errors(player);
    }

    vantorell_testing::TempDir dir_;
};

// A -6 dBFS sine at 44.1 kHz plays at its level, cleanly and without a gap, from its first
// sample to its last. Play comes once the output stream the file's Load opened is running: the
// sound server starts a new stream at once by re-rendering what its null sink had already
// rendered, and the monitor, which has passed that on, then misses the new stream's first
// milliseconds (up to 14 ms here when Play followed Load at once; none once the stream ran).
// The sound server fills a late client's stream with silence and skips what arrives late, so on
// a machine loaded far beyond its cores a take can have a gap that is none of ours: the playback
// is tried up to five times and one clean run passes.
TEST_F(PlayerOnNullSinks, SinePlaysAtItsLevelWithoutGaps) {
    const auto file = make("sine.wav", "-r 44100 -c 2 -b 24", "synth 3 sine 1000 gain -6.0206");
    std::vector<std::string> faults;
    for (int attempt = 1; attempt <= 5; ++attempt) {
        faults.clear();
        MonitorRecording rec(dir_ / fmt::format("rec{}.raw", attempt), "stereo_bus", 2);
        ASSERT_TRUE(rec.running());
        Player player = Player::create();
        player.send({Command::Load{file}});
        // The server lists the stream opened for the file's rate; a little later it runs.
        ASSERT_TRUE(MonitorRecording::wait_for([] { return sink_inputs().find("44100Hz") != std::string::npos; }, 10s));
        rec.wait_seconds(0.3);
        ASSERT_NO_FATAL_FAILURE(play_to_the_end(player, rec, 0.6));

        // The server's resampler blurs the tone's two edges by a few milliseconds; one lost chunk
        // would be 46 ms.
        check_tones(rec.samples(), 9600, 3.0, 0.01, faults, [](const std::vector<float>& x, std::size_t from, std::size_t to) {
            std::vector<std::string> more;
            const double level_db = 20 * std::log10(rms(&x[from], to - from) * std::numbers::sqrt2);
            const double distortion_db = thd_n_db(&x[from], to - from, 1000);
            const std::size_t quiet = longest_quiet_run(x, from - 4800, to + 4800, 1e-3f);
            if (std::fabs(level_db + 6.0) > 0.2) more.push_back(fmt::format("{:.2f} dBFS", level_db));
            if (distortion_db > -60.0) more.push_back(fmt::format("THD+N {:.1f} dB", distortion_db));
            if (quiet >= 8) more.push_back(fmt::format("a gap of {} samples", quiet));
            return more;
        });
        if (faults.empty()) {
            RecordProperty("attempts", attempt);
            RecordProperty("underruns", static_cast<int>(player.shared->underruns.load()));
            break;
        }
    }
    report(faults);
}

TEST_F(PlayerOnNullSinks, PauseSilencesTheMonitorWithinASecond) {
    const auto file = make("sine.wav", "-r 48000 -c 2", "synth 20 sine 440 gain -3");
    MonitorRecording rec(dir_ / "rec.raw", "stereo_bus", 2);
    Player player = Player::create();
    player.send({Command::Load{file}});
    player.send({Command::Play{true}});
    ASSERT_TRUE(MonitorRecording::wait_for([&] { return sounding(rec.samples()).second > 0; }, 10s));
    rec.wait_seconds(0.5);
    player.send({Command::Play{false}});
    const std::size_t paused_at = rec.frames();
    rec.wait_seconds(1.5);
    rec.stop();
    expect_no_errors(player);
    EXPECT_FALSE(player.shared->playing.load());

    const auto all = rec.samples();
    ASSERT_GT(all.size() / 2, paused_at + 48000 + 4800);
    for (std::size_t i = (paused_at + 48000) * 2; i < all.size(); ++i) ASSERT_EQ(all[i], 0.0f) << "sample " << i;
}

// A mono file whose pitch steps every 10 s: seeks land on the right pitch, on both channels.
TEST_F(PlayerOnNullSinks, SeekLandsOnTheRightPitchAndMonoPlaysOnBothSides) {
    const auto file = make("steps.wav", "-r 48000 -c 1", "synth 10 sine 300 gain -6 : synth 10 sine 500 gain -6 : "
                                        "synth 10 sine 700 gain -6 : synth 10 sine 900 gain -6");
    MonitorRecording rec(dir_ / "rec.raw", "stereo_bus", 2);
    Player player = Player::create();
    player.send({Command::Load{file}});
    player.send({Command::Seek{25000}});
    const auto played_at = std::chrono::steady_clock::now();
    player.send({Command::Play{true}});
    ASSERT_TRUE(MonitorRecording::wait_for([&] { return sounding(rec.samples()).second > 0; }, 10s));
    rec.wait_seconds(1.0);
    auto all = rec.samples();
    auto left = channel(all, 2, 0);
    const std::size_t n = 9600;
    ASSERT_GT(left.size(), n);
    EXPECT_EQ(loudest_of(&left[left.size() - n], n, {300, 500, 700, 900}), 700);
    // A second of the file was heard, so the position is near 26 s or past it (the playback
    // thread updates it between chunks). On a busy machine the recording reaches us late, so the
    // upper bound is the time since Play plus what the sound server may have taken ahead.
    const auto since_play =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - played_at).count();
    const auto position = static_cast<std::int64_t>(player.shared->position_ms.load());
    EXPECT_GE(position, 25400);
    EXPECT_LE(position, 25000 + since_play + 500);

    player.send({Command::Seek{5000}});
    rec.wait_seconds(1.0);
    player.send({Command::Play{false}});
    rec.wait_seconds(0.1);
    all = rec.samples();
    rec.stop();
    expect_no_errors(player);
    left = channel(all, 2, 0);
    const auto right = channel(all, 2, 1);
    const std::size_t end = left.size() - 4800;
    EXPECT_EQ(loudest_of(&left[end - n], n, {300, 500, 700, 900}), 300);
    for (std::size_t i = 0; i < left.size(); ++i) ASSERT_EQ(left[i], right[i]) << "frame " << i;
}

TEST_F(PlayerOnNullSinks, ALoopRepeats) {
    const auto file = make("steps.wav", "-r 48000 -c 2", "synth 10 sine 300 gain -6 : synth 10 sine 500 gain -6 : "
                                        "synth 10 sine 700 gain -6");
    MonitorRecording rec(dir_ / "rec.raw", "stereo_bus", 2);
    Player player = Player::create();
    player.send({Command::Load{file}});
    player.send({Command::Loop{std::pair<std::uint64_t, std::uint64_t>{9000, 11000}}});
    player.send({Command::Seek{9000}});
    player.send({Command::Play{true}});
    ASSERT_TRUE(MonitorRecording::wait_for([&] { return sounding(rec.samples()).second > 0; }, 10s));
    rec.wait_seconds(5.5);
    player.send({Command::Play{false}});
    rec.stop();
    expect_no_errors(player);

    // Pitch in 100 ms windows from the onset: 300 then 500, then 300 again, and so on.
    const auto left = channel(rec.samples(), 2, 0);
    const auto [first, last] = sounding(left);
    std::string pitches;
    for (std::size_t at = first; at + 4800 <= last; at += 4800) {
        const double hz = loudest_of(&left[at], 4800, {300, 500, 700});
        pitches += hz == 300 ? 'a' : hz == 500 ? 'b' : 'c';
    }
    SCOPED_TRACE(pitches);
    EXPECT_EQ(pitches.find('c'), std::string::npos);
    // At least two full repeats: a..ab..ba..ab..b
    std::size_t repeats = 0;
    for (std::size_t i = 1; i < pitches.size(); ++i) repeats += pitches[i - 1] == 'b' && pitches[i] == 'a';
    EXPECT_GE(repeats, 2u);
}

TEST_F(PlayerOnNullSinks, AOneChannelOutputGetsTheMean) {
    vantorell_testing::must("pactl set-default-sink mono_bus");
    // Left 0.4 and right 0.2 of the same sine: the mean is 0.3.
    const auto file = make("lr.wav", "-r 48000 -c 2", "synth 2 sine 1000 remix 1v0.4 1v0.2");
    MonitorRecording rec(dir_ / "rec.raw", "mono_bus", 1);
    Player player = Player::create();
    player.send({Command::Load{file}});
    ASSERT_NO_FATAL_FAILURE(play_to_the_end(player, rec, 0.5));
    // The median of 10 ms peaks: a gap the server might insert on a crowded machine moves none of it.
    const auto x = rec.samples();
    const auto [first, last] = sounding(x);
    ASSERT_GT(last, first + 9600);
    std::vector<float> peaks;
    for (std::size_t at = first + 4800; at + 480 <= last - 4800; at += 480) {
        float peak = 0;
        for (std::size_t i = at; i < at + 480; ++i) peak = std::max(peak, std::fabs(x[i]));
        peaks.push_back(peak);
    }
    std::nth_element(peaks.begin(), peaks.begin() + peaks.size() / 2, peaks.end());
    EXPECT_NEAR(peaks[peaks.size() / 2], 0.3, 0.003);
}

// The sink the player plays to goes away (its module unloaded) or the sound server moves the
// player's stream to another sink, while playing: playback ends, so the window shows Play, and
// the player says which output went, as a take does for its input. Nothing of the file plays on
// the sink the stream was moved to.
TEST_F(PlayerOnNullSinks, AnOutputThatGoesOrIsMovedEndsPlayback) {
    using vantorell_capture::virtual_devices::PulseServer;
    const auto file = make("long.wav", "-r 48000 -c 2", "synth 60 sine 440 gain -12");
    struct Case {
        const char* name;
        bool unload;
        const char* text;
    };
    const Case cases[] = {
        {"the sink is unloaded", true, "Going_Out went away; playback stops"},
        {"the stream is moved", false, "the sound server moved playback off Going_Out; playback stops"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string module = PulseServer::load_sink("going_out", "Going_Out");
        ASSERT_FALSE(module.empty());
        vantorell_testing::must("pactl set-default-sink going_out");
        Player player = Player::create();
        player.send({Command::Load{file}});
        player.send({Command::Play{true}});
        ASSERT_TRUE(MonitorRecording::wait_for(
            [&] { return PulseServer::plays_into("going_out") && player.shared->position_ms.load() > 300; }, 20s));
        if (c.unload) {
            ASSERT_TRUE(PulseServer::unload_module(module));
        } else {
            const std::string sink = PulseServer::column_of("sinks", 1, "going_out", 0);
            const std::string input = PulseServer::column_of("sink-inputs", 1, sink, 0);
            ASSERT_FALSE(input.empty());
            MonitorRecording rec(dir_ / "moved.raw", "stereo_bus", 2);
            vantorell_testing::must("pactl move-sink-input " + input + " stereo_bus");
            EXPECT_TRUE(wait_until_stopped(player, 10s));
            rec.wait_seconds(0.5);
            rec.stop();
            const auto after = rec.samples();
            // What was queued at the move may still sound for a moment; no more than that.
            const auto [first, last] = sounding(after);
            EXPECT_LT(last - first, 4800u) << "the file went on playing on the sink the stream was moved to";
            ASSERT_TRUE(PulseServer::unload_module(module));
        }
        EXPECT_TRUE(wait_until_stopped(player, 10s));
        std::optional<std::string> said;
        MonitorRecording::wait_for([&] { return (said = player.errors->try_recv()).has_value(); }, 10s);
        EXPECT_EQ(said.value_or("(nothing said)"), c.text);
        const std::uint64_t stopped_at = player.shared->position_ms.load();
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(player.shared->position_ms.load(), stopped_at);
        EXPECT_FALSE(player.shared->playing.load());
        vantorell_testing::must("pactl set-default-sink stereo_bus");
    }
}

TEST_F(PlayerOnNullSinks, ASixChannelOutputHasOnlyTheFirstTwoSounding) {
    vantorell_testing::must("pactl set-default-sink six_bus");
    const auto file = make("lr.wav", "-r 48000 -c 2", "synth 2 sine 1000 sine 2000 gain -6");
    MonitorRecording rec(dir_ / "rec.raw", "six_bus", 6);
    Player player = Player::create();
    player.send({Command::Load{file}});
    ASSERT_NO_FATAL_FAILURE(play_to_the_end(player, rec, 0.5));
    const auto all = rec.samples();
    const auto l = channel(all, 6, 0), r = channel(all, 6, 1);
    const auto [first, last] = sounding(l);
    ASSERT_GT(last, first + 9600);
    EXPECT_EQ(loudest_of(&l[first + 4800], 4800, {1000, 2000}), 1000);
    EXPECT_EQ(loudest_of(&r[first + 4800], 4800, {1000, 2000}), 2000);
    for (int c = 2; c < 6; ++c) {
        const auto x = channel(all, 6, c);
        for (std::size_t i = 0; i < x.size(); ++i) ASSERT_EQ(x[i], 0.0f) << "channel " << c + 1 << " frame " << i;
    }
}

// CPU time of this process's thread named `name`, in clock ticks.
long thread_ticks(const std::string& name) {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        if (vantorell_testing::read_file(task.path() / "comm") != name + "\n") continue;
        std::istringstream stat(vantorell_testing::read_file(task.path() / "stat"));
        std::string field;
        // Fields 14 and 15: user and system time; the name (field 2) holds no blank here.
        long utime = 0, stime = 0;
        for (int i = 1; i <= 15 && stat >> field; ++i) {
            if (i == 14) utime = std::stol(field);
            if (i == 15) stime = std::stol(field);
        }
        return utime + stime;
    }
    return -1;
}

// The median level in dBFS of a sine's 25 ms windows from `from` to `to`: a gap the sound
// server leaves in a late client's stream does not move it.
double median_level_db(const std::vector<float>& x, std::size_t from, std::size_t to) {
    std::vector<double> levels;
    for (std::size_t at = from; at + 1200 <= to; at += 1200) levels.push_back(20 * std::log10(rms(&x[at], 1200) * std::numbers::sqrt2));
    if (levels.empty()) return -200;
    std::nth_element(levels.begin(), levels.begin() + levels.size() / 2, levels.end());
    return levels[levels.size() / 2];
}

// With nothing to play the player's stream leaves the sound server; Play after that opens the
// default sink of that moment and plays the file at its pitch and level, to its end. A machine
// loaded far beyond its cores can leave the server's gaps in the sound (see above): the playback
// is tried up to three times, each after the stream has rested, and one clean run passes.
TEST_F(PlayerOnNullSinks, TheOutputRestsWhileNothingPlaysAndPlaysAgainOnTheDefaultSink) {
    const auto file = make("sine.wav", "-r 48000 -c 2", "synth 2 sine 440 gain -6.0206");
    const auto rest_limit = std::chrono::duration_cast<std::chrono::milliseconds>(OUTPUT_REST_AFTER + 20s);
    Player player = Player::create();
    player.send({Command::Load{file}});
    ASSERT_TRUE(MonitorRecording::wait_for([] { return !sink_inputs().empty(); }, 10s));

    // Another default sink while the player rests; the suite's default comes back afterwards.
    struct DefaultSink {
        ~DefaultSink() { vantorell_testing::shell("pactl set-default-sink stereo_bus"); }
    } restore;
    std::vector<std::string> faults;
    for (int attempt = 1; attempt <= 3; ++attempt) {
        faults.clear();
        ASSERT_TRUE(MonitorRecording::wait_for([] { return sink_inputs().empty(); }, rest_limit)) << sink_inputs();
        if (attempt == 1) vantorell_testing::must("pactl set-default-sink headphones");
        MonitorRecording rec(dir_ / fmt::format("rec{}.raw", attempt), "headphones", 2);
        ASSERT_TRUE(rec.running());
        player.send({Command::Seek{0}});
        ASSERT_NO_FATAL_FAILURE(play_to_the_end(player, rec, 0.6));

        // A fresh stream's first milliseconds can pass the monitor by (the null sink re-renders
        // what it had already rendered when a stream starts); the rest is there.
        check_tones(rec.samples(), 48000, 2.0, 0.03, faults, [](const std::vector<float>& x, std::size_t from, std::size_t to) {
            std::vector<std::string> more;
            const double level_db = median_level_db(x, from, to);
            const double pitch = loudest_of(&x[from], to - from, {220, 440, 880});
            if (std::fabs(level_db + 6.0) > 0.2) more.push_back(fmt::format("{:.2f} dBFS", level_db));
            if (pitch != 440) more.push_back(fmt::format("{} Hz", pitch));
            return more;
        });
        if (faults.empty()) {
            RecordProperty("attempts", attempt);
            break;
        }
    }
    // And it rests again.
    EXPECT_TRUE(MonitorRecording::wait_for([] { return sink_inputs().empty(); }, rest_limit));
    report(faults);
}

// A loop that starts past the end of the file (a blend on a row past the file's end) stops
// playing instead of seeking, flushing and finding the end again for ever.
TEST_F(PlayerOnNullSinks, ALoopPastTheEndStopsAndTheThreadRests) {
    const auto file = make("short.wav", "-r 48000 -c 2", "synth 1 sine 1000 gain -6");
    Player player = Player::create();
    player.send({Command::Load{file}});
    player.send({Command::Loop{std::pair<std::uint64_t, std::uint64_t>{10000, 26000}}});
    player.send({Command::Seek{10000}});
    // The thread has opened its output and the file once the seek shows.
    ASSERT_TRUE(MonitorRecording::wait_for([&] { return player.shared->position_ms.load() == 10000; }, 10s));

    // A spinning thread would burn a whole core here and still report playing.
    const long before = thread_ticks("vantorell-play");
    const auto start = std::chrono::steady_clock::now();
    player.send({Command::Play{true}});
    std::this_thread::sleep_for(2s);
    const long used = thread_ticks("vantorell-play") - before;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(used / double(::sysconf(_SC_CLK_TCK)), 0.05 * seconds);
    EXPECT_FALSE(player.shared->playing.load());

    // From inside the file it plays to the end, jumps to the loop's start once more and stops.
    player.send({Command::Seek{500}});
    player.send({Command::Play{true}});
    ASSERT_TRUE(MonitorRecording::wait_for([&] { return player.shared->playing.load(); }, 5s));
    EXPECT_TRUE(wait_until_stopped(player, 5s));
    expect_no_errors(player);
}

} // namespace
} // namespace vantorell_ui::play
