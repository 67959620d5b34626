// Reading back what reached a sink of the test PulseAudio server: record its monitor with parec
// and measure one channel with sox, independently of the code under test.
#pragma once

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "capture/pulse_testing.h"
#include "testing/helper.h"
#include "testing/testing.h"

namespace vantorell_capture::virtual_devices {

// A sox recipe played into a sink, as PulseServer::play does, from construction (once the sink
// plays it) until destruction, which stops the player instead of waiting for the recipe's end:
// give a recipe that outlasts the test.
class Playing {
public:
    Playing(const std::string& sink, int channels, const std::string& recipe)
        : playback_(PulseServer::start_playing(sink, channels, recipe)) {}
    void stop() { playback_.stop(); }

private:
    PulseServer::Playback playback_;
};

// Records `seconds` of a source (e.g. "headphones.monitor") as raw 32-bit float at 48 kHz with
// `channels` channels into `path`: exactly that much audio however long parec takes to start,
// given up after a minute. Returns the complaint, empty on success.
inline std::string record_monitor(const std::string& source, int channels, double seconds,
                                  const std::filesystem::path& path) {
    const long long bytes = static_cast<long long>(seconds * 48000.0) * channels * 4;
    vantorell_testing::Helper parec({{"/bin/sh", "-c",
                                      fmt::format("parec --raw --format=float32le --rate=48000 --channels={} "
                                                  "--latency-msec=20 --device={} | head -c {} > {}",
                                                  channels, vantorell_testing::quote(source), bytes,
                                                  vantorell_testing::quote(path.string()))},
                                     {},
                                     -1, {}});
    if (!parec.wait_for_exit()) return "parec did not deliver the audio within a minute: " + parec.failure();
    std::error_code ignored;
    if (static_cast<long long>(std::filesystem::file_size(path, ignored)) != bytes) {
        return "parec delivered too little: " + parec.err();
    }
    return {};
}

// What sox's stat effect says about one channel (1-based) of a raw recording from
// record_monitor, after `skip` seconds from its start.
struct ChannelStat {
    double max = 0.0;
    double min = 0.0;
    double rms = 0.0;
    double frequency = 0.0;
    double seconds = 0.0;
};

inline std::optional<ChannelStat> channel_stat(const std::filesystem::path& path, int channels, int channel,
                                               double skip = 0.0) {
    const auto result = vantorell_testing::shell(
        fmt::format("sox -t raw -r 48000 -e float -b 32 -c {} {} -n trim {} remix {} stat", channels,
                    vantorell_testing::quote(path.string()), skip, channel));
    if (result.exit_code != 0) return std::nullopt;
    auto field = [&](const std::string& name) {
        const auto at = result.err.find(name);
        if (at == std::string::npos) return 0.0;
        const auto colon = result.err.find(':', at);
        return std::strtod(result.err.c_str() + colon + 1, nullptr);
    };
    ChannelStat stat;
    stat.max = field("Maximum amplitude");
    stat.min = field("Minimum amplitude");
    stat.rms = field("RMS     amplitude");
    stat.frequency = field("Rough   frequency");
    stat.seconds = field("Length (seconds)");
    return stat;
}

} // namespace vantorell_capture::virtual_devices
