// The player against a private PulseAudio null sink.
//
//   bench_play playback [SECONDS [TAKE_SECONDS]]
//     Plays SECONDS (600) of a 48 kHz FLAC sine into the sink while levelling a TAKE_SECONDS
//     (7200) take beside it, records the sink's monitor and reports gaps in the monitor (runs of
//     8 samples under 1e-3 inside the tone, and jumps in the sine's phase), the render
//     callback's underruns after the first second, and the CPU of the playback thread and of the
//     output threads (the device's callback thread and the sound library's own), as shares of a
//     core.
//   bench_play seek [SECONDS]
//     For a SECONDS (7200) file as WAV, FLAC and MP3 320k: the time from sending Seek to the
//     first frame after it being taken by the render callback (p50, p95 of 60 seeks), next to
//     the reader's own seek_ms plus one chunk.
//
// Needs pulseaudio, parecord and sox (and lame for the MP3). The files go to a temporary folder.
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <numbers>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "audio/decode.h"
#include "capture/pulse_testing.h"
#include "loudness/level.h"
#include "testing/testing.h"
#include "ui/player/play.h"

extern "C" char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vantorell_ui::play::Command;
using vantorell_ui::play::Player;

// CPU ticks of each thread of this process, by thread id.
std::map<long, std::pair<std::string, long>> thread_ticks() {
    std::map<long, std::pair<std::string, long>> out;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string name = vantorell_testing::read_file(task.path() / "comm");
        if (!name.empty() && name.back() == '\n') name.pop_back();
        const std::string stat = vantorell_testing::read_file(task.path() / "stat");
        // Fields after the parenthesised name: state is field 3, utime 14, stime 15.
        std::istringstream rest(stat.substr(stat.rfind(')') + 2));
        std::string field;
        long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && rest >> field; ++i) {
            if (i == 14) utime = std::stol(field);
            if (i == 15) stime = std::stol(field);
        }
        out[std::stol(task.path().filename())] = {name, utime + stime};
    }
    return out;
}

std::string load_average() {
    std::string s = vantorell_testing::read_file("/proc/loadavg");
    return s.substr(0, s.find(' ', s.find(' ', s.find(' ') + 1) + 1));
}

void make(const std::filesystem::path& path, const std::string& format, const std::string& effects) {
    const auto made = vantorell_testing::shell(fmt::format("sox -q -n {} {} {}", format, path.string(), effects));
    if (made.exit_code != 0) {
        std::fprintf(stderr, "sox failed: %s\n", made.err.c_str());
        std::exit(1);
    }
}

int playback(double seconds, double take_seconds) {
    vantorell_capture::virtual_devices::PulseServer server;
    if (!server.running()) {
        std::fprintf(stderr, "%s\n", server.failure().c_str());
        return 1;
    }
    vantorell_testing::TempDir dir;
    const auto music = dir / "music.flac";
    const auto take = dir / "take.wav";
    const auto leveled = dir / "take.leveled.wav";
    const auto recording = dir / "monitor.raw";
    std::printf("making %.0f s of 48 kHz FLAC and a %.0f s take...\n", seconds, take_seconds);
    make(music, "-r 48000 -c 2 -b 16", fmt::format("synth {} sine 1000 gain -6", seconds));
    make(take, "-r 48000 -c 2 -b 24", fmt::format("synth {} pinknoise gain -12", take_seconds));

    std::vector<std::string> args = {"parecord", "--raw", "--format=float32le", "--rate=48000", "--channels=2",
                                     "--latency-msec=20", "--device=stereo_bus.monitor", recording.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t recorder = -1;
    if (::posix_spawnp(&recorder, "parecord", nullptr, nullptr, argv.data(), environ) != 0) return 1;

    std::atomic<bool> levelling{true};
    std::atomic<long> level_tid{0};
    std::thread leveller([&] {
        level_tid = static_cast<long>(::syscall(SYS_gettid));
        const auto report = vantorell_loudness::level::level_file(take, leveled, vantorell_loudness::LevelParams{});
        if (!report) std::fprintf(stderr, "levelling failed: %s\n", report.error().text().c_str());
        levelling = false;
    });

    const auto before = thread_ticks();
    Player player = Player::create();
    player.send({Command::Load{music}});
    player.send({Command::Play{true}});
    const auto start = Clock::now();
    std::this_thread::sleep_for(1s);
    const std::uint64_t early_underruns = player.shared->underruns.load();
    while (player.shared->playing.load()) std::this_thread::sleep_for(100ms);
    const double played = std::chrono::duration<double>(Clock::now() - start).count();
    std::this_thread::sleep_for(500ms);
    const auto after = thread_ticks();
    const bool level_done = !levelling.load();
    ::kill(recorder, SIGTERM);
    ::waitpid(recorder, nullptr, 0);
    while (auto text = player.errors->try_recv()) std::fprintf(stderr, "player: %s\n", text->c_str());

    // CPU by thread: the playback thread by name; the output threads are the other new threads
    // that are not the leveller.
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    double play_cpu = 0, output_cpu = 0;
    for (const auto& [tid, entry] : after) {
        const long used = entry.second - (before.contains(tid) ? before.at(tid).second : 0);
        if (entry.first == "vantorell-play") {
            play_cpu += used / tick;
        } else if (!before.contains(tid) && tid != level_tid.load()) {
            output_cpu += used / tick;
        }
    }

    const std::string bytes = vantorell_testing::read_file(recording);
    std::vector<float> left(bytes.size() / 8);
    for (std::size_t i = 0; i < left.size(); ++i) std::memcpy(&left[i], bytes.data() + 8 * i, 4);
    std::size_t first = left.size(), last = 0;
    for (std::size_t i = 0; i < left.size(); ++i) {
        if (std::fabs(left[i]) > 0.1f) {
            first = std::min(first, i);
            last = i;
        }
    }
    std::size_t quiet_gaps = 0, jumps = 0, run = 0;
    // A 1 kHz sine at 48 kHz: each sample follows from the two before (x[n] = 2cos(w)x[n-1] -
    // x[n-2]); a skip or a repeat breaks that by far more than the server's resampling noise.
    const double k = 2 * std::cos(2 * std::numbers::pi * 1000 / 48000.0);
    for (std::size_t i = first + 2; i < last; ++i) {
        run = std::fabs(left[i]) < 1e-3f ? run + 1 : 0;
        if (run == 8) ++quiet_gaps;
        if (std::fabs(left[i] - (k * left[i - 1] - left[i - 2])) > 0.01) ++jumps;
    }
    std::printf("load average %s\n", load_average().c_str());
    std::printf("played %.1f s (tone %.1f s on the monitor), levelling %s\n", played, (last - first) / 48000.0,
                level_done ? "finished during playback" : "still running at the end");
    std::printf("monitor gaps: %zu quiet runs, %zu phase jumps\n", quiet_gaps, jumps);
    std::printf("fill underruns after the first second: %llu (%llu in it)\n",
                static_cast<unsigned long long>(player.shared->underruns.load() - early_underruns),
                static_cast<unsigned long long>(early_underruns));
    std::printf("playback thread %.2f %% of a core, output threads %.2f %% of a core\n", 100 * play_cpu / played,
                100 * output_cpu / played);
    leveller.join();
    return 0;
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * (v.size() - 1) + 0.5))];
}

