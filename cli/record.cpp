#include "cli/record.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/error.h"
#include "base/text.h"

namespace vantorell_cli {

std::string status_line(std::uint64_t elapsed_ms, float peak_db, float rms_db) {
    return fmt::format("\r{}  peak {:>6.1f} dB  rms {:>6.1f} dB   ", vantorell_base::format_clock(elapsed_ms), peak_db, rms_db);
}

std::string summary_line(const vantorell_capture::RecordStats& stats) {
    const std::uint64_t rate = std::max<std::uint32_t>(stats.rate, 1);
    const std::uint64_t ms = stats.frames * 1000 / rate; // a set is far too short to overflow this
    return fmt::format("recorded {} from {}  {} Hz  {}  peak {:.1f} dBFS  {}\n", vantorell_base::format_clock(ms),
                       stats.device, stats.rate, stats.channels == 1 ? "mono" : "stereo", stats.peak_db,
                       vantorell_base::path_text(stats.path));
}

std::optional<std::string> mixer_note(const std::string& device, std::uint16_t pair) {
    std::string lowered = device;
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (lowered.find("xone") == std::string::npos) return std::nullopt;
    return fmt::format("Xone:43C note: USB hears the four rear inputs, not the master and not the faders. Pair {} is "
                       "mixer channel {}. Serato records its own software mix. Loop REC OUT into a spare line input to "
                       "record the booth mix.\n",
                       pair, pair);
}

} // namespace vantorell_cli
