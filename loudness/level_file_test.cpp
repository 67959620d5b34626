/*
 * Runs whole-file levelling end to end and checks the result with meters that share no code with
 * it. Most tests synthesise an input in a temporary folder, pass it to level_file or
 * level_file_with, then read the output back through sox, ffmpeg, ffprobe, flac or libebur128 and
 * compare those readings with the returned report. The refusal and failure tests check the error's
 * kind and sentence, and also which files the folder holds afterwards, so a leftover temporary
 * file or a damaged earlier output fails them. Progress is tested by collecting the callback's
 * values in a vector and examining their order.
 */
#include "loudness/level.h"

#include <sys/resource.h>

#include <csignal>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <ebur128.h>
#include <gtest/gtest.h>

#include "testing/testing.h"

namespace vantorell_loudness::level {
namespace {

namespace fs = std::filesystem;
using vantorell_testing::must;
using vantorell_testing::quote;
using vantorell_testing::run;
using vantorell_testing::TempDir;

// GoogleTest builds a new fixture object for each test, so each test starts with its own `dir`.
// The tests that compare a full folder listing depend on that.
class LevelFile : public ::testing::Test {
protected:
    // A skip raised here also keeps the test body from running, so on a machine without one of the
    // programs the tests count as skipped, not failed.
    void SetUp() override {
        for (const char* tool : {"sox", "ffmpeg", "ffprobe", "flac"}) {
            if (!vantorell_testing::have_program(tool)) GTEST_SKIP() << tool << " not installed";
        }
    }

    // A file made by sox from `recipe` (what follows the output name on sox's command line).
    fs::path make(const std::string& name, const std::string& format, const std::string& recipe) {
        // The format options stand before the file name because sox applies them to the file that
        // follows, while the effects come last. A second call with the same name replaces the
        // earlier file, which the looping tests use.
        const fs::path path = dir / name;
        must("sox -n " + format + " " + quote(path.string()) + " " + recipe);
        return path;
    }

