// Naming the released records of a recording through the AudD service. The recording is read
// twice: once into the mono 11025 Hz analysis signal that the hand-over finder cuts into spans,
// once to copy each span's listening clip at the recording's own rate and channels. Each clip
// then goes to the service, one request after the other, and the answers become a timed
// tracklist. Only a failure to read the recording is an error; a missing token or a failing
// service becomes a note beside the tracklist, so the hand-over times always come back.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fingerprint/segment.h"
#include "fingerprint/tracklist.h"
#include "online/audd.h"
#include "online/error.h"

namespace vantorell_online {

enum class IdentifyStage : std::uint8_t {
    Handovers = 0,  // first reading pass, finding the hand-overs
    Clips = 1,      // second reading pass, copying the clips
    Recognize = 2,  // the requests
};

struct IdentifyProgress {
    std::uint64_t done = 0;   // clips sent so far, this one included (Recognize only)
    std::uint64_t total = 0;  // hand-over spans (Clips and Recognize)
    std::uint64_t at_ms = 0;  // start of the span whose clip is being sent (Recognize only)
    float fraction = 0.0f;    // 0 to 1 within the stage
    IdentifyStage stage = IdentifyStage::Handovers;

    bool operator==(const IdentifyProgress&) const = default;
};

// One listening clip: interleaved frames in the recording's own channel order.
struct Clip {
    std::vector<float> samples;
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
};

// One span and what the service said about its clip.
struct Heard {
    std::optional<Recognition> hit;
    std::uint64_t start_ms = 0;  // the span's, not the clip's
    std::uint64_t end_ms = 0;
};

struct CataloguePass {
    vantorell_fingerprint::Tracklist tracklist;
    std::optional<std::string> note;  // why records were not named
    std::size_t clips_sent = 0;       // requests made, a failed one included
    bool request_failed = false;      // a request failed (the note says how); later spans went unsent
};

// The finder's settings for online naming.
vantorell_fingerprint::HandoverParams handover_params();

// Called on the caller's thread; the value is valid for the call only.
using ProgressFn = std::function<void(const IdentifyProgress&)>;

// The recognition token to use: `given` trimmed of white space when that leaves something; else
// `environment` (the AUDD_TOKEN variable) unchanged when it is set and valid UTF-8; else the
// empty text, with which identify_recording sends nothing.
std::string choose_token(const std::optional<std::string>& given, const char* environment);

// `token` is trimmed of white space here; an empty one sends nothing.
std::expected<CataloguePass, OnlineError> identify_recording(const std::filesystem::path& recording,
                                                             std::string_view token,
                                                             const ProgressFn& progress);

// One segment per span ("Unknown" without a hit), consecutive spans naming the same record merged,
// numbered from 1.
vantorell_fingerprint::Tracklist tracklist(const std::vector<Heard>& heards, std::uint64_t duration_ms);

}  // namespace vantorell_online
