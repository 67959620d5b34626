// The waveform scan: against sox's own figures, and in the background (a dropped receiver stops
// it, the last two waves answer at once).
#include "ui/player/wave_scan.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/testing.h"

namespace vantorell_ui::play {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using vantorell_testing::TempDir;

class WaveScan : public ::testing::Test {
protected:
    fs::path make(const std::string& name, const std::string& recipe) {
        const fs::path path = dir_.path() / name;
        vantorell_testing::must(fmt::format(fmt::runtime("sox -q -n " + recipe), path.string()));
        return path;
    }

    // sox's largest absolute sample value over all channels of `path` (or of a part of it, given
    // as trim arguments in samples).
    static double sox_peak(const fs::path& path, const std::string& trim = "") {
        const auto run = vantorell_testing::shell(fmt::format("sox {} -n {} stat 2>&1", path.string(), trim));
        const std::regex maximum(R"(Maximum amplitude:\s+(\S+))"), minimum(R"(Minimum amplitude:\s+(\S+))");
        std::smatch high, low;
        if (!std::regex_search(run.out, high, maximum) || !std::regex_search(run.out, low, minimum)) {
            ADD_FAILURE() << run.out;
            return 0.0;
        }
        return std::max(std::strtod(high[1].str().c_str(), nullptr), -std::strtod(low[1].str().c_str(), nullptr));
    }

    static double largest(const Wave& wave) {
        double peak = 0.0;
        for (auto [low, high] : wave.peaks) peak = std::max({peak, -double(low), double(high)});
        return peak;
    }