    TempDir dir;
};

// Integrated loudness as ffmpeg's ebur128 filter measures it.
double ffmpeg_integrated(const fs::path& path) {
    // The ebur128 filter attaches its readings to the audio frames as metadata and ametadata
    // prints them to standard output; the audio itself goes to the null muxer. -nostdin keeps
    // ffmpeg from reading the test runner's input.
    const auto result = run({"ffmpeg", "-nostdin", "-hide_banner", "-nostats", "-i", path.string(), "-af",
                             "ebur128=metadata=1,ametadata=mode=print:key=lavfi.r128.I:file=-", "-f", "null", "-"});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    // The printed value is a running one, repeated as the file plays, so the last occurrence is
    // the reading that covers the whole file.
    const auto at = result.out.rfind("lavfi.r128.I=");
    // NaN fails any EXPECT_NEAR it reaches, so a missing reading cannot pass as a number.
    if (at == std::string::npos) return std::nan("");
    return std::stod(result.out.substr(at + std::strlen("lavfi.r128.I=")));
}

// Stream facts as ffprobe states them.
std::map<std::string, std::string> probe(const fs::path& path) {
    // With noprint_wrappers the output is plain key=value lines, which the loop below splits at
    // the first equals sign. Callers use at(), which throws if ffprobe did not state the fact.
    const auto result = run({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                             "stream=codec_name,sample_rate,channels,bits_per_raw_sample,bits_per_sample,duration_ts",
                             "-of", "default=noprint_wrappers=1", path.string()});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    std::map<std::string, std::string> facts;
    std::size_t start = 0;
    while (start < result.out.size()) {
        const auto end = result.out.find('\n', start);
        const std::string line = result.out.substr(start, end - start);
        if (const auto eq = line.find('='); eq != std::string::npos) facts[line.substr(0, eq)] = line.substr(eq + 1);
        // Needed for a last line without a newline: npos + 1 wraps to 0, and the loop would start
        // over from the beginning without end.
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return facts;
}

// Frames counted by sox.
long long sox_frames(const fs::path& path) {
    // sox counts samples per channel here, so two seconds of stereo at 44100 Hz give 88200, not
    // 176400.
    const auto result = run({"sox", "--i", "-s", path.string()});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    return std::stoll(result.out);
}

// The largest absolute sample as sox reads it (full scale 1.0).
double sox_peak(const fs::path& path) {
    // The stat effect writes its table to standard error, which is why the values are looked up in
    // `err` and not in `out`.
    const auto result = run({"sox", path.string(), "-n", "stat"});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    const auto value = [&](const std::string& key) {
        const auto at = result.err.find(key);
        return at == std::string::npos ? std::nan("") : std::stod(result.err.substr(at + key.size()));
    };
    // The minimum is normally negative and may be the larger excursion: a maximum of 0.5 and a
    // minimum of -0.7 give a peak of 0.7.
    return std::max(std::fabs(value("Maximum amplitude:")), std::fabs(value("Minimum amplitude:")));
}

// The true peak (dBTP) as sox reads it.
double sox_true_peak(const fs::path& path) { return 20.0 * std::log10(vantorell_testing::sox_true_peak(path)); }

// The true peak (dBTP) as libebur128 reads it, from the file's samples as sox decodes them.
double ebur128_true_peak(const fs::path& path, const fs::path& scratch) {
    // The raw file written below has no header, so the rate and channel count have to come from
    // the original file.
    const auto facts = probe(path);
    const auto rate = static_cast<unsigned long>(std::stoul(facts.at("sample_rate")));
    const auto channels = static_cast<unsigned>(std::stoul(facts.at("channels")));
    must("sox " + quote(path.string()) + " -t f32 " + quote(scratch.string()));
    const std::string bytes = vantorell_testing::read_file(scratch);
    // Headerless 32-bit floats: the sample count is the byte count divided by 4, with the channels
    // interleaved.
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    ebur128_state* state = ebur128_init(channels, rate, EBUR128_MODE_TRUE_PEAK);
    EXPECT_NE(state, nullptr);
    // The library counts frames, not samples, hence the division by the channel count.
    EXPECT_EQ(ebur128_add_frames_float(state, samples.data(), samples.size() / channels), EBUR128_SUCCESS);
    double peak = 0;
    for (unsigned c = 0; c < channels; ++c) {
        double channel_peak = 0;
        // This calls the library's three-argument function, although the enclosing function has
        // the same name and hides it from ordinary lookup. It is found through the type of
        // `state`, which belongs to the global namespace.
        EXPECT_EQ(ebur128_true_peak(state, c, &channel_peak), EBUR128_SUCCESS);
        peak = std::max(peak, channel_peak);
    }
    ebur128_destroy(&state);
    // The library gives a linear peak per channel; the loudest channel is converted to dB. A fully
    // silent file would give minus infinity.
    return 20.0 * std::log10(peak);
}

// Bare file names in sorted order, because directory iteration has no defined order. Hidden files
// are listed too, so a leftover under any name shows up.
std::vector<fs::path> listing(const fs::path& folder) {
    std::vector<fs::path> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// A 32-bit float WAV file holding `samples` (interleaved), which may hold NaN and infinity.
void write_float_wav(const fs::path& path, const std::vector<float>& samples, std::uint32_t rate, std::uint16_t channels) {
    std::string bytes;
    // Appends the value's bytes as they lie in memory, so the field's width is set by the
    // argument's type and the byte order by the machine. WAV fields are little-endian, which holds
    // here on a little-endian host.
    const auto put = [&](auto value) { bytes.append(reinterpret_cast<const char*>(&value), sizeof value); };
    const auto data_size = static_cast<std::uint32_t>(samples.size() * 4);
    bytes += "RIFF";
    // The RIFF size leaves out its own first 8 bytes: 4 for "WAVE", 24 for the format chunk and 8
    // for the data chunk's header make 36, plus the samples. With no samples the file is a bare
    // 44-byte header.
    put(std::uint32_t{36 + data_size});
    bytes += "WAVEfmt ";
    // Length of the format fields that follow: 2 + 2 + 4 + 4 + 2 + 2 = 16 bytes.
    put(std::uint32_t{16});
    put(std::uint16_t{3});  // IEEE float
    put(channels);
    put(rate);
    // Bytes per second, then bytes per frame: stereo at 44100 Hz gives 352800 and 8.
    put(std::uint32_t{rate * channels * 4u});
    put(static_cast<std::uint16_t>(channels * 4));
    put(std::uint16_t{32});
    bytes += "data";
    put(data_size);
    bytes.append(reinterpret_cast<const char*>(samples.data()), data_size);
    vantorell_testing::write_file(path, bytes);
}

TEST_F(LevelFile, ToneReachesTheTargetUnderTheCeiling) {
    // A stereo tone peaking at -20 dBFS reads -20 LUFS.
    const auto input = make("tone.wav", "-r 44100 -c 2 -b 16", "synth 20 sine 1000 gain -20");
    for (const char* name : {"out.wav", "out.flac", "out.aiff"}) {
        SCOPED_TRACE(name);
        const fs::path output = dir / name;
        // The default target is -14 LUFS, so this tone needs 6 dB, within the 8 dB boost limit.
        // That is why the target can be reached exactly. The output's extension picks the format
        // written.
        auto report = level_file(input, output, {});
        ASSERT_TRUE(report) << report.error().text();

        // The meter behind the report reads slightly lower than ffmpeg, by about 0.047 dB at 44100
        // Hz (see a0_offset_db in level_test.cpp). The tolerance has to cover that offset.
        EXPECT_NEAR(ffmpeg_integrated(output), -14.0, 0.06);
        EXPECT_LE(sox_peak(output), std::pow(10.0, -1.0 / 20.0));
        const auto facts = probe(output);
        EXPECT_EQ(facts.at("sample_rate"), "44100");
        EXPECT_EQ(facts.at("channels"), "2");
        if (std::string(name) == "out.flac") {
            // ffprobe states FLAC's depth as bits_per_raw_sample and that of PCM files as
            // bits_per_sample, so the two branches read different keys.
            EXPECT_EQ(facts.at("bits_per_raw_sample"), "24");
            const auto test = run({"flac", "-t", "-s", output.string()});
            EXPECT_EQ(test.exit_code, 0) << test.err;
            // The FLAC writer fills its last 4096-frame block with silence.
            EXPECT_EQ(sox_frames(output), (sox_frames(input) + 4095) / 4096 * 4096);
        } else {
            EXPECT_EQ(facts.at("bits_per_sample"), "24");
            EXPECT_EQ(sox_frames(output), sox_frames(input));
        }

        EXPECT_NEAR(report->lufs_in, -20.0, 0.1);
        EXPECT_NEAR(report->lufs_out, -14.0, 0.1);
        EXPECT_NEAR(report->range_in, 0.0, 0.01);
        // The small allowance is for float rounding in the conversion to dB.
        EXPECT_LE(report->true_peak, -1.0f + 1e-5f);
        EXPECT_EQ(report->sample_rate, 44100u);
        EXPECT_EQ(report->channels, 2u);
    }
    // The input and the three outputs and nothing else: a successful run leaves no temporary file.
    EXPECT_EQ(listing(dir.path()), (std::vector<fs::path>{"out.aiff", "out.flac", "out.wav", "tone.wav"}));
}

TEST_F(LevelFile, LoudPeaksAreHeldUnderTheCeiling) {
    // Noise boosted by 8 dB whose peaks would reach about -4 dBFS: the limiter holds them at -6.
    const auto input = make("loud.wav", "-r 48000 -c 2 -b 24", "synth 10 whitenoise gain -12");
    const fs::path output = dir / "out.wav";
    auto report = level_file(input, output, {.target_lufs = -5.0f, .true_peak = -6.0f});
    ASSERT_TRUE(report) << report.error().text();
    // One step of a 24-bit sample is allowed on top, since rounding to the file's depth can lift a
    // sample that sits at the ceiling.
    EXPECT_LE(sox_peak(output), std::pow(10.0, -6.0 / 20.0) + 1.0 / 8388607);
    EXPECT_LE(report->true_peak, -6.0f + 1e-5f);
    // A lower bound as well, so that a limiter that cuts far more than it must would fail.
    EXPECT_GT(report->true_peak, -8.0f);
    // Checks the premise of the test: with the full 8 dB boost the input's peak would pass -5
    // dBFS, more than 1 dB over the ceiling. Otherwise the limits above could hold without any
    // limiting.
    ASSERT_GT(sox_peak(input) * std::pow(10.0, 8.0 / 20.0), std::pow(10.0, -5.0 / 20.0));  // the limiter had work
    // The report's meter reads about 0.043 dB below ffmpeg's at 48 kHz, so the comparison is
    // centred on that offset. The tolerance is tight enough that losing the offset would fail.
    EXPECT_NEAR(report->lufs_out, ffmpeg_integrated(output) - 0.04, 0.02);
}

TEST_F(LevelFile, MusicNearTheTopOfTheBandKeepsItsTruePeakUnderTheCeiling) {
    // Content whose inter-sample peaks stand well above its samples: hi-hats, distorted basses, a
    // hard-limited master and real music. A mix's quiet stretch is boosted, and the boost is still
    // there when the next loud record comes in, so each loud piece follows a quiet copy of itself
    // and the limiter has to hold it. Levelled with the default settings (-14 LUFS, ceiling
    // -1 dBTP), the output's true peak is read by two independent meters: both must find it at most
    // 0.1 dB over the ceiling, and the report must state what the closer of them reads.
    const std::string music = "/usr/share/games/singularity/music";
    // A 30 ms burst followed by 95 ms of silence lasts 125 ms; played once and repeated 31 times
    // it makes 4 s, the same length as the bass it is mixed with in LimitedMaster.
    const std::string hats = "synth 0.03 whitenoise highpass 7000 fade 0 0.03 0.028 gain -2 pad 0 0.095 repeat 31";
    const std::string bass = "synth 4 sawtooth 55 overdrive 20 gain -4";
    struct Case {
        const char* name;
        std::string loud;  // makes loud.wav
    };
    // Each recipe is a shell command run inside the case's own folder, which is why it can use
    // bare file names. -R makes sox's random numbers repeatable, so noise and dither are the same
    // on each run.
    const Case cases[] = {
        {"HiHats", "sox -R -n -r 44100 -c 2 -b 24 loud.wav " + hats},
        {"DistortedBass", "sox -R -n -r 44100 -c 2 -b 24 loud.wav " + bass},
        {"SquareBassAt48k", "sox -R -n -r 48000 -c 2 -b 24 loud.wav synth 4 square 41 square 82 overdrive 10 gain -3"},
        {"LimitedMaster", "sox -R -n -r 44100 -c 2 -b 24 hats.wav " + hats + " && sox -R -n -r 44100 -c 2 -b 24 bass.wav " +
                              bass + " && sox -R -m hats.wav bass.wav -b 24 mix.wav && "
                                     "sox -R mix.wav loud.wav compand 0.001,0.05 -60,-60,-12,-3,0,-1 -3 0"},
        {"RealMusic", "sox -R " + quote(music + "/Aberrations.ogg") + " -b 24 loud.wav trim 60 6"},
        {"RealMusicClippedMaster", "sox -R " + quote(music + "/Coherence.ogg") + " -b 24 loud.wav trim 30 6 gain -n 0 gain 9"},
    };
    // Has to equal the default ceiling in LevelParams, because level_file is called with default
    // settings below.
    const double ceiling = -1.0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Missing music fails its own cases and moves on, so the synthesised ones are still
        // tested.
        if (c.loud.find(music) != std::string::npos && !fs::is_directory(music)) {
            ADD_FAILURE() << music << " is missing: scripts/setup installs singularity-music";
            continue;
        }
        // A new folder per case, since the recipes all write loud.wav and the steps after them
        // write quiet.wav and in.wav.
        TempDir work;
        // sox warns when a recipe clips, as a limited master does; only its exit status counts.
        const auto made = vantorell_testing::shell("cd " + quote(work.path().string()) + " && " + c.loud +
                                                   " && sox -R loud.wav quiet.wav gain -12 && sox -R quiet.wav loud.wav in.wav");
        // in.wav now holds the copy lowered by 12 dB followed by the loud piece, because sox joins
        // its inputs end to end.
        ASSERT_EQ(made.exit_code, 0) << made.err;
        const fs::path output = work / "out.wav";
        auto report = level_file(work / "in.wav", output, {});
        ASSERT_TRUE(report) << report.error().text();

        const double by_sox = sox_true_peak(output);
        const double by_ebur128 = ebur128_true_peak(output, work / "out.f32");
        EXPECT_LE(by_sox, ceiling + 0.1) << "sox reads " << by_sox << " dBTP";
        EXPECT_LE(by_ebur128, ceiling + 0.1) << "libebur128 reads " << by_ebur128 << " dBTP";
        // The report against sox's reading: libebur128's interpolator falls off towards the top
        // of the band and reads the hi-hats half a decibel low.
        EXPECT_NEAR(report->true_peak, by_sox, 0.2) << "sox reads " << by_sox << " dBTP";
    }
}

TEST_F(LevelFile, MonoAtEightKilohertzLevels) {
    const auto input = make("mono.wav", "-r 8000 -c 1 -b 16", "synth 12 sine 440 gain -30");
    const fs::path output = dir / "out.wav";
    auto report = level_file(input, output, {});
    ASSERT_TRUE(report) << report.error().text();
    EXPECT_EQ(sox_frames(output), sox_frames(input));
    // Compared with the measured input, not with a fixed figure, so the test does not depend on
    // how the meter weighs a 440 Hz mono tone. Without the cap the gain would head for the -14
    // LUFS target.
    EXPECT_NEAR(report->lufs_out, report->lufs_in + 8.0, 0.1);  // the boost is capped at 8 dB
}

TEST_F(LevelFile, StreamsShorterThanTheLookaheadComeOutWhole) {
    // The suffix "s" means samples to sox. The lookahead at 44100 Hz is 441 frames, so streams of
    // 100 and 1 frames leave the limiter entirely through its flush. 4000 frames outlast the
    // lookahead but do not fill one 4410-frame metering block.
    for (const char* length : {"100s", "1s", "4000s"}) {
        SCOPED_TRACE(length);
        const auto input = make("short.wav", "-r 44100 -c 2 -b 16", std::string("synth ") + length + " sine 500");
        // The same output name in each round, so the second and third runs also replace an
        // existing file.
        const fs::path output = dir / "short.out.wav";
        auto report = level_file(input, output, {});
        ASSERT_TRUE(report) << report.error().text();
        EXPECT_EQ(sox_frames(output), sox_frames(input));
    }
}

TEST_F(LevelFile, EmptyInputGivesEmptyOutput) {
    const fs::path input = dir / "empty.wav";
    write_float_wav(input, {}, 44100, 2);
    const fs::path output = dir / "out.wav";
    std::vector<float> calls;
    auto report = level_file_with(input, output, {}, [&](float f) { calls.push_back(f); });
    ASSERT_TRUE(report) << report.error().text();
    EXPECT_EQ(sox_frames(output), 0);
    // -200 is what the measures return when there are no blocks to measure, and -120 below is the
    // reported true peak of a stream without samples. Both are finite, so callers need no special
    // case for minus infinity.
    EXPECT_EQ(report->lufs_in, -200.0f);
    EXPECT_EQ(report->lufs_out, -200.0f);
    EXPECT_EQ(report->range_in, 0.0f);
    EXPECT_EQ(report->range_out, 0.0f);
    EXPECT_EQ(report->true_peak, -120.0f);
    // With no frames there is no fraction to report, but the closing call with 1.0 still comes.
    EXPECT_EQ(calls, std::vector<float>{1.0f});
}

TEST_F(LevelFile, NonFiniteSamplesCountAsSilence) {
    // A float file with a NaN and infinities early on: the rest must still be levelled.
    std::vector<float> samples(2 * 44100 * 12);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i] = 0.1f * static_cast<float>(std::sin(2 * M_PI * 1000.0 * static_cast<double>(i / 2) / 44100.0));
    }
    // The indexes count interleaved samples: this one is the right channel at 1 s, the next two
    // are the left channel at 1.5 s and 2 s. The meter's filters are recursive, so a NaN let into
    // them would spoil the readings of everything after it.
    samples[2 * 44100 + 1] = std::numeric_limits<float>::quiet_NaN();
    samples[3 * 44100] = std::numeric_limits<float>::infinity();
    samples[4 * 44100] = -std::numeric_limits<float>::infinity();
    const fs::path input = dir / "poisoned.wav";
    write_float_wav(input, samples, 44100, 2);
    const fs::path output = dir / "out.wav";
    auto report = level_file(input, output, {});
    ASSERT_TRUE(report) << report.error().text();
    // Three silenced samples out of more than a million do not move the reading noticeably.
    EXPECT_NEAR(report->lufs_in, -20.0, 0.1);
    EXPECT_NEAR(ffmpeg_integrated(output), -14.0, 0.1);
    EXPECT_LE(sox_peak(output), std::pow(10.0, -1.0 / 20.0));
}

TEST_F(LevelFile, ProgressRisesToOne) {
    const auto input = make("tone.wav", "-r 44100 -c 2 -b 16", "synth 30 sine 1000 gain -20");
    std::vector<float> calls;
    auto report = level_file_with(input, dir / "out.flac", {}, [&](float f) { calls.push_back(f); });
    ASSERT_TRUE(report) << report.error().text();
    ASSERT_GE(calls.size(), 3u);
    // The second pass may end at 1.0 before the final call.
    EXPECT_EQ(calls.back(), 1.0f);
    EXPECT_LE(std::count(calls.begin(), calls.end(), 1.0f), 2);
    // Percentages 0 to 100 are 101 values, so two passes and the closing call make at most 203.
    EXPECT_LE(calls.size(), 2u * 101u + 1u);  // once per whole percent and pass
    bool second_pass = false;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        // Progress may repeat a value but must not fall, not even where the second pass takes over
        // from the first.
        if (i > 0) {
            EXPECT_GE(calls[i], calls[i - 1]) << i;
        }
        if (calls[i] > 0.45f) second_pass = true;
        if (!second_pass) {
            EXPECT_LE(calls[i], 0.45f);
        }
    }
    EXPECT_TRUE(second_pass);
    // The first pass covers 0 to 0.45, so this demands that the first call comes within the first
    // tenth of that pass, at 0.045 or less.
    EXPECT_LE(calls.front(), 0.45f * 0.1f);
}

