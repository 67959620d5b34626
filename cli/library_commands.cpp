// The library commands: `index` fingerprints a music folder into the library file, `status`
// shows what it holds.
#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "base/error.h"
#include "base/numeric.h"
#include "cli/commands.h"
#include "cli/console.h"
#include "library/indexing.h"
#include "library/location.h"

namespace vantorell_cli {

using vantorell_base::path_text;

// Progress, summary and failures go to standard error, so standard output stays empty. A run that
// comes back with a report can still end as an error: the summary is printed first, then the first
// of the three conditions at the end that holds decides the message.
CommandResult index_music(const Index& args, const std::filesystem::path& library) {
    // Saturates: a huge cap lets every file through instead of wrapping to a small one.
    const std::uint64_t cap_seconds = vantorell_base::saturating_mul<std::uint64_t>(args.max_minutes, 60);
    // The callback prints while index_library is still running. The newline after the call is
    // printed even when no progress line was, so the summary follows a line break either way.
    auto report = vantorell_library::index_library(
        args.path, library, cap_seconds, [](std::size_t done, std::size_t total, const std::string& key) {
            err("\rindexing {}/{}  {}\n", done, total, key);
        });
    if (!report) return std::unexpected(CliError::from(report.error()));
    err("\n");
    err("library {}  added {}  updated {}  unchanged {}  removed {}  skipped {} long files  failed {}\n",
        path_text(library), report->added, report->updated, report->unchanged, report->removed, report->skipped,
        report->failed.size());
    err("{} tracks, {} fingerprints\n", report->tracks, report->fingerprints);
    constexpr std::size_t kListedFailures = 12;
    // At most twelve failures get a line, while the summary counts them all: with 13 failures it
    // says 13 and the last one is not listed. Failed files alone do not make the command fail.
    for (std::size_t i = 0; i < std::min(kListedFailures, report->failed.size()); ++i) {
        err("  skipped {}: {}\n", report->failed[i].first, report->failed[i].second);
    }
    // Only one error can be returned, so the order of these checks decides which one the user
    // sees: an empty root, then unreadable folders, then used-up track ids.
    if (report->root_empty) {
        return std::unexpected(CliError::sentence(
            fmt::format("found no music under {}; its {} tracks were kept", path_text(args.path), report->kept)));
    }
    if (!report->unreadable_folders.empty()) {
        return std::unexpected(CliError::sentence(fmt::format("{} folders could not be read; {} tracks under them were kept",
                                                              report->unreadable_folders.size(), report->kept)));
    }
    if (report->no_id_left > 0) {
        return std::unexpected(CliError::sentence(
            fmt::format("the library has no track id left; {} new files were not added", report->no_id_left)));
    }
    return {};
}

CommandResult library_status(const std::filesystem::path& library) {
    auto totals = vantorell_library::read_totals(library);
    if (!totals) return std::unexpected(CliError::from(totals.error()));
    err("{}  {} tracks  {} fingerprints\n", path_text(library), totals->tracks, totals->fingerprints);
    return {};
}

} // namespace vantorell_cli
