/*
 * Checks a saved tracklist against Mixcloud's rules, prints a report on standard output and
 * returns an error when a rule is broken. check_mixcloud_rules loads the sidecar, cleans the
 * names, turns the list into tracks, has them checked and passes the result to rules_report.
 * Violations point to tracks by index, so the checker and the report must get the same tracks in
 * the same order. A tracklist with only metadata warnings or unverified tracks gets a report but
 * does not fail the command.
 */
#include "cli/mixcloud_check.h"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "base/error.h"
#include "base/text.h"
#include "cli/commands.h"
#include "cli/console.h"
#include "library/export.h"
#include "pipeline/rules.h"

namespace vantorell_cli {

using vantorell_mixcloud_rules::CheckResult;
using vantorell_mixcloud_rules::Track;
using vantorell_mixcloud_rules::Violation;
using vantorell_mixcloud_rules::ViolationKind;

namespace {

constexpr std::string_view kRulesArticle = "https://help.mixcloud.com/hc/en-us/articles/360004031080";

// Unverified entries travel in the same list as real violations; this keeps them from failing the
// mix or taking a number in the report.
bool is_rule(const Violation& v) { return v.kind != ViolationKind::Unverified; }

} // namespace

// Indices count from 0 and are shown from 1: index 0 with no artist and the title "Intro" becomes
// "#1 (Unknown - Intro)". Each index has to be below tracks.size(), and an empty list of indices
// gives an empty string.
std::string format_track_list(std::span<const std::size_t> indices, std::span<const Track> tracks) {
    std::string out;
    for (std::size_t i : indices) {
        if (!out.empty()) out += ", ";
        const Track& track = tracks[i];
        fmt::format_to(std::back_inserter(out), "#{} ({} - {})", i + 1,
                       track.artist.empty() ? std::string_view("Unknown") : std::string_view(track.artist), track.title);
    }
    return out;
}

RulesReport rules_report(const CheckResult& result, std::span<const Track> tracks) {
    RulesReport report;
    std::string& out = report.text;
    auto add = [&out](std::string_view text) { out += text; };

    const vantorell_mixcloud_rules::Limits limits = vantorell_mixcloud_rules::show_limits(result.subscriber_only);
    // A pass needs both: a result that passed but carries warnings goes on to the longer report
    // below.
    if (result.passed && result.warnings.empty()) {
        add("✓ PASS: Mix meets Mixcloud Featured Artist Rules\n\n");
        out += fmt::format("Checked against {} limits:\n", result.subscriber_only ? "subscriber-only" : "public");
        out += fmt::format("  • {} tracks from one artist maximum\n", limits.artist_tracks);
        out += fmt::format("  • {} consecutive tracks from one artist maximum\n", limits.artist_run);
        out += fmt::format("  • {} tracks from one release maximum\n", limits.release_tracks);
        out += fmt::format("  • {} consecutive tracks from one release maximum\n", limits.release_run);
        add("\nThis mix can be uploaded to Mixcloud.\n");
        return report;
    }

    const bool warnings = !result.warnings.empty();
    // Taken from the violations and not from result.passed, since entries that are only unverified
    // must not count as a broken rule.
    report.broken = std::any_of(result.violations.begin(), result.violations.end(), is_rule);
    add(warnings ? "⚠ WARNING: Mix has metadata issues and rule violations\n\n"
                 : "✗ FAIL: Mix violates Mixcloud Featured Artist Rules\n\n");
    if (warnings) {
        add("Metadata warnings:\n");
        for (const std::string& warning : result.warnings) out += fmt::format("  • {}\n", warning);
        add("\n");
    }
    if (report.broken) {
        add("Rule violations:\n");
        std::size_t number = 0;
        for (const Violation& v : result.violations) {
            // Skipping comes before the number is raised, so the printed numbers run 1, 2, 3
            // without gaps.
            if (!is_rule(v)) continue;
            out += fmt::format("\n  {}. {}\n", ++number, v.title);
            out += fmt::format("     Tracks: {}\n", format_track_list(v.tracks, tracks));
            out += fmt::format("     Fix: {}\n", v.advice);
        }
        add("\nUpdate the tracklist and check again before uploading to Mixcloud.\n\n");
        out += fmt::format("Reference: {}\n", kRulesArticle);
    } else if (warnings) {
        add("The mix may pass Mixcloud rules, but has unverified tracks.\n");
        add("Identify or manually label these tracks to confirm compliance.\n\n");
    }
    const bool artist_count = std::any_of(result.violations.begin(), result.violations.end(),
                                          [](const Violation& v) { return v.kind == ViolationKind::ArtistCount; });
    // Only a check against the public limits can offer this choice. The range starts one above the
    // public limit: with limits of 3 and 5, say, it would read "4-5 tracks".
    if (!result.subscriber_only && artist_count) {
        const std::size_t subscriber_limit = vantorell_mixcloud_rules::show_limits(true).artist_tracks;
        out += fmt::format("Note: If you reduce the artist count to {} or fewer, the mix can be\n", limits.artist_tracks);
        out += fmt::format("available to all listeners. With {}-{} tracks from one artist, it will\n",
                           limits.artist_tracks + 1, subscriber_limit);
        add("be restricted to Premium subscribers and your Creator Subscribers only.\n\n");
    }
    return report;
}

CommandResult check_mixcloud_rules(const MixcloudCheck& args) {
    const std::string input = vantorell_base::path_text(args.input);
    auto loaded = vantorell_library::exports::load_sidecar(args.input);
    // A sidecar that is there but damaged may be a list edited by hand: no advice that would
    // write a new one over it.
    if (!loaded) return std::unexpected(CliError::from(loaded.error()));
    auto& list = *loaded;
    // Two outcomes are kept apart: a sidecar that could not be loaded has already returned its own
    // error, while an empty value means there is none, and only then is the advice to create one
    // given.
    if (!list) {
        return std::unexpected(CliError::sentence(fmt::format(
            "no tracklist found for {}. Run 'vantorell tracklist' or 'vantorell identify' first.", input)));
    }
    err("checking {} against Mixcloud rules\n\n", input);
    // Names from a file anyone may have edited are shown by their cleaned form.
    for (auto& segment : list->segments) {
        // Cleaning happens before rules_tracks, so the rules compare the same names that the
        // report shows.
        for (std::string* name : {&segment.artist, &segment.title, &segment.release}) {
            *name = vantorell_base::printable(*name);
        }
    }

    const auto tracks = vantorell_pipeline::rules_tracks(*list);
    const auto result = vantorell_mixcloud_rules::check_tracklist(tracks, args.subscriber);
    const RulesReport report = rules_report(result, tracks);
    // The report is written before the result is decided, so a broken rule gives the full
    // explanation as well as the error.
    write_to(stdout, report.text);
    if (report.broken) return std::unexpected(CliError::sentence("mix violates Mixcloud Featured Artist Rules"));
    return {};
}

} // namespace vantorell_cli