TEST_F(LevelFile, NoProgressWithoutAStatedLength) {
    // The reader states no length for MP3 files.
    const fs::path input = dir / "take.mp3";
    must("ffmpeg -nostdin -v error -f lavfi -i sine=frequency=440:duration=5 -ac 2 -c:a libmp3lame " +
         quote(input.string()));
    std::vector<float> calls;
    auto report = level_file_with(input, dir / "out.wav", {}, [&](float f) { calls.push_back(f); });
    ASSERT_TRUE(report) << report.error().text();
    // Without a length no fraction can be worked out, so the caller hears nothing until the
    // closing 1.0.
    EXPECT_EQ(calls, std::vector<float>{1.0f});
}

// ---- Refusals ----

TEST_F(LevelFile, RefusesToWriteOverTheInput) {
    const auto input = make("take.wav", "-r 44100 -c 2 -b 16", "synth 2 sine 440");
    // Kept so that the end of the test can show that no attempt opened the recording for writing
    // and truncated it.
    const std::string before = vantorell_testing::read_file(input);
    fs::create_symlink(input, dir / "link.wav");
    fs::create_hard_link(input, dir / "hard.wav");
    struct Case {
        const char* name;
        fs::path output;
    };
    // Two kinds of disguise. The middle cases spell the same path differently; the links are other
    // names for the same file, and a hard link cannot be recognised from its path at all. The
    // trailing separator is awkward in another way: the system will not look up a regular file
    // under such a path, so asking whether both paths lead to one file is not enough.
    const Case cases[] = {
        {"SamePath", input},
        {"TrailingSeparator", input.string() + "/"},
        {"DoubledSeparator", (dir.path() / "").string() + "/take.wav"},
        {"DotComponent", dir.path() / "." / "take.wav"},
        {"SymbolicLink", dir / "link.wav"},
        {"HardLink", dir / "hard.wav"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto report = level_file(input, c.output, {});
        ASSERT_FALSE(report);
        ASSERT_NE(report.error().get<LoudnessError::Message>(), nullptr);
        EXPECT_EQ(report.error().text(), "refusing to overwrite the recording; choose a different output path");
        // No system call failed, so there is no underlying error to hand on.
        EXPECT_EQ(report.error().cause(), nullptr);
    }
    EXPECT_EQ(vantorell_testing::read_file(input), before);
    EXPECT_EQ(listing(dir.path()), (std::vector<fs::path>{"hard.wav", "link.wav", "take.wav"}));
}

TEST_F(LevelFile, RefusesUnusableSettingsBeforeOpeningAnything) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const std::string finite = "the leveling settings have to be finite numbers";
    const std::string inverted = "the maximum boost cannot be less than minus the maximum cut";
    struct Case {
        const char* name;
        LevelParams params;
        std::string sentence;
    };
    // Each case spoils one setting and leaves the rest at their defaults, except the last: a boost
    // of at most -13 dB and a cut of at most 12 dB leave no gain that satisfies both. plan_gains
    // itself accepts a NaN time constant, so the refusal has to come from level_file.
    const Case cases[] = {
        {"NanTarget", {.target_lufs = nan}, finite},
        {"NanBoost", {.max_boost = nan}, finite},
        {"InfiniteCut", {.max_cut = inf}, finite},
        {"NanTau", {.tau = nan}, finite},
        {"InfiniteTau", {.tau = inf}, finite},
        {"NanCeiling", {.true_peak = nan}, finite},
        {"InvertedLimits", {.max_boost = -13.0f, .max_cut = 12.0f}, inverted},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The input does not exist: the refusal comes before any attempt to open it.
        auto report = level_file(dir / "missing.wav", dir / "out.wav", c.params);
        ASSERT_FALSE(report);
        // Either kind is accepted here; the sentence on the next line tells the two apart.
        EXPECT_TRUE(report.error().get<LoudnessError::NotFinite>() || report.error().get<LoudnessError::NoGainRange>());
        EXPECT_EQ(report.error().text(), c.sentence);
    }
    // Equal limits are fine: a fixed gain of -12 dB.
    const auto input = make("take.wav", "-r 44100 -c 2 -b 16", "synth 5 sine 440 gain -10");
    // The gain is held between -12 and -12 dB, so the target has no influence and the loudness
    // falls by exactly that amount.
    auto report = level_file(input, dir / "out.wav", {.max_boost = -12.0f, .max_cut = 12.0f});
    ASSERT_TRUE(report) << report.error().text();
    EXPECT_NEAR(report->lufs_out, report->lufs_in - 12.0f, 0.05);
}

