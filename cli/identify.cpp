/*
 * Names the records of a recording through the online service and reports as it goes. Progress,
 * cost and the service's note go to stderr, and sidecars are saved when an output path is given. A
 * pass that comes back with a failed request is still saved or kept and printed; the error is
 * returned only after that.
 */
#include "cli/identify.h"

#include <cstdlib>

#include <fmt/format.h>

#include "base/error.h"
#include "base/text.h"
#include "cli/commands.h"
#include "cli/console.h"
#include "cli/print.h"
#include "library/export.h"
#include "pipeline/online.h"

namespace vantorell_cli {

using vantorell_online::IdentifyProgress;
using vantorell_online::IdentifyStage;
using vantorell_library::exports::with_ext;

std::string identify_progress_text(const IdentifyProgress& p) {
    switch (p.stage) {
        case IdentifyStage::Handovers: return fmt::format("\rfinding handovers  {:.0f}%   ", p.fraction * 100.0f);
        case IdentifyStage::Clips: return fmt::format("\rcopying clips  {:.0f}%   ", p.fraction * 100.0f);
        // Takes whatever stage has no case above. With done 2, total 7 and at_ms 3,725,000 it
        // gives "AudD 2/7  01:02:05".
        default: return fmt::format("\rAudD {}/{}  {}   ", p.done, p.total, vantorell_base::format_clock(p.at_ms));
    }
}

std::string cost_line(std::size_t clips_sent) {
    // One clip costs 0.005, and the nearest double lies just above that half cent, so it prints as
    // $0.01.
    return fmt::format("{} requests, about ${:.2f} at $5 per 1,000\n", clips_sent,
                       static_cast<double>(clips_sent) * 5.0 / 1000.0);
}

CommandResult identify_released(const Identify& args) {
    const std::string token = vantorell_online::choose_token(args.token, std::getenv("AUDD_TOKEN"));
    // Stops here before the file is read or a clip is sent.
    if (auto recording = refuse_take_being_recorded(args.input); !recording) return recording;
    const std::string input = vantorell_base::path_text(args.input);
    err("finding handovers in {}\n", input);
    auto pass = vantorell_online::identify_recording(
        args.input, token, [](const IdentifyProgress& p) { write_to(stderr, identify_progress_text(p)); });
    if (!pass) return std::unexpected(CliError::from(pass.error()).context(fmt::format("identifying {}", input)));
    // The progress texts end without a newline, so this keeps the cost off the last one's line.
    err("\n");
    write_to(stderr, cost_line(pass->clips_sent));
    if (pass->note) err("{}\n", *pass->note);
    if (args.output) {
        const std::string txt = vantorell_base::path_text(with_ext(*args.output, "txt"));
        auto saved = vantorell_pipeline::save_online_sidecars(*args.output, *pass);
        if (!saved) return std::unexpected(CliError::from(saved.error()));
        if (*saved == vantorell_pipeline::OnlineSidecars::Kept) {
            err("kept {} and its sidecars as they were: the naming stopped on a failed request\n", txt);
        } else {
            err("wrote {}\n", txt);
        }
    }
    print_tracklist(pass->tracklist);
    // Saved over nothing or not saved at all, the records after the failure went unnamed.
    if (args.output && pass->request_failed) {
        return std::unexpected(CliError::sentence("the naming stopped on a failed request; run identify again to name the rest"));
    }
    return {};
}

} // namespace vantorell_cli
