#include "cli/level_match.h"

#include "base/error.h"
#include "cli/commands.h"
#include "cli/console.h"
#include "cli/level_args.h"
#include "cli/print.h"
#include "library/export.h"
#include "pipeline/process.h"

namespace vantorell_cli {

using vantorell_base::path_text;
using vantorell_library::exports::with_ext;

std::expected<vantorell_loudness::LevelParams, CliError> level_params(const LevelArgs& level) {
    if (auto checked = check_level_args(level); !checked) return std::unexpected(std::move(checked.error()));
    return vantorell_loudness::LevelParams{level.target_lufs, level.max_boost, level.max_cut, level.tau,
                                           level.true_peak};
}

vantorell_fingerprint::IdentifyParams identify_params(const MatchArgs& matching) {
    vantorell_fingerprint::IdentifyParams params;
    params.window_ms = matching.window_ms;
    params.hop_ms = matching.hop_ms;
    params.min_votes = matching.min_votes;
    params.min_ratio = 1.7f;
    params.min_run = 2;
    return params;
}

void print_loudness(const vantorell_loudness::LevelReport& r) {
    err("loudness {:.1f} -> {:.1f} LUFS   range {:.1f} -> {:.1f} LU   true peak {:.1f} dBTP\n", r.lufs_in, r.lufs_out,
        r.range_in, r.range_out, r.true_peak);
}

CommandResult normalize(const Normalize& args) {
    auto settings = level_params(args.level);
    if (!settings) return std::unexpected(std::move(settings.error()));
    auto report = vantorell_loudness::level::level_file(args.input, args.output, *settings);
    if (!report) return std::unexpected(CliError::from(report.error()));
    print_loudness(*report);
    err("wrote {}\n", path_text(args.output));
    return {};
}

namespace {

vantorell_pipeline::MatchEvents announce_matching(const std::filesystem::path& input) {
    return {[&input](std::size_t tracks) { err("matching {} against {} tracks\n", path_text(input), tracks); }};
}

} // namespace

std::expected<vantorell_fingerprint::Tracklist, CliError> match_file(const std::filesystem::path& input,
                                                                    const std::filesystem::path& library,
                                                                    const vantorell_fingerprint::IdentifyParams& params) {
    auto list = vantorell_pipeline::match_file(input, library, params, announce_matching(input));
    if (!list) return std::unexpected(CliError::from(list.error()));
    return std::move(*list);
}

std::expected<void, CliError> process_file(const std::filesystem::path& input, const std::filesystem::path& output,
                                           const std::filesystem::path& library, const LevelArgs& level,
                                           const vantorell_fingerprint::IdentifyParams& params) {
    const std::string context = fmt::format("leveling {}", path_text(input));
    auto settings = level_params(level);
    if (!settings) return std::unexpected(std::move(settings.error()).context(context));
    vantorell_pipeline::ProcessEvents events;
    events.leveled = [&output](const vantorell_loudness::LevelReport& report) {
        print_loudness(report);
        err("wrote {}\n", path_text(output));
    };
    events.matching = announce_matching(input);
    auto processed = vantorell_pipeline::process_file(input, output, library, *settings, params, events);
    if (!processed) return std::unexpected(CliError::from(processed.error()).context(context));

    const vantorell_pipeline::Named& named = processed->named;
    if (!named.tracklist) {
        err("leveled the audio, but the tracklist was not written: {}\n", CliError::from(named.tracklist.error()).text());
        return {};
    }
    if (!named.sidecars) return std::unexpected(CliError::from(named.sidecars.error()));
    print_tracklist(*named.tracklist);
    return {};
}

CommandResult tracklist(const Tracklist& args, const std::filesystem::path& library) {
    auto list = match_file(args.input, library, identify_params(args.matching));
    if (!list) return std::unexpected(std::move(list.error()));
    if (args.output) {
        if (auto written = vantorell_library::exports::write_sidecars(*args.output, *list); !written) {
            return std::unexpected(CliError::from(written.error()));
        }
        err("wrote {}  {}  {}\n", path_text(with_ext(*args.output, "txt")), path_text(with_ext(*args.output, "json")),
            path_text(with_ext(*args.output, "cue")));
    }
    print_tracklist(*list);
    return {};
}

CommandResult process(const Process& args, const std::filesystem::path& library) {
    return process_file(args.input, args.output, library, args.level, identify_params(args.matching));
}

} // namespace vantorell_cli
