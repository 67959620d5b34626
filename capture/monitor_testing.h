// Reading back what reached a sink of the test PulseAudio server: record its monitor with parec
// and measure one channel with sox, independently of the code under test.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "testing/testing.h"

namespace vantorell_capture::virtual_devices {

// Records `seconds` of a source (e.g. "headphones.monitor") as raw 32-bit float at 48 kHz with
// `channels` channels into `path`. Returns parec's complaint, empty on success.
inline std::string record_monitor(const std::string& source, int channels, double seconds,
                                  const std::filesystem::path& path) {
    const auto result = vantorell_testing::shell(
        fmt::format("timeout -s INT {} parec --raw --format=float32le --rate=48000 --channels={} --latency-msec=20 "
                    "--device={} > {}",
                    seconds, channels, vantorell_testing::quote(source), vantorell_testing::quote(path.string())));
    // timeout's own status for a command it stopped is 124; parec stopped by SIGINT ends cleanly.
    if (result.exit_code != 0 && result.exit_code != 124) return "parec failed: " + result.err;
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
