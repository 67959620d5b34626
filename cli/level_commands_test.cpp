// The levelling commands run as a program on audio made here with sox
// and ffmpeg; results checked with ffprobe, sox and ffmpeg's loudness meter.
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "cli/cli_testing.h"
#include "testing/testing.h"

namespace vantorell_cli {
namespace {

using vantorell_testing::CommandResult;
using vantorell_testing::must;
using vantorell_testing::quote;
using vantorell_testing::read_file;
using vantorell_testing::run;
using vantorell_testing::shell;
using vantorell_testing::TempDir;

using testing::q;
using testing::vantorell;

// Levels quiet pink noise into a 24-bit FLAC and compares the loudness and true peak that the
// program states with ffmpeg's own readings of the two files.
TEST(LevellingCommands, NormalizeMatchesAnIndependentMeter) {
    TempDir work;
    const auto input = work / "quiet.wav";
    // -R makes sox's noise the same in each run, so the readings do not drift between runs.
    must(fmt::format("sox -R -n -r 48000 -c 2 -b 24 {} synth 20 pinknoise vol 0.05", q(input)));
    const auto output = work / "loud.flac";
    auto result = vantorell({"normalize", input.string(), "-o", output.string()});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, "");
    std::smatch m;
    const std::string err = result.err;
    // regex_match has to cover the whole of stderr, so an extra line fails the test. The groups
    // are loudness in, loudness out, true peak and output path.
    ASSERT_TRUE(std::regex_match(err, m,
                                 std::regex(R"(loudness (-?\d+\.\d) -> (-?\d+\.\d) LUFS   range -?\d+\.\d -> -?\d+\.\d LU   )"
                                            R"(true peak (-?\d+\.\d) dBTP\nwrote (.*)\n)")))
        << err;
    EXPECT_EQ(m[4].str(), output.string());

    // The file name alone asks for FLAC; sample rate, channel count and 24-bit depth have to come
    // through from the input.
    auto probe = run({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,sample_rate,channels,bits_per_raw_sample",
                      "-of", "csv=p=0", output.string()});
    EXPECT_EQ(probe.out, "flac,48000,2,24\n");
    EXPECT_EQ(shell("sox --i -r " + q(output)).out, "48000\n");

    // ffmpeg reports on stderr, hence the redirect. The pattern starts at the summary's
    // "Integrated loudness" heading because the filter also logs running I: values while it works.
    auto measure = [](const std::filesystem::path& file) {
        auto r = shell("ffmpeg -hide_banner -nostats -i " + quote(file.string()) + " -af ebur128 -f null - 2>&1");
        std::smatch s;
        std::regex integrated(R"(Integrated loudness:\s*\n\s*I:\s*(-?\d+\.\d) LUFS)");
        EXPECT_TRUE(std::regex_search(r.out, s, integrated)) << r.out;
        return std::stod(s[1]);
    };
    // Both meters print one decimal; allow for that rounding on top of the 0.1 LU.
    constexpr double tolerance = 0.1 + 1e-6;
    // The extra 1e-6 absorbs binary error: two readings one decimal step apart, such as -14.0 and
    // -14.1, can differ by slightly more than 0.1 as doubles.
    EXPECT_NEAR(std::stod(m[1]), measure(input), tolerance);
    EXPECT_NEAR(std::stod(m[2]), measure(output), tolerance);

