// Input devices: the list the user chooses from, finding the device a query names, and the
// stream configuration a recording is opened with. Every call enumerates the devices afresh; the
// overloads without a host use the system's.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/device.h"
#include "capture/error.h"

namespace vantorell_capture {

// One listed input device.
struct DeviceInfo {
    std::string name;            // display name
    std::string id;              // "{host}:{uid}", stable across runs; a query that selects it
    std::string format;          // "f32" when any input configuration has it, else the first one's
    std::uint32_t min_rate = 0;  // lowest rate over the input configurations, Hz
    std::uint32_t max_rate = 0;  // highest rate over them, Hz
    std::uint16_t channels = 0;  // most channels of any input configuration
    bool is_default = false;     // the system's default input
};

std::expected<std::vector<DeviceInfo>, CaptureError> list_input_devices(device::Host& host);
std::expected<std::vector<DeviceInfo>, CaptureError> list_input_devices();

// The device's display name; empty when the device layer gives none.
std::string device_name(device::Host& host, const device::Device& device);

// The device a query names: part of its name (case ignored) or its whole id (case ignored). No
// query, or only white space, means the system's default input.
std::expected<device::Device, CaptureError> select_device(device::Host& host, std::optional<std::string_view> query);

// The best input configuration with at least `channels` channels (mono ones count for one pair):
// most channels, then the preferred sample format, then the rate nearest `rate`, which is clamped
// into the chosen configuration's range.
std::expected<device::StreamConfig, CaptureError> choose_config(device::Host& host, const device::Device& device,
                                                                std::uint32_t rate, std::uint16_t channels);

} // namespace vantorell_capture
