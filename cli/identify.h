// The `identify` command: names the records of a recording through the AudD service instead of
// the local library. The body is identify_released() in commands.h; these are its texts.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "online/identify.h"

namespace vantorell_cli {

// The progress text for one call, starting with a carriage return and ending in three spaces.
std::string identify_progress_text(const vantorell_online::IdentifyProgress& progress);

// "{n} requests, about ${cost} at $5 per 1,000\n".
std::string cost_line(std::size_t clips_sent);

} // namespace vantorell_cli
