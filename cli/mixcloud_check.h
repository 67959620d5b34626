// The rules-check command's report: what `mixcloud-check` prints on standard output for the
// result of checking a tracklist against Mixcloud's featured-artist rules.
#pragma once

#include <span>
#include <string>

#include "mixcloud-rules/rules.h"

namespace vantorell_cli {

// "#1 (Artist - Title), #3 (Unknown - Title)": 1-based numbers, "Unknown" for an empty artist.
std::string format_track_list(std::span<const std::size_t> indices,
                              std::span<const vantorell_mixcloud_rules::Track> tracks);

struct RulesReport {
    std::string text;     // the whole report, for standard output
    bool broken = false;  // a rule other than missing information is broken
};

RulesReport rules_report(const vantorell_mixcloud_rules::CheckResult& result,
                         std::span<const vantorell_mixcloud_rules::Track> tracks);

} // namespace vantorell_cli
