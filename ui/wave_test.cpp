// The waveform: the scan against sox's own figures, the scan in the background (a dropped
// receiver stops it, the last two waves answer at once), and the strip's pointer input, both as
// a table and through a headless ImGui window.
#include "ui/wave.h"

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
#include <imgui.h>

#include "testing/testing.h"
#include "ui/testing/frame_testing.h"
#include "ui/theme.h"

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

TEST(WaveInput, PointerInputTable) {
    const std::vector<WaveMark> marks = {{1, 10000}, {2, 11400}, {3, 20000}, {4, 20700}, {5, 21400}};
    struct Case {
        std::string name;
        StripInput input;
        std::optional<std::size_t> grabbed;
        WaveAction expected;
    };
    // A 30-second file on a strip 600 points wide from x = 100: 50 ms per point, tolerance 700 ms.
    const auto at = [](float x, bool clicked, bool started, bool dragging) {
        return StripInput{100.0f, 600.0f, x, clicked, started, dragging, std::nullopt};
    };
    const Case cases[] = {
        {"nothing pressed", at(300, false, false, false), std::nullopt, {WaveAction::Nothing{}}},
        {"a click seeks", at(400, true, false, false), std::nullopt, {WaveAction::Seek{15000}}},
        {"a click seeks while a mark is grabbed", at(400, true, false, false), 3, {WaveAction::Seek{15000}}},
        {"a click by a mark seeks too", at(300, true, false, false), std::nullopt, {WaveAction::Seek{10000}}},
        {"a drag starting by a mark grabs it", at(314, false, true, true), std::nullopt, {WaveAction::Grab{1, 10700}}},
        {"700 ms is still near", at(286, false, true, true), std::nullopt, {WaveAction::Grab{1, 9300}}},
        {"720 ms is not: the drag seeks", at(285.6f, false, true, true), std::nullopt, {WaveAction::Seek{9280}}},
        {"the nearer of two marks", at(327, false, true, true), std::nullopt, {WaveAction::Grab{2, 11350}}},
        {"of two marks equally near the first", at(507, false, true, true), std::nullopt, {WaveAction::Grab{3, 20350}}},
        {"a grabbed mark follows the pointer", at(500, false, false, true), 4, {WaveAction::Grab{4, 20000}}},
        {"a grabbed mark goes to 0 left of the strip", at(20, false, false, true), 4, {WaveAction::Grab{4, 0}}},
        {"and to the end right of it", at(900, false, false, true), 4, {WaveAction::Grab{4, 30000}}},
        {"a drag away from marks seeks once", at(200, false, true, true), std::nullopt, {WaveAction::Seek{5000}}},
        {"and then reports nothing", at(220, false, false, true), std::nullopt, {WaveAction::Nothing{}}},
        {"a drag start left of the strip seeks to 0", at(40, false, true, true), std::nullopt, {WaveAction::Seek{0}}},
        {"no pointer, nothing", StripInput{100, 600, std::nullopt, true, false, false, std::nullopt}, std::nullopt,
         {WaveAction::Nothing{}}},
        // A quick hand: the drag shows first 30 points past the mark it was pressed on.
        {"a drag pressed on a mark grabs it however far it has gone",
         StripInput{100, 600, 330.0f, false, true, true, 300.0f}, std::nullopt, {WaveAction::Grab{1, 11500}}},
        {"a drag pressed away from marks seeks even when it reaches one",
         StripInput{100, 600, 300.0f, false, true, true, 270.0f}, std::nullopt, {WaveAction::Seek{10000}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(interpret(c.input, 30000, marks, c.grabbed), c.expected) << c.name;
    }
    // An empty file counts as 1 ms long.
    EXPECT_EQ(interpret(at(700, true, false, false), 0, {}, std::nullopt), (WaveAction{WaveAction::Seek{1}}));
    EXPECT_EQ(interpret(at(390, true, false, false), 0, {}, std::nullopt), (WaveAction{WaveAction::Seek{0}}));
}

// The strip in a headless window: what ImGui makes of a real pointer, frame by frame.
class WaveView : public ::testing::Test {
protected:
    // One frame with the pointer at (x, y), the left button held or not; the strip is drawn at
    // the top of a window 600 points wide placed at (0, 0), with 8-point padding.
    WaveAction frame(float x, float y, bool down, std::optional<std::size_t> grabbed = std::nullopt) {
        ImGuiIO& io = ImGui::GetIO();
        io.DeltaTime = 1.0f / 60.0f;
        io.MousePos = ImVec2(x, y);
        io.MouseDown[0] = down;
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(616, 200));
        ImGui::Begin("strip", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove);
        left_ = ImGui::GetCursorScreenPos().x;
        const WaveAction action = wave_view(wave_, position_ms_, marks_, grabbed);
        ImGui::End();
        ImGui::Render();
        return action;
    }

    // Vertices drawn in a colour in the last frame.
    static int vertices_in(const theme::Rgba& colour) {
        int count = 0;
        const ImDrawData* data = ImGui::GetDrawData();
        for (int l = 0; l < data->CmdListsCount; ++l) {
            for (const ImDrawVert& v : data->CmdLists[l]->VtxBuffer) count += v.col == colour.u32();
        }
        return count;
    }

    frame_testing::Headless imgui_;
    Wave wave_{std::vector<std::pair<float, float>>(300, {-0.5f, 0.5f}), 30000};
    std::uint64_t position_ms_ = 15000;
    std::vector<WaveMark> marks_ = {{1, 10000}, {2, 20000}};
    float left_ = 0.0f;
};

TEST_F(WaveView, AClickSeeksWhereItLands) {
    frame(10, 150, false);
    const float x = left_ + 450.0f;  // three quarters of the way
    EXPECT_EQ(frame(x, 40, false), WaveAction{});
    EXPECT_EQ(frame(x, 40, true), WaveAction{});
    EXPECT_EQ(frame(x, 40, false), (WaveAction{WaveAction::Seek{22500}}));
    EXPECT_GT(vertices_in(theme::cyan), 300 * 4 - 1) << "one line per column";
    EXPECT_GT(vertices_in(theme::rose), 0);
    EXPECT_EQ(vertices_in(theme::amber), 0);
}

TEST_F(WaveView, ADragByAMarkGrabsItAndMovesIt) {
    frame(10, 150, false);
    const float mark_x = left_ + 200.0f;  // 10 s of 30 on 600 points
    frame(mark_x + 3, 40, false);
    EXPECT_EQ(frame(mark_x + 3, 40, true), WaveAction{}) << "held, not yet dragged";
    // Past the drag threshold: the mark is grabbed at the pointer's time.
    const WaveAction first = frame(mark_x + 12, 40, true);
    ASSERT_TRUE(std::holds_alternative<WaveAction::Grab>(first.value)) << first.value.index();
    EXPECT_EQ(std::get<WaveAction::Grab>(first.value).key, 1u);
    EXPECT_EQ(std::get<WaveAction::Grab>(first.value).ms, 10600u);
    // The caller keeps the key; the mark follows the pointer, off the strip too, and is amber.
    EXPECT_EQ(frame(mark_x + 100, 40, true, 1), (WaveAction{WaveAction::Grab{1, 15000}}));
    EXPECT_GT(vertices_in(theme::amber), 0);
    EXPECT_EQ(frame(left_ - 50, 150, true, 1), (WaveAction{WaveAction::Grab{1, 0}}));
    // Released away from the strip: no click; the mark lands where the button was let go.
    EXPECT_EQ(frame(left_ - 40, 150, false, 1), (WaveAction{WaveAction::Grab{1, 0}}));
    EXPECT_EQ(frame(left_ - 40, 150, false, 1), WaveAction{});
}

TEST_F(WaveView, AQuickDragIsGrabbedWhereItWasPressed) {
    frame(10, 150, false);
    const float mark_x = left_ + 400.0f;  // 20 s
    frame(mark_x, 40, false);
    frame(mark_x, 40, true);
    // The first frame that shows the drag finds the pointer 30 points on, past the mark's reach.
    EXPECT_EQ(frame(mark_x - 30, 40, true), (WaveAction{WaveAction::Grab{2, 18500}}));
    EXPECT_EQ(frame(mark_x - 60, 40, true, 2), (WaveAction{WaveAction::Grab{2, 17000}}));
}

TEST_F(WaveView, ADragAwayFromMarksSeeksOnceAtItsStart) {
    frame(10, 150, false);
    const float x = left_ + 450.0f;
    frame(x, 40, false);
    frame(x, 40, true);
    EXPECT_EQ(frame(x + 20, 40, true), (WaveAction{WaveAction::Seek{23500}}));
    EXPECT_EQ(frame(x + 40, 40, true), WaveAction{});
    EXPECT_EQ(frame(x + 40, 40, false), WaveAction{}) << "a release after a drag is no click";
}

TEST_F(WaveView, AnEmptyWaveDrawsAndSeeksAsIfOneMillisecondLong) {
    wave_ = Wave{{{0.0f, 0.0f}}, 0};
    position_ms_ = 0;
    frame(10, 150, false);
    const float x = left_ + 599.0f;
    frame(x, 40, false);
    frame(x, 40, true);
    EXPECT_EQ(frame(x, 40, false), (WaveAction{WaveAction::Seek{0}}));
    frame(x, 40, true);
    // Dragged off its right end: the end, 1 ms.
    EXPECT_EQ(frame(x + 50, 40, true), (WaveAction{WaveAction::Seek{1}}));
}

} // namespace
} // namespace vantorell_ui::play