    // The true peak stated is the output's, as ffmpeg's true-peak meter reads it (four times
    // oversampled), within 0.2 dB and the rounding of both.
    auto true_peak = shell("ffmpeg -hide_banner -nostats -i " + quote(output.string()) +
                           " -af ebur128=peak=true -f null - 2>&1");
    std::smatch t;
    // This section of the summary appears because of peak=true. ffmpeg labels the value dBFS where
    // the program says dBTP.
    ASSERT_TRUE(std::regex_search(true_peak.out, t, std::regex(R"(True peak:\s*\n\s*Peak:\s*(-?\d+\.\d) dBFS)")))
        << true_peak.out;
    EXPECT_NEAR(std::stod(m[3]), std::stod(t[1]), 0.2 + 0.1 + 1e-6);
}

TEST(LevellingCommands, NormalizeHoldsTheTruePeakCeilingOnHiHats) {
    // Hi-hats whose inter-sample peaks stand above their samples, after a quiet copy of
    // themselves that leaves the boost up when they come in: levelled with the defaults, they
    // stay under the -1 dBTP ceiling as ffmpeg's true-peak meter reads them, and the line states
    // that reading.
    TempDir work;
    const auto input = work / "hats.wav";
    // Each burst lasts 0.03 s and is padded with 0.095 s of silence, 0.125 s in all. Repeating it
    // 39 times gives 40 bursts, or 5 s. A copy 12 dB lower is put in front, so the input is 10 s
    // long with the jump in the middle. The cd keeps loud.wav and quiet.wav inside the temporary
    // folder.
    must(fmt::format("cd {} && sox -R -n -r 44100 -c 2 -b 24 loud.wav synth 0.03 whitenoise highpass 7000 "
                     "fade 0 0.03 0.028 gain -2 pad 0 0.095 repeat 39 && sox -R loud.wav quiet.wav gain -12 && "
                     "sox -R quiet.wav loud.wav {}",
                     q(work.path()), q(input)));
    const auto output = work / "leveled.wav";
    auto result = vantorell({"normalize", input.string(), "-o", output.string()});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    std::smatch m;
    const std::string err = result.err;
    ASSERT_TRUE(std::regex_search(err, m, std::regex(R"(true peak (-?\d+\.\d) dBTP\n)"))) << err;

    auto meter = shell("ffmpeg -hide_banner -nostats -i " + quote(output.string()) + " -af ebur128=peak=true -f null - 2>&1");
    std::smatch t;
    ASSERT_TRUE(std::regex_search(meter.out, t, std::regex(R"(True peak:\s*\n\s*Peak:\s*(-?\d+\.\d) dBFS)")))
        << meter.out;
    const double read = std::stod(t[1]);
    // The meter prints one decimal, so a reading of -0.9 still passes against the -1 ceiling.
    EXPECT_LE(read, -1.0 + 0.1 + 1e-6);
    EXPECT_NEAR(std::stod(m[1]), read, 0.2 + 0.1 + 1e-6);
}

// The input is a good file, so the settings alone cause the refusal, and it must come before an
// output file is created.
TEST(LevellingCommands, UnusableSettingsEndWithASentence) {
    TempDir work;
    const auto input = work / "in.wav";
    must("sox -n -r 44100 -c 2 " + q(input) + " synth 2 sine 440");
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    const std::string in = input.string();
    const std::string leveled = (work / "out.wav").string();
    // Negative values are joined to their option with an equals sign, which keeps the leading dash
    // from standing as an argument of its own. In the last case -20 is below -12, the negated cut.
    const Case cases[] = {
        {{"normalize", in, "-o", leveled, "--tau", "nan"}, "error: --tau has to be a finite number, not nan\n"},
        {{"normalize", in, "-o", leveled, "--target-lufs=-inf"}, "error: --target-lufs has to be a finite number, not -inf\n"},
        {{"normalize", in, "-o", leveled, "--max-boost=-20", "--max-cut", "12"},
         "error: --max-boost -20 is below the negated --max-cut 12, so no gain is allowed; the boost has to be at least "
         "-12\n"},
    };
    for (const Case& c : cases) {
        auto result = vantorell(c.args);
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.err, c.error);
        EXPECT_FALSE(std::filesystem::exists(leveled));
    }
}

// Compares the whole of stderr, so a cause printed twice or a stray progress line would fail. The
// lines carry no "leveling" context, since normalize does not add one.
TEST(LevellingCommands, ErrorLines) {
    TempDir work;
    const auto existing = work / "in.wav";
    must("sox -n -r 44100 -c 1 " + q(existing) + " synth 1 sine 440");
    const auto missing = (work / "missing.wav").string();
    const std::string enoent = "No such file or directory (os error 2)";
    // Nothing reads from this FIFO, so an ordinary blocking open for writing would hang the test
    // instead of ending it. The expected error therefore also shows that the program looks at the
    // kind of file first.
    ASSERT_EQ(::mkfifo((work / "pipe.wav").c_str(), 0644), 0);
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string error_line;
    };
    // The second case expects the path twice, once from the failed open and once from its cause.
    // The third gives one path as both input and output, and the recording must be refused as a
    // target. The fourth is refused for its extension.
    const Case cases[] = {
        // The open failure carries the system's text and hands it on as its cause: said once.
        {"missing input", {"normalize", missing, "-o", (work / "o.wav").string()},
         fmt::format("error: could not open {}: {}\n", missing, enoent)},
        {"a FIFO as the output", {"normalize", existing.string(), "-o", (work / "pipe.wav").string()},
         fmt::format("error: could not open {0}: {0} is not a regular file, so it was not replaced\n",
                     (work / "pipe.wav").string())},
        {"output onto the input", {"normalize", existing.string(), "-o", existing.string()},
         "error: refusing to overwrite the recording; choose a different output path\n"},
        {"an MP3 output", {"normalize", existing.string(), "-o", (work / "o.mp3").string()},
         fmt::format("error: could not write {}: MP3 is encoded from the leveled file, not written as the take.\n",
                     (work / "o.mp3").string())},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = vantorell(c.args);
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, c.error_line);
    }
}

} // namespace
} // namespace vantorell_cli