    TempDir dir_;
};

TEST_F(WaveScan, ColumnsAndDurationFollowTheFile) {
    struct Case {
        std::string name;
        std::string recipe;  // the sox format and synth
        std::size_t columns;
        std::uint64_t duration_ms;
    };
    const Case cases[] = {
        {"ten seconds at 44.1 kHz: 200 bins of 2205 frames", "-r 44100 -c 2 -b 16 {} synth 10 pinknoise", 200, 10000},
        {"one hour at 8 kHz: 72000 bins in 900 columns of 80", "-r 8000 -c 1 -b 16 {} synth 3600 sine 300", 900,
         3600000},
        {"a partial last bin is a column too", "-r 48000 -c 2 -b 16 {} synth 1.01 sine 100", 21, 1010},
        {"below 40 Hz a bin is one frame", "-r 30 -c 1 -b 16 {} synth 2 sine 5", 60, 2000},
        {"six channels", "-r 48000 -c 6 -b 24 {} synth 0.5 whitenoise", 10, 500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = dir_.path() / "file.wav";
        vantorell_testing::must(fmt::format(fmt::runtime("sox -q -n " + c.recipe), path.string()));
        auto wave = scan_file(path);
        ASSERT_TRUE(wave) << wave.error();
        EXPECT_EQ(wave->peaks.size(), c.columns);
        EXPECT_EQ(wave->duration_ms, c.duration_ms);
        for (auto [low, high] : wave->peaks) {
            EXPECT_LE(low, 0.0f);
            EXPECT_GE(high, 0.0f);
        }
        EXPECT_NEAR(largest(*wave), sox_peak(path), 1e-6);
    }
}

// Each column holds the lowest and highest sample of its bins, over every channel; sox reads the
// same spans of the file. The ten-second file has one bin per column.
TEST_F(WaveScan, AColumnHoldsTheExtremesOfItsSpan) {
    const fs::path path =
        make("steps.flac", "-r 44100 -c 2 -b 24 {} synth 10 sine 220 sine 330 tremolo 0.7 90 gain -2");
    auto wave = scan_file(path);
    ASSERT_TRUE(wave) << wave.error();
    ASSERT_EQ(wave->peaks.size(), 200u);
    for (std::size_t column : {0u, 7u, 101u, 199u}) {
        const double expected = sox_peak(path, fmt::format("trim {}s 2205s", column * 2205));
        EXPECT_NEAR(std::max(-double(wave->peaks[column].first), double(wave->peaks[column].second)), expected, 1e-6)
            << "column " << column;
    }
    // A sine is symmetric: the low of each column mirrors its high closely.
    EXPECT_NEAR(wave->peaks[101].first, -wave->peaks[101].second, 0.02);
}

TEST_F(WaveScan, CompressedFilesScanToTheSameShape) {
    const fs::path wav = make("take.wav", "-r 48000 -c 2 -b 16 {} synth 6 sine 440 gain -6 fade 0 6 3");
    const fs::path mp3 = dir_.path() / "take.mp3";
    vantorell_testing::must(fmt::format("sox -q {} -C 320 {}", wav.string(), mp3.string()));
    auto from_wav = scan_file(wav);
    auto from_mp3 = scan_file(mp3);
    ASSERT_TRUE(from_wav) << from_wav.error();
    ASSERT_TRUE(from_mp3) << from_mp3.error();
    EXPECT_EQ(from_wav->peaks.size(), 120u);
    // The encoder's delay and padding lengthen the MP3 by a few tens of milliseconds.
    EXPECT_NEAR(double(from_mp3->duration_ms), 6000.0, 80.0);
    EXPECT_NEAR(largest(*from_mp3), sox_peak(mp3), 1e-3);
    // The fade-out shows: the last column is far lower than the middle one.
    EXPECT_LT(from_wav->peaks.back().second, 0.1f * from_wav->peaks[40].second);
}

TEST_F(WaveScan, AFileWithoutSamplesIsOneFlatColumn) {
    const fs::path path = make("empty.wav", "-r 48000 -c 2 -b 16 {} trim 0 0");
    auto wave = scan_file(path);
    ASSERT_TRUE(wave) << wave.error();
    EXPECT_EQ(*wave, (Wave{{{0.0f, 0.0f}}, 0}));
}

TEST_F(WaveScan, FilesThatCannotBeReadGiveTheErrorText) {
    const fs::path good = make("good.flac", "-r 44100 -c 2 {} synth 3 sine 440");
    // Cut inside the stream header: no decoder can be set up.
    const fs::path cut = dir_.path() / "cut.flac";
    {
        std::ifstream in(good, std::ios::binary);
        std::string head(30, '\0');
        in.read(head.data(), static_cast<std::streamsize>(head.size()));
        std::ofstream(cut, std::ios::binary) << head;
    }
    const fs::path noise = dir_.path() / "noise.wav";
    std::ofstream(noise, std::ios::binary) << std::string(5000, '\x5a');
    for (const fs::path& path : {dir_.path() / "missing.wav", cut, noise}) {
        SCOPED_TRACE(path.filename().string());
        auto wave = scan_file(path);
        ASSERT_FALSE(wave);
        EXPECT_FALSE(wave.error().empty());
        EXPECT_NE(wave.error().find(path.filename().string()), std::string::npos) << wave.error();
    }
}

// The one answer of a background scan, waited for.
std::optional<ScanResult> answer(vantorell_base::Channel<ScanResult>::Receiver& receiver) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (auto result = receiver.try_recv()) return result;
        std::this_thread::sleep_for(2ms);
    }
    return std::nullopt;
}

TEST_F(WaveScan, InTheBackgroundTheAnswerIsTheScan) {
    const fs::path path = make("bg.wav", "-r 44100 -c 2 {} synth 3 sine 440 gain -3");
    auto receiver = scan(path);
    auto result = answer(receiver);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, scan_file(path));
    auto missing = scan(dir_.path() / "missing.wav");
    auto failed = answer(missing);
    ASSERT_TRUE(failed);
    EXPECT_EQ(*failed, scan_file(dir_.path() / "missing.wav"));
}

