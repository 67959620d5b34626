/*
 * Runs levelling, matching and sidecar writing in turn, with each stage's outcome kept as a value.
 * process_file levels first and then calls name_from_library, which gets its tracklist from
 * match_file. Only a levelling failure ends the run early; later failures travel inside Named.
 */
#include "pipeline/process.h"

#include "library/export.h"
#include "library/indexing.h"
#include "library/location.h"

namespace vantorell_pipeline {

std::expected<vantorell_fingerprint::Tracklist, MatchError> match_file(const std::filesystem::path& recording,
                                                                       const std::filesystem::path& library,
                                                                       const vantorell_fingerprint::IdentifyParams& params,
                                                                       const MatchEvents& events) {
    auto index = vantorell_library::open_view(library);
    if (!index) return std::unexpected(MatchError(std::move(index.error())));
    // Checked before the started event, so a caller hears of matching only when there are tracks
    // to match.
    if (index->track_count() == 0) return std::unexpected(MatchError(MatchError::EmptyLibrary{library}));
    if (events.started) events.started(index->track_count());
    auto list = vantorell_library::tracklist_for_file(*index, recording, params, events.reading);
    if (!list) return std::unexpected(MatchError(std::move(list.error())));
    return std::move(*list);
}

Named name_from_library(const std::filesystem::path& recording, const std::filesystem::path& library,
                        const vantorell_fingerprint::IdentifyParams& params, const std::filesystem::path& sidecar_path,
                        const MatchEvents& events) {
    // The empty braces make sidecars a success, so without a tracklist it reads as true though
    // nothing was written. Look at tracklist first.
    Named named{match_file(recording, library, params, events), {}};
    if (named.tracklist) named.sidecars = vantorell_library::exports::write_sidecars(sidecar_path, *named.tracklist);
    return named;
}

std::expected<Processed, vantorell_loudness::LoudnessError> process_file(
    const std::filesystem::path& input, const std::filesystem::path& output, const std::filesystem::path& library,
    const vantorell_loudness::LevelParams& level, const vantorell_fingerprint::IdentifyParams& params,
    const ProcessEvents& events) {
    auto report = vantorell_loudness::level::level_file_with(input, output, level, events.leveling);
    if (!report) return std::unexpected(std::move(report.error()));
    if (events.leveled) events.leveled(*report);
    // The tracklist comes from input while output only lends its name to the sidecars, as
    // set.leveled.flac gives set.leveled.json.
    return Processed{*report, name_from_library(input, library, params, output, events.matching)};
}

} // namespace vantorell_pipeline
