#include "cli/level_match.h"

#include "base/error.h"
#include "cli/commands.h"
#include "cli/console.h"
#include "cli/level_args.h"

namespace vantorell_cli {

using vantorell_base::path_text;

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

} // namespace vantorell_cli