int seek(double seconds) {
    vantorell_capture::virtual_devices::PulseServer server;
    if (!server.running()) {
        std::fprintf(stderr, "%s\n", server.failure().c_str());
        return 1;
    }
    vantorell_testing::TempDir dir;
    const auto wav = dir / "long.wav";
    std::printf("making %.0f s files...\n", seconds);
    make(wav, "-r 48000 -c 2 -b 16", fmt::format("synth {} pinknoise gain -12", seconds));
    const auto flac = dir / "long.flac";
    const auto mp3 = dir / "long.mp3";
    vantorell_testing::shell(fmt::format("sox -q {} {}", wav.string(), flac.string()));
    vantorell_testing::shell(fmt::format("lame --quiet -b 320 {} {}", wav.string(), mp3.string()));

    Player player = Player::create();
    std::mt19937_64 random(7);
    std::uniform_int_distribution<std::uint64_t> at(0, static_cast<std::uint64_t>(seconds * 1000) - 20000);
    std::uniform_int_distribution<long> pause(0, 50000);
    std::printf("load average %s\n", load_average().c_str());
    for (const auto& file : {wav, flac, mp3}) {
        if (!std::filesystem::exists(file)) continue;
        // The reader alone: seek_ms and one chunk.
        std::vector<double> reader_ms;
        auto reader = vantorell_audio::decode::Reader::open(file);
        for (int i = 0; i < 60 && reader; ++i) {
            const auto t0 = Clock::now();
            (void)reader->seek_ms(at(random));
            (void)reader->read_chunk(2048);
            reader_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        }

        player.send({Command::Load{file}});
        player.send({Command::Play{true}});
        std::this_thread::sleep_for(1s);
        std::vector<double> device_ms;
        for (int i = 0; i < 60; ++i) {
            auto& shared = *player.shared;
            const std::uint64_t old_mark = shared.flush_mark.load();
            const auto t0 = Clock::now();
            player.send({Command::Seek{at(random)}});
            // The first new frame is taken once `read` passes the new mark.
            for (;;) {
                const std::uint64_t mark = shared.flush_mark.load();
                if (mark != old_mark && shared.read.load() > mark) break;
                if (Clock::now() - t0 > 5s) break;
                std::this_thread::sleep_for(100us);
            }
            device_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            // A pause of random length, so the seeks fall at every point of the device's cadence
            // instead of locking onto one.
            std::this_thread::sleep_for(150ms + std::chrono::microseconds(pause(random)));
        }
        player.send({Command::Play{false}});
        std::printf("%-5s seek to the first new frame at the device: p50 %.1f ms, p95 %.1f ms; "
                    "reader seek_ms + a chunk: p50 %.2f ms, p95 %.2f ms\n",
                    file.extension().c_str() + 1, percentile(device_ms, 0.5), percentile(device_ms, 0.95),
                    percentile(reader_ms, 0.5), percentile(reader_ms, 0.95));
        while (auto text = player.errors->try_recv()) std::fprintf(stderr, "player: %s\n", text->c_str());
    }
    std::printf("load average %s\n", load_average().c_str());
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "playback") return playback(argc > 2 ? std::stod(argv[2]) : 600, argc > 3 ? std::stod(argv[3]) : 7200);
    if (mode == "seek") return seek(argc > 2 ? std::stod(argv[2]) : 7200);
    std::fprintf(stderr, "usage: bench_play playback [SECONDS [TAKE_SECONDS]] | seek [SECONDS]\n");
    return 2;
}
