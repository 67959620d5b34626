// Keeping what online naming gave, as both front ends do after `identify_recording`.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>

#include "base/error.h"
#include "online/identify.h"

namespace vantorell_pipeline {

enum class OnlineSidecars : std::uint8_t {
    Written = 0,  // the pass's sidecars are in place
    Kept = 1,     // a request failed and sidecars were already there: they were left as they were
};

// Writes the pass's sidecar files for `audio`, unless a request failed during the pass and any
// of the three is already there: a pass cut short by the service names at most the records
// before the failure, and earlier (paid for) results must not give way to its "Unknown" spans.
std::expected<OnlineSidecars, vantorell_base::IoError> save_online_sidecars(const std::filesystem::path& audio,
                                                                            const vantorell_online::CataloguePass& pass);

}  // namespace vantorell_pipeline
