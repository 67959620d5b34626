/*
 * Turns tracklists into the form the rules checker takes, and runs that check on a saved sidecar.
 */
#include "pipeline/rules.h"

#include "library/export.h"

namespace vantorell_pipeline {

std::vector<vantorell_mixcloud_rules::Track> rules_tracks(const vantorell_fingerprint::Tracklist& list) {
    std::vector<vantorell_mixcloud_rules::Track> tracks;
    tracks.reserve(list.segments.size());
    // Filled by position, so the order must match Track's fields.
    for (const auto& s : list.segments) tracks.push_back({s.artist, s.title, s.release, s.start_ms, s.end_ms});
    return tracks;
}

std::optional<RulesCheck> check_sidecar_rules(const std::filesystem::path& audio, bool subscriber_only) {
    auto list = vantorell_library::exports::read_sidecar(audio);
    if (!list) return std::nullopt;
    // The tracks are stored first, so the report shows exactly what was checked.
    RulesCheck check{rules_tracks(*list), {}};
    check.result = vantorell_mixcloud_rules::check_tracklist(check.tracks, subscriber_only);
    return check;
}

} // namespace vantorell_pipeline