TEST_F(LevelFile, RefusesFormatsItCannotLevel) {
    struct Case {
        const char* name;
        std::string format;
        std::string sentence;
    };
    const Case cases[] = {
        {"TooManyChannels", "-r 8000 -c 17 -b 16", "cannot level 17 channels at 8000 Hz"},
        {"RateTooLow", "-r 999 -c 1 -b 16", "cannot level 1 channels at 999 Hz"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto input = make("odd.wav", c.format, "synth 1 sine 100");
        auto report = level_file(input, dir / "out.wav", {});
        ASSERT_FALSE(report);
        EXPECT_EQ(report.error().text(), c.sentence);
        // The refusal comes before an output file is created.
        EXPECT_FALSE(fs::exists(dir / "out.wav"));
    }
    const auto input = make("take.wav", "-r 44100 -c 2 -b 16", "synth 1 sine 100");
    // Both values are finite and so pass the check for finite settings; a separate check has to
    // refuse them.
    for (float tau : {0.0f, -1.0f}) {
        auto report = level_file(input, dir / "out.wav", {.tau = tau});
        ASSERT_FALSE(report);
        EXPECT_EQ(report.error().text(), "the leveling time constant has to be positive");
    }
}

TEST_F(LevelFile, AudioErrorsAreHandedOn) {
    auto missing = level_file(dir / "missing.wav", dir / "out.wav", {});
    ASSERT_FALSE(missing);
    ASSERT_NE(missing.error().get<LoudnessError::Audio>(), nullptr);
    EXPECT_EQ(missing.error().text(),
              "could not open " + (dir / "missing.wav").string() + ": No such file or directory (os error 2)");
    ASSERT_NE(missing.error().cause(), nullptr);
    // The system's error code stays available behind the sentence, so callers can react to it
    // without parsing text.
    EXPECT_EQ(missing.error().cause()->code(), ENOENT);

    // An output that is neither WAV, AIFF nor FLAC fails after the first pass with the writer's
    // sentence about the path the caller gave, and leaves nothing behind.
    const auto input = make("take.wav", "-r 44100 -c 2 -b 16", "synth 1 sine 440");
    std::vector<float> calls;
    auto mp3 = level_file_with(input, dir / "out.mp3", {}, [&](float f) { calls.push_back(f); });
    ASSERT_FALSE(mp3);
    ASSERT_NE(mp3.error().get<LoudnessError::Audio>(), nullptr);
    EXPECT_EQ(mp3.error().text(), "could not write " + (dir / "out.mp3").string() +
                                      ": MP3 is encoded from the leveled file, not written as the take.");
    ASSERT_FALSE(calls.empty());
    // The last progress value is the end of the first pass: the whole input was measured before
    // the output's name was refused, and the second pass reported nothing.
    EXPECT_EQ(calls.back(), 0.45f);
    auto ogg = level_file(input, dir / "out.ogg", {});
    ASSERT_FALSE(ogg);
    EXPECT_EQ(ogg.error().text(), "could not write " + (dir / "out.ogg").string() +
                                      ": use a .wav, .aiff, .aif, or .flac name. MP3 is written from the leveled file.");
    // Also covers the first call, whose missing input must not leave an out.wav.
    EXPECT_EQ(listing(dir.path()), std::vector<fs::path>{"take.wav"});
}

TEST_F(LevelFile, FailureKeepsTheEarlierOutput) {
    // Made before the size limit is set, since this file alone is about 1.7 MB and sox would run
    // into the limit too.
    const auto input = make("take.wav", "-r 44100 -c 2 -b 16", "synth 10 sine 440 gain -20");
    const fs::path output = dir / "out.wav";
    vantorell_testing::write_file(output, "an earlier levelled file");

    // A file size limit makes the second pass fail part way through its writing.
    struct rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Crossing the limit raises SIGXFSZ, which ends the process by default. Ignored, it lets the
    // write fail with an ordinary error that level_file can return, so this has to come before the
    // limit is set.
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    // 200000 bytes is far below the roughly 2.6 MB that 10 s of 24-bit stereo needs. Changing the
    // soft limit alone leaves the hard one in place, so the old value can be restored without
    // privileges.
    small.rlim_cur = 200000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    auto report = level_file(input, output, {});
    // Restored before any assertion, because a failed ASSERT returns at once and would leave the
    // limit on every later test in the process.
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, old_handler);

    ASSERT_FALSE(report);
    ASSERT_NE(report.error().get<LoudnessError::Audio>(), nullptr);
    // The message has to name the path the caller gave, not that of a temporary file.
    EXPECT_NE(report.error().text().find(output.string()), std::string::npos) << report.error().text();
    // The earlier file survives a write that broke off part way, so the new audio cannot have been
    // written straight into it.
    EXPECT_EQ(vantorell_testing::read_file(output), "an earlier levelled file");
    EXPECT_EQ(listing(dir.path()), (std::vector<fs::path>{"out.wav", "take.wav"}));

    // An output path that is a folder: the finished file cannot take its place.
    fs::create_directory(dir / "folder.wav");
    auto folder = level_file(input, dir / "folder.wav", {});
    ASSERT_FALSE(folder);
    EXPECT_TRUE(fs::is_directory(dir / "folder.wav"));
    // The levelled audio was complete when the last step failed, and it too has to be removed.
    EXPECT_EQ(listing(dir.path()), (std::vector<fs::path>{"folder.wav", "out.wav", "take.wav"}));
}

} // namespace
} // namespace vantorell_loudness::level
