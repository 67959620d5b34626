// Input meters: a metering stream opens an input device without recording and stores the peak
// of every input channel (up to 32) of every block into a shared table; on the same callback it
// feeds the headphone cue with the cued pair and the tempo estimate with the watched pair.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "capture/device.h"
#include "capture/error.h"
#include "capture/warnings.h"

namespace vantorell_capture::live {

// Latest block peak of every input channel (entry c is channel c, 0-based), linear, 1.0 = full
// scale; entries past the device's channels read 0.0. No hold, no decay.
using LevelTable = std::array<std::atomic<float>, 32>;

// A running metering stream as open_level_stream hands it over.
struct LevelStream {
    std::unique_ptr<device::InputStream> stream; // playing
    std::uint16_t pairs = 0;                     // stereo pairs the device offers, at most 16
    std::uint32_t rate = 0;                      // the stream's sample rate, Hz
    std::shared_ptr<DeviceWarnings> warnings;    // what the device reports while it runs
};

// Opens the input a query names (the default input when blank) at the configuration nearest
// `rate`, with at least one channel, and starts it writing into `levels`; what the device
// reports while it runs waits in the stream's `warnings`. Device and configuration errors come
// from select_device and choose_config unchanged.
std::expected<LevelStream, CaptureError> open_level_stream(device::Host& host, std::string_view query, std::uint32_t rate,
                                                           std::shared_ptr<LevelTable> levels);

class InputLevels {
public:
    static std::expected<InputLevels, CaptureError> start(std::string_view query, std::uint32_t rate);
    static std::expected<InputLevels, CaptureError> start(device::Host& host, std::string_view query, std::uint32_t rate);

    // Destroying the handle stops the stream; the table keeps its last values for whoever still
    // holds it.
    InputLevels(InputLevels&&) noexcept = default;
    InputLevels& operator=(InputLevels&&) noexcept = default;

    const std::shared_ptr<LevelTable>& levels() const { return levels_; }
    // The latest peak of input channel c (0-based); 0.0 past the table.
    float level(std::size_t channel) const;
    std::uint16_t pairs() const { return pairs_; }
    // The warnings the device reported since the previous call (the caller shows them).
    std::vector<device::DeviceError> warnings();
    // Set once the device went away (or the sound server moved the stream off it): the meters
    // then have stopped, and the caller closes them.
    std::optional<device::Loss> lost() const { return stream_ ? stream_->lost() : std::nullopt; }

private:
    InputLevels(std::shared_ptr<LevelTable> levels, LevelStream stream);

    std::shared_ptr<LevelTable> levels_;
    std::unique_ptr<device::InputStream> stream_;
    std::shared_ptr<DeviceWarnings> warnings_;
    std::uint16_t pairs_ = 0;
};

} // namespace vantorell_capture::live
