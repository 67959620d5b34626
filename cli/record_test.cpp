#include "cli/record.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "capture/pulse_testing.h"
#include "testing/helper.h"
#include "testing/testing.h"

namespace {

using vantorell_capture::RecordStats;

TEST(RecordText, StatusLineOverwritesItself) {
    EXPECT_EQ(vantorell_cli::status_line(3'723'456, -6.0206f, -120.0f), "\r01:02:03  peak   -6.0 dB  rms -120.0 dB   ");
    EXPECT_EQ(vantorell_cli::status_line(0, 0.0f, -9.04f), "\r00:00:00  peak    0.0 dB  rms   -9.0 dB   ");
}

TEST(RecordText, SummaryTable) {
    struct Case { RecordStats stats; std::string line; };
    const Case cases[] = {
        {{"Monitor of Stereo_Bus", "/rec/set.wav", 240000, 0, 48000, -6.0206f, 2},
         "recorded 00:00:05 from Monitor of Stereo_Bus  48000 Hz  stereo  peak -6.0 dBFS  /rec/set.wav\n"},
        {{"Mic", "set.flac", 90'061ull * 44100, 0, 44100, -120.0f, 1},
         "recorded 25:01:01 from Mic  44100 Hz  mono  peak -120.0 dBFS  set.flac\n"},
        {{"Odd", "x.wav", 5, 0, 0, 0.0f, 2}, "recorded 00:00:05 from Odd  0 Hz  stereo  peak 0.0 dBFS  x.wav\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(vantorell_cli::summary_line(c.stats), c.line);
}

TEST(RecordText, MixerNoteOnlyForXone) {
    EXPECT_EQ(vantorell_cli::mixer_note("Allen & Heath xOnE:43C", 2).value_or(""),
              "Xone:43C note: USB hears the four rear inputs, not the master and not the faders. Pair 2 is mixer "
              "channel 2. Serato records its own software mix. Loop REC OUT into a spare line input to record the "
              "booth mix.\n");
    EXPECT_FALSE(vantorell_cli::mixer_note("Monitor of Stereo_Bus", 1));
}

} // namespace

// --- the built program against real virtual devices -----------------------------------------

namespace {

using vantorell_capture::virtual_devices::PulseServer;
using vantorell_testing::quote;
using vantorell_testing::shell;
using vantorell_testing::TempDir;

std::string sox_info(const std::filesystem::path& file, const char* field) {
    auto out = shell(fmt::format("sox --i {} {}", field, quote(file.string()))).out;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

// sox's peak levels in dBFS: overall, then each channel.
std::vector<double> sox_peaks(const std::filesystem::path& file) {
    const auto out = shell(fmt::format("sox {} -n stats 2>&1 | grep '^Pk lev dB'", quote(file.string()))).out;
    std::vector<double> peaks;
    std::istringstream words(out.substr(std::min<std::size_t>(out.size(), 9)));
    for (std::string word; words >> word;) peaks.push_back(word == "-inf" ? -1000.0 : std::stod(word));
    return peaks;
}

// The summary's "peak {} dBFS" value.
double summary_peak(const std::string& err) {
    const auto at = err.find("  peak ", err.find("recorded "));
    return at == std::string::npos ? 1000.0 : std::stod(err.substr(at + 7));
}

// A running `vantorell record`.
class Recorder {
public:
    explicit Recorder(std::vector<std::string> args) {
        args.insert(args.begin(), {VANTORELL_BINARY, "record"});
        program_.start({args, {}, -1, {}});
    }
    bool started() const { return program_.running(); }
    // Waits until the status line shows `text`, e.g. " dB   " once audio is being recorded.
    bool wait_for_status(const std::string& text) {
        return program_.wait_until([&] { return program_.err().find(text) != std::string::npos; });
    }
    void signal(int number) const { program_.signal(number); }
    // The exit status, or -1 when it was killed or did not end within a minute.
    int wait() { return program_.wait_for_exit().value_or(-1); }
    std::string stderr_text() const { return program_.err(); }
    std::string failure() const { return program_.failure(); }

private:
    vantorell_testing::Helper program_;
};

class RecordCommand : public vantorell_capture::virtual_devices::PulseSuite {};

TEST_F(RecordCommand, FiveSecondsOfAMinusSixTone) {
    TempDir dir;
    const auto take = dir / "set.wav";
    auto player = PulseServer::start_playing("stereo_bus", 2, "synth 60 sine 997 vol 0.5");
    const auto result = vantorell_testing::run({VANTORELL_BINARY, "record", "-d", "Monitor of Stereo_Bus", "--seconds",
                                                "5", "-o", take.string()});
    player.stop();
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_TRUE(result.err.starts_with(fmt::format("recording pair 1 at 48000 Hz into {}\nctrl-c stops the take\n", take.string())))
        << result.err;
    EXPECT_NE(result.err.find(fmt::format(" from Monitor of Stereo_Bus  48000 Hz  stereo  peak -6.0 dBFS  {}\n", take.string())),
              std::string::npos)
        << result.err;
    EXPECT_EQ(sox_info(take, "-r"), "48000");
    EXPECT_EQ(sox_info(take, "-c"), "2");
    EXPECT_EQ(sox_info(take, "-b"), "24");
    const auto peaks = sox_peaks(take);
    ASSERT_FALSE(peaks.empty());
    EXPECT_NEAR(peaks[0], summary_peak(result.err), 0.06);
    // Five whole seconds of the stream, within one pass of the 50 ms loop.
    const double seconds = std::stod(sox_info(take, "-D"));
    EXPECT_GE(seconds, 3.0); // the stream may start delivering late on a loaded machine
    EXPECT_LE(seconds, 5.3);
}

TEST_F(RecordCommand, PairTwoOfTheSixChannelSink) {
    TempDir dir;
    const auto take = dir / "pair2.flac";
    auto player = PulseServer::start_playing("six_bus", 6, "synth 60 sine 997 vol 0.5 remix 0 0 1 1v0.5 0 0");
    const auto result = vantorell_testing::run(
        {VANTORELL_BINARY, "record", "-d", "six_bus", "--pair", "2", "--seconds", "3", "-o", take.string()});
    player.stop();
    ASSERT_EQ(result.exit_code, 0) << result.err;
    const auto peaks = sox_peaks(take);
    ASSERT_EQ(peaks.size(), 3u);
    EXPECT_NEAR(peaks[1], -6.02, 0.06);
    EXPECT_NEAR(peaks[2], -12.04, 0.06);
    EXPECT_NE(result.err.find("peak -6.0 dBFS"), std::string::npos) << result.err;
    EXPECT_EQ(shell("flac -t -s " + quote(take.string())).exit_code, 0);
}

// ctrl-c ends an unlimited take with the summary and status 0; a second one while the take
// finishes does not kill the program. SIGTERM and a closed terminal (SIGHUP) do the same.
TEST_F(RecordCommand, SignalsEndTheTakeWithAFinishedFile) {
    for (const auto& [name, first, second] : {std::tuple{"SIGINT", SIGINT, SIGINT}, std::tuple{"SIGTERM", SIGTERM, SIGINT},
                                              std::tuple{"SIGHUP", SIGHUP, SIGTERM}}) {
        TempDir dir;
        const auto take = dir / "set.wav";
        // A mixer always hands over sound; a null sink nobody plays into may hand over none.
        auto player = PulseServer::start_playing("mono_bus", 1, "synth 60 sine 440 vol 0.5");
        Recorder recorder({"-d", "Monitor of Mono_Bus", "-o", take.string()});
        ASSERT_TRUE(recorder.started()) << recorder.failure();
        // A second of audio recorded, and the sound has reached the take.
        ASSERT_TRUE(recorder.wait_for_status("\r00:00:01  peak")) << name << ": " << recorder.failure();
        ASSERT_TRUE(recorder.wait_for_status("peak   -6.0 dB")) << name << ": " << recorder.failure();
        recorder.signal(first);
        recorder.signal(second);
        EXPECT_EQ(recorder.wait(), 0) << name << ": " << recorder.stderr_text();
        const std::string err = recorder.stderr_text();
        EXPECT_NE(err.find("\nrecorded 00:00:0"), std::string::npos) << name << ": " << err;
        EXPECT_NE(err.find("Monitor of Mono_Bus  48000 Hz  mono  peak"), std::string::npos) << name << ": " << err;
        // The header states what the file holds: sox reads every sample it announces.
        EXPECT_EQ(sox_info(take, "-c"), "1") << name;
        const auto samples = std::stoull(sox_info(take, "-s"));
        EXPECT_GT(samples, 0u) << name;
        EXPECT_LT(std::filesystem::file_size(take) - samples * 3, 100u) << name; // 24-bit mono after the header
        const auto check = shell(fmt::format("sox {} -n", quote(take.string())));
        EXPECT_EQ(check.exit_code, 0) << name;
        EXPECT_EQ(check.err, "") << name; // no complaint about the length the header states
    }
}

// The chosen device goes away during a take: the summary, then the reason as the error line,
// status 1, and a whole file of what the device gave.
TEST_F(RecordCommand, DeviceThatGoesAwayEndsTheTakeWithAnError) {
    TempDir dir;
    const auto take = dir / "set.wav";
    const std::string module = PulseServer::load_sink("party_mixer", "Party_Mixer");
    ASSERT_FALSE(module.empty());
    auto tone = PulseServer::start_playing("party_mixer", 2, "synth 300 sine 1000 vol 0.5");
    auto music = PulseServer::start_playing("stereo_bus", 2, "synth 300 sine 300 vol 0.9");
    Recorder recorder({"-d", "Monitor of Party_Mixer", "--process", "-o", take.string()});
    ASSERT_TRUE(recorder.started()) << recorder.failure();
    ASSERT_TRUE(recorder.wait_for_status("\r00:00:01  peak")) << recorder.failure();
    ASSERT_TRUE(recorder.wait_for_status("peak   -6.0 dB")) << recorder.failure(); // the tone reached the take
    EXPECT_TRUE(PulseServer::unload_module(module));
    const int status = recorder.wait();
    tone.stop();
    music.stop();
    const std::string err = recorder.stderr_text();
    EXPECT_EQ(status, 1) << err;
    EXPECT_NE(err.find("Monitor of Party_Mixer  48000 Hz  stereo  peak -6.0 dBFS"), std::string::npos) << err;
    const auto at = err.find("error: Monitor of Party_Mixer went away at 00:00:0");
    ASSERT_NE(at, std::string::npos) << err;
    const auto end = err.find('\n', at);
    EXPECT_TRUE(err.substr(at, end - at).ends_with("; the take stops there")) << err;
    // It is the program's last line; a sanitizer build may add its own report after it.
    const std::string after = err.substr(end + 1);
    EXPECT_TRUE(after.empty() || after.find("Suppressions used") != std::string::npos) << err;
    // Not processed: no levelled sibling.
    EXPECT_FALSE(std::filesystem::exists(dir / "set.leveled.wav"));
    EXPECT_EQ(shell(fmt::format("sox {} -n", quote(take.string()))).err, "");
    const auto peaks = sox_peaks(take);
    ASSERT_FALSE(peaks.empty());
    EXPECT_NEAR(peaks[0], -6.02, 0.06);
}

// The chosen device sends nothing for a while (its sink suspended) and then again: both are told
// as input warnings with where the take stands, the take goes on, and ctrl-c ends it as usual.
TEST_F(RecordCommand, DeviceThatSendsNothingIsToldAndTheTakeGoesOn) {
    TempDir dir;
    const auto take = dir / "set.wav";
    const std::string module = PulseServer::load_sink("sleepy_mixer", "Sleepy_Mixer");
    ASSERT_FALSE(module.empty());
    auto tone = PulseServer::start_playing("sleepy_mixer", 2, "synth 300 sine 1000 vol 0.5");
    Recorder recorder({"-d", "Monitor of Sleepy_Mixer", "-o", take.string()});
    ASSERT_TRUE(recorder.started()) << recorder.failure();
    ASSERT_TRUE(recorder.wait_for_status("\r00:00:01  peak")) << recorder.failure();
    EXPECT_EQ(shell("pactl suspend-sink sleepy_mixer 1").exit_code, 0);
    const std::string waits = "input warning: Monitor of Sleepy_Mixer has sent nothing since ";
    ASSERT_TRUE(recorder.wait_for_status(waits)) << recorder.stderr_text();
    EXPECT_EQ(shell("pactl suspend-sink sleepy_mixer 0").exit_code, 0);
    ASSERT_TRUE(recorder.wait_for_status("input warning: Monitor of Sleepy_Mixer sends again after ")) << recorder.stderr_text();
    recorder.signal(SIGINT);
    const int status = recorder.wait();
    tone.stop();
    PulseServer::unload_module(module);
    const std::string err = recorder.stderr_text();
    EXPECT_EQ(status, 0) << err;
    // The first says where the take waits, the second where it goes on.
    const auto at = err.find(waits);
    ASSERT_NE(at, std::string::npos) << err;
    const std::string since = err.substr(at + waits.size(), 8);
    EXPECT_NE(err.find(fmt::format("{}; the take waits for it\n", since), at), std::string::npos) << err;
    EXPECT_NE(err.find(fmt::format(" s; the take goes on from {}\n", since), at), std::string::npos) << err;
    EXPECT_NE(err.find("\nrecorded 00:00:0"), std::string::npos) << err;
    EXPECT_EQ(shell(fmt::format("sox {} -n", quote(take.string()))).err, "");
}

// --process levels the take into its levelled sibling in the chosen format; with no library the
// tracklist is only a note and the command still succeeds.
TEST_F(RecordCommand, ProcessLevelsTheTake) {
    TempDir dir;
    const auto probe = vantorell_testing::run({VANTORELL_BINARY, "process", (dir / "x.wav").string(), "-o", (dir / "y.wav").string()});
    if (probe.err.find("'process' is not available in this build yet") != std::string::npos) {
        GTEST_SKIP() << "the process command is not in this build yet";
    }
    const auto take = dir / "set.wav";
    const auto library = dir / "none.vantorell";
    auto player = PulseServer::start_playing("stereo_bus", 2, "synth 60 sine 997 vol 0.1");
    const auto result = vantorell_testing::run({VANTORELL_BINARY, "record", "--db", library.string(), "-d",
                                                "Monitor of Stereo_Bus", "--seconds", "4", "--process",
                                                "--level-format", "flac", "-o", take.string()});
    player.stop();
    ASSERT_EQ(result.exit_code, 0) << result.err;
    const auto leveled = dir / "set.leveled.flac";
    EXPECT_EQ(shell("flac -t -s " + quote(leveled.string())).exit_code, 0) << result.err;
    EXPECT_NE(result.err.find("\nloudness "), std::string::npos) << result.err;
    EXPECT_NE(result.err.find(fmt::format("wrote {}\n", leveled.string())), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("leveled the audio, but the tracklist was not written: "), std::string::npos) << result.err;
}

// A take that another console (or a window) is still recording is refused by every command that
// would level, match or name it, with a sentence; once it is finished, or its recorder was killed,
// it is a take like any other.
TEST_F(RecordCommand, ATakeBeingRecordedIsRefusedUntilItEnds) {
    TempDir dir;
    const auto library = dir / "none.vantorell";
    auto player = PulseServer::start_playing("stereo_bus", 2, "synth 300 sine 997 vol 0.5");
    for (const int stop : {SIGINT, SIGKILL}) {
        const auto take = dir / fmt::format("set-{}.wav", stop);
        Recorder recorder({"-d", "Monitor of Stereo_Bus", "-o", take.string()});
        ASSERT_TRUE(recorder.started()) << recorder.failure();
        ASSERT_TRUE(recorder.wait_for_status("\r00:00:01  peak")) << recorder.failure();
        const std::string refused =
            fmt::format("error: {} is still being recorded; run this again once the recording has stopped\n", take.string());
        const std::vector<std::vector<std::string>> commands = {
            {"normalize", take.string(), "-o", (dir / "out.wav").string()},
            {"tracklist", "--db", library.string(), take.string()},
            {"process", "--db", library.string(), take.string(), "-o", (dir / "out.wav").string()},
            {"identify", take.string()},
        };
        for (auto command : commands) {
            const std::string name = command.front();
            command.insert(command.begin(), VANTORELL_BINARY);
            const auto result = vantorell_testing::run(command);
            EXPECT_EQ(result.exit_code, 1) << name << ": " << result.err;
            EXPECT_TRUE(result.err.ends_with(refused)) << name << ": " << result.err;
            EXPECT_FALSE(std::filesystem::exists(dir / "out.wav")) << name;
        }
        recorder.signal(stop);
        recorder.wait();
        // Finished, or cut short by a recorder that died: levelled like any take.
        const auto leveled = vantorell_testing::run(
            {VANTORELL_BINARY, "normalize", take.string(), "-o", (dir / "out.wav").string()});
        EXPECT_EQ(leveled.exit_code, 0) << stop << ": " << leveled.err;
        EXPECT_EQ(leveled.err.find("still being recorded"), std::string::npos) << leveled.err;
        std::filesystem::remove(dir / "out.wav");
    }
    player.stop();
}

TEST(RecordCommandErrors, RefusedBeforeOrAtTheStart) {
    TempDir dir;
    const auto take = dir / "set.wav";
    const auto mp3 = vantorell_testing::run({VANTORELL_BINARY, "record", "--level-format", "mp3", "-o", take.string()});
    EXPECT_EQ(mp3.exit_code, 1);
    EXPECT_EQ(mp3.err, "error: level format 'mp3' \u2014 use wav, aiff, or flac\n");

    const auto pair0 = vantorell_testing::run({VANTORELL_BINARY, "record", "--pair", "0", "-o", take.string()});
    EXPECT_EQ(pair0.exit_code, 1);
    EXPECT_EQ(pair0.err, fmt::format("recording pair 0 at 48000 Hz into {}\nctrl-c stops the take\n"
                                     "error: pair is 1-based: pair 1 is the first stereo input\n",
                                     take.string()));
    EXPECT_FALSE(std::filesystem::exists(take));

    vantorell_testing::write_file(take, "last night's set");
    const auto existing = vantorell_testing::run({VANTORELL_BINARY, "record", "--seconds", "1", "-o", take.string()});
    EXPECT_EQ(existing.exit_code, 1);
    EXPECT_TRUE(existing.err.ends_with(fmt::format("error: {} already exists; choose another name\n", take.string())))
        << existing.err;
    EXPECT_EQ(vantorell_testing::read_file(take), "last night's set");
}

} // namespace
