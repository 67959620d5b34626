// Checking a recording's tracklist against Mixcloud's featured-artist rules: the tracklist as the
// rules see it, and the check of the tracklist kept in a recording's sidecar file.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "fingerprint/tracklist.h"
#include "mixcloud-rules/rules.h"

namespace vantorell_pipeline {

// Every segment as a rules track: artist, title, release and times.
std::vector<vantorell_mixcloud_rules::Track> rules_tracks(const vantorell_fingerprint::Tracklist& list);

struct RulesCheck {
    std::vector<vantorell_mixcloud_rules::Track> tracks;  // what was checked, for the report
    vantorell_mixcloud_rules::CheckResult result;
};

// Reads the JSON sidecar file named after `audio` and checks its tracklist; nothing when there is
// no readable sidecar tracklist.
std::optional<RulesCheck> check_sidecar_rules(const std::filesystem::path& audio, bool subscriber_only);

} // namespace vantorell_pipeline
