/*
 * Runs the commands that level a recording, match it against the local library, or do both. Each
 * checks that the take is not still being recorded, hands the work to the loudness or pipeline
 * code, and turns a failure into a console error. Progress and reports go through err, and the
 * tracklist is printed after its sidecars have been dealt with. The pipeline reports back through
 * callbacks built here, so its messages appear while it is still working.
 */
#include "cli/level_match.h"

#include "base/error.h"
#include "capture/record.h"
#include "cli/commands.h"
#include "cli/console.h"
#include "cli/level_args.h"
#include "cli/print.h"
#include "library/export.h"

namespace vantorell_cli {

using vantorell_base::path_text;
using vantorell_library::exports::with_ext;

namespace {

// The callback holds its own copy of the path, because it is called after this function has
// returned and must not depend on the caller's reference.
vantorell_pipeline::MatchEvents announce_matching(const std::filesystem::path& input) {
    vantorell_pipeline::MatchEvents events;
    events.started = [input](std::size_t tracks) { err("matching {} against {} tracks\n", path_text(input), tracks); };
    return events;
}

std::string leveling_context(const std::filesystem::path& input) { return fmt::format("leveling {}", path_text(input)); }

} // namespace

// An empty result means the work may go on. Callers return a refusal unchanged as their own
// result, so this has to come before the file is opened for levelling or matching.
CommandResult refuse_take_being_recorded(const std::filesystem::path& input) {
    if (!vantorell_capture::being_recorded(input)) return {};
    return std::unexpected(CliError::sentence(
        fmt::format("{} is still being recorded; run this again once the recording has stopped", path_text(input))));
}

void print_loudness(const vantorell_loudness::LevelReport& r) {
    err("loudness {:.1f} -> {:.1f} LUFS   range {:.1f} -> {:.1f} LU   true peak {:.1f} dBTP\n", r.lufs_in, r.lufs_out,
        r.range_in, r.range_out, r.true_peak);
}

CommandResult normalize(const Normalize& args) {
    // Settings are refused before the paths, as the options come first on the console.
    if (auto refused = vantorell_loudness::level::check_level_params(args.level)) {
        return std::unexpected(loudness_error(*refused));
    }
    if (auto recording = refuse_take_being_recorded(args.input); !recording) return recording;
    auto report = vantorell_loudness::level::level_file(args.input, args.output, args.level);
    // Goes through loudness_error as well, so a setting refused at this point would still be named
    // by its option.
    if (!report) return std::unexpected(loudness_error(report.error()));
    print_loudness(*report);
    err("wrote {}\n", path_text(args.output));
    return {};
}

// Adds the console's announcement and error type to the pipeline's match. It does not check for a
// take still being recorded; tracklist does that before calling it.
std::expected<vantorell_fingerprint::Tracklist, CliError> match_file(const std::filesystem::path& input,
                                                                    const std::filesystem::path& library,
                                                                    const vantorell_fingerprint::IdentifyParams& params) {
    auto list = vantorell_pipeline::match_file(input, library, params, announce_matching(input));
    if (!list) return std::unexpected(CliError::from(list.error()));
    return std::move(*list);
}

// Both callbacks copy their paths, so the events stay usable after the arguments are gone. The
// loudness line and the "wrote" line are printed as soon as levelling reports, before the outcome
// of the matching is known here.
vantorell_pipeline::ProcessEvents console_process_events(const std::filesystem::path& input,
                                                         const std::filesystem::path& output) {
    vantorell_pipeline::ProcessEvents events;
    events.leveled = [output](const vantorell_loudness::LevelReport& report) {
        print_loudness(report);
        err("wrote {}\n", path_text(output));
    };
    events.matching = announce_matching(input);
    return events;
}

// A failed levelling is an error. If only the matching failed, the reason is printed and the
// command still succeeds, because the leveled audio exists. If the sidecars failed, the command
// ends with that error and the tracklist is not printed.
std::expected<void, CliError> finish_processing(
    const std::filesystem::path& input,
    const std::expected<vantorell_pipeline::Processed, vantorell_loudness::LoudnessError>& processed) {
    if (!processed) return std::unexpected(loudness_error(processed.error()).context(leveling_context(input)));
    const vantorell_pipeline::Named& named = processed->named;
    if (!named.tracklist) {
        err("leveled the audio, but the tracklist was not written: {}\n", CliError::from(named.tracklist.error()).text());
        return {};
    }
    // Looked at only once there is a tracklist, since without one the function has already
    // returned.
    if (!named.sidecars) return std::unexpected(CliError::from(named.sidecars.error()));
    print_tracklist(*named.tracklist);
    return {};
}

std::expected<void, CliError> process_file(const std::filesystem::path& input, const std::filesystem::path& output,
                                           const std::filesystem::path& library, const LevelArgs& level,
                                           const vantorell_fingerprint::IdentifyParams& params) {
    // The same check as in normalize, but the sentence is prefixed with the input, as in "leveling
    // set.wav: --tau has to be a finite number, not nan".
    if (auto refused = vantorell_loudness::level::check_level_params(level)) {
        return std::unexpected(loudness_error(*refused).context(leveling_context(input)));
    }
    if (auto recording = refuse_take_being_recorded(input); !recording) return recording;
    return finish_processing(input, vantorell_pipeline::process_file(input, output, library, level, params,
                                                                      console_process_events(input, output)));
}

CommandResult tracklist(const Tracklist& args, const std::filesystem::path& library) {
    if (auto recording = refuse_take_being_recorded(args.input); !recording) return recording;
    auto list = match_file(args.input, library, args.matching);
    if (!list) return std::unexpected(std::move(list.error()));
    if (args.output) {
        // Written before the tracklist is printed, so a failed write ends the command with nothing
        // on stdout from it.
        if (auto written = vantorell_library::exports::write_sidecars(*args.output, *list); !written) {
            return std::unexpected(CliError::from(written.error()));
        }
        // For an output of out/set.wav the three names are out/set.txt, out/set.json and
        // out/set.cue.
        err("wrote {}  {}  {}\n", path_text(with_ext(*args.output, "txt")), path_text(with_ext(*args.output, "json")),
            path_text(with_ext(*args.output, "cue")));
    }
    print_tracklist(*list);
    return {};
}

// Hands over both groups of options; the settings and the take are checked in process_file, in
// that order.
CommandResult process(const Process& args, const std::filesystem::path& library) {
    return process_file(args.input, args.output, library, args.level, args.matching);
}

} // namespace vantorell_cli
