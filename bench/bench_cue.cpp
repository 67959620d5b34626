// The helper of bench/cue_virtual.sh: runs a metering stream or the headphone cue against the
// (virtual) devices for a while and reports the process's CPU time, and analyses what the script
// recorded. Not a Google Benchmark program: the figures come from real-time streams.
//
//   bench_cue meter SOURCE SECONDS           metering stream on SOURCE at 48 kHz
//   bench_cue cue SOURCE SECONDS RATE        cue of pair 1 of SOURCE (metered at RATE)
//   bench_cue delay HEARD.raw                delay of each click on the left channel (the cue) after
//                                            the same click on the right (played directly)
//   bench_cue zeros CUED.raw                 longest run of silent frames after the first 200 ms
//
// Raw files are 32-bit float stereo at 48 kHz, as parec records them.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "capture/cue.h"
#include "capture/levels.h"

namespace {

using namespace vantorell_capture;

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) + 1e-6 * double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

std::vector<float> read_raw(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::copy_n(bytes.data(), samples.size() * sizeof(float), reinterpret_cast<char*>(samples.data()));
    return samples;
}

// Frame indices where a channel rises above half scale after at least 100 ms below it.
std::vector<std::size_t> onsets(const std::vector<float>& stereo, std::size_t channel) {
    std::vector<std::size_t> out;
    std::size_t quiet = 4800;
    for (std::size_t i = 0; 2 * i < stereo.size(); ++i) {
        if (std::fabs(stereo[2 * i + channel]) > 0.5f) {
            if (quiet >= 4800) out.push_back(i);
            quiet = 0;
        } else {
            ++quiet;
        }
    }
    return out;
}

int run_stream(bool cue, const std::string& source, double seconds, std::uint32_t rate) {
    const double start_cpu = cpu_seconds();
    std::optional<live::InputLevels> levels;
    std::optional<cue::Cue> cued;
    if (cue) {
        auto opened = cue::Cue::listen(source, source, rate, 1);
        if (!opened) {
            fmt::print(stderr, "error: {}\n", opened.error().text());
            return 1;
        }
        cued.emplace(std::move(*opened));
    } else {
        auto opened = live::InputLevels::start(source, rate);
        if (!opened) {
            fmt::print(stderr, "error: {}\n", opened.error().text());
            return 1;
        }
        levels.emplace(std::move(*opened));
    }
    const double opened_cpu = cpu_seconds();
    // How much the cue feed holds, sampled every 10 ms (frames).
    std::size_t samples = 0, held = 0, most = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const std::size_t now = cue::feed().len() / 2;
        held += now;
        most = std::max(most, now);
        ++samples;
    }
    const double running_cpu = cpu_seconds() - opened_cpu;
    if (cue && samples > 0) {
        fmt::print("cue feed: {:.1f} ms on average, {:.1f} ms at most\n", double(held) / double(samples) / (rate / 1000.0),
                   double(most) / (rate / 1000.0));
        fmt::print("cue output: {} frames a buffer at {} Hz\n", cued->output()->config().buffer_frames,
                   cued->output()->config().rate);
    }
    fmt::print("opening: {:.3f} s cpu; running {:.0f} s: {:.3f} s cpu ({:.2f} % of one core)\n", opened_cpu - start_cpu,
               seconds, running_cpu, 100.0 * running_cpu / seconds);
    return 0;
}

int delay(const std::string& path) {
    const auto heard = read_raw(path);
    const auto in = onsets(heard, 1);
    const auto out = onsets(heard, 0);
    std::vector<double> delays;
    for (std::size_t o : out) {
        // The click it came from: the last input click before it, within half a second.
        const auto it = std::upper_bound(in.begin(), in.end(), o);
        if (it == in.begin()) continue;
        const std::size_t i = *std::prev(it);
        if (o - i < 24000) delays.push_back(double(o - i) / 48.0);
    }
    if (delays.empty()) {
        fmt::print("no clicks matched ({} in, {} out)\n", in.size(), out.size());
        return 1;
    }
    std::sort(delays.begin(), delays.end());
    fmt::print("clicks matched: {}; delay min {:.1f} ms, median {:.1f} ms, max {:.1f} ms\n", delays.size(), delays.front(),
               delays[delays.size() / 2], delays.back());
    return 0;
}

int zeros(const std::string& path) {
    const auto stereo = read_raw(path);
    const std::size_t frames = stereo.size() / 2;
    std::size_t first = 0;
    while (first < frames && stereo[2 * first] == 0.0f && stereo[2 * first + 1] == 0.0f) ++first;
    const std::size_t from = first + 9600; // 200 ms after the cue is first heard
    std::size_t longest = 0, run = 0, runs_over_1ms = 0;
    for (std::size_t i = from; i < frames; ++i) {
        if (stereo[2 * i] == 0.0f && stereo[2 * i + 1] == 0.0f) {
            ++run;
            if (run == 49) ++runs_over_1ms;
            longest = std::max(longest, run);
        } else {
            run = 0;
        }
    }
    fmt::print("{:.1f} s heard after {:.3f} s of silence; longest run of silent frames after the first 200 ms: {} "
               "({:.2f} ms); runs over 1 ms: {}\n",
               double(frames - std::min(frames, first)) / 48000.0, double(first) / 48000.0, longest, double(longest) / 48.0,
               runs_over_1ms);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 3 && args[0] == "meter") return run_stream(false, args[1], std::atof(args[2].c_str()), 48000);
    if (args.size() == 4 && args[0] == "cue") {
        return run_stream(true, args[1], std::atof(args[2].c_str()), static_cast<std::uint32_t>(std::atoi(args[3].c_str())));
    }
    if (args.size() == 2 && args[0] == "delay") return delay(args[1]);
    if (args.size() == 2 && args[0] == "zeros") return zeros(args[1]);
    std::fputs("usage: bench_cue meter SOURCE SECONDS | cue SOURCE SECONDS RATE | delay HEARD.raw | zeros CUED.raw\n",
               stderr);
    return 2;
}