// The last two waves answer at once, on the same channel, while the file is unchanged (size and
// modification time); a third wave pushes out the oldest. A cached file whose bytes are replaced
// by noise of its size, with its time put back, tells which waves were kept: a kept one still
// answers with its wave, a forgotten one is read again and fails.
TEST_F(WaveScan, TheLastTwoWavesAnswerAtOnce) {
    const fs::path a = make("a.wav", "-r 44100 -c 2 {} synth 2 sine 440 gain -3");
    const fs::path b = make("b.wav", "-r 44100 -c 2 {} synth 2 sine 440 gain -9");
    const fs::path c = make("c.wav", "-r 44100 -c 2 {} synth 2 sine 440 gain -12");
    const auto scanned = [](const fs::path& path) {
        auto receiver = scan(path);
        return answer(receiver);
    };
    const auto spoil = [](const fs::path& path) {
        const auto written = fs::last_write_time(path);
        const auto size = fs::file_size(path);
        std::ofstream(path, std::ios::binary | std::ios::trunc) << std::string(size, '\x5a');
        fs::last_write_time(path, written);
    };

    const auto wave_a = scanned(a);
    ASSERT_TRUE(wave_a && *wave_a);
    ASSERT_TRUE(scanned(b));
    // Both known: the answer is waiting as soon as the scan is asked for.
    for (const fs::path& path : {a, b}) {
        auto receiver = scan(path);
        auto at_once = receiver.try_recv();
        ASSERT_TRUE(at_once) << path;
        EXPECT_TRUE(*at_once);
    }
    spoil(a);
    auto kept = scanned(a);
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept, *wave_a) << "the unchanged-looking file answers from memory";

    // A changed time is a changed file.
    fs::last_write_time(a, fs::last_write_time(a) + 2s);
    auto reread = scanned(a);
    ASSERT_TRUE(reread);
    EXPECT_FALSE(*reread) << "read again, and the noise is no audio";

    // a made anew and c scanned after it: they are the last two, and b was pushed out.
    vantorell_testing::must(fmt::format("sox -q -n -r 44100 -c 2 {} synth 2 sine 440 gain -3", a.string()));
    ASSERT_TRUE(scanned(a));
    ASSERT_TRUE(scanned(c));
    spoil(b);
    auto forgotten = scanned(b);
    ASSERT_TRUE(forgotten);
    EXPECT_FALSE(*forgotten) << "b was pushed out and is read again";
}

// A scan nobody waits for any more stops within a chunk: fed through a pipe, it closes its end
// soon after the receiver is dropped, although the audio would go on.
TEST_F(WaveScan, ADroppedReceiverStopsTheScan) {
    const fs::path pipe = dir_.path() / "stream.wav";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0) << std::strerror(errno);
    ::signal(SIGPIPE, SIG_IGN);
    auto receiver = scan(pipe);
    const int fd = ::open(pipe.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0) << std::strerror(errno);

    // A WAV header for 16-bit stereo at 44.1 kHz whose length is unknown, then silence.
    std::string header = "RIFF";
    const auto u32 = [&](std::uint32_t v) { for (int i = 0; i < 4; ++i) header.push_back(char(v >> (8 * i))); };
    const auto u16 = [&](std::uint16_t v) { for (int i = 0; i < 2; ++i) header.push_back(char(v >> (8 * i))); };
    u32(0xFFFFFFFFu);
    header += "WAVEfmt ";
    u32(16), u16(1), u16(2), u32(44100), u32(44100 * 4), u16(4), u16(16);
    header += "data";
    u32(0xFFFFFFFFu);
    ASSERT_EQ(::write(fd, header.data(), header.size()), ssize_t(header.size()));

    const std::string block(64 * 1024, '\0');
    const auto write_block = [&] { return ::write(fd, block.data(), block.size()) == ssize_t(block.size()); };
    // The scan reads while it is wanted...
    for (int i = 0; i < 16; ++i) ASSERT_TRUE(write_block());
    // ...and stops once it is not: writing fails once the scan closed the pipe. 64 MB of audio
    // (six minutes) is far more than the reader's buffers and one chunk.
    { auto dropped = std::move(receiver); }
    bool closed = false;
    for (int i = 0; i < 1024 && !closed; ++i) closed = !write_block();
    ::close(fd);
    EXPECT_TRUE(closed) << "the scan went on reading";
}

} // namespace
} // namespace vantorell_ui::play
