// The `devices` command: every input device the system offers, one row each, with "*" on the
// system's default input.
#pragma once

#include <string>
#include <vector>

#include "capture/input.h"

namespace vantorell_cli {

// The command body itself is list_devices() in commands.h: this table on standard output, or the
// sentence "no input devices" when there are none.

// The header and one row per device, each ending in a line feed.
std::string device_table(const std::vector<vantorell_capture::DeviceInfo>& devices);

} // namespace vantorell_cli
