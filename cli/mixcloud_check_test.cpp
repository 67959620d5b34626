/*
 * Calls the two report functions directly on tracks and a check result put together by hand, so
 * neither a sidecar nor the rules themselves take part. The expected text is compared whole.
 */
#include "cli/mixcloud_check.h"

#include <vector>

#include <gtest/gtest.h>

namespace vantorell_cli {
namespace {

using vantorell_mixcloud_rules::CheckResult;
using vantorell_mixcloud_rules::Track;
using vantorell_mixcloud_rules::ViolationKind;

// Indices 0 and 2 print as #1 and #3, so a number is the place in the tracklist, not in the list
// of indices. An empty artist gets a substitute but an empty title stays empty.
TEST(FormatTrackList, NumbersFromOneAndNamesUnknownArtists) {
    const std::vector<Track> tracks{{"", "Intro", "", 0, 1}, {"B", "Two", "", 1, 2}, {"C", "", "", 2, 3}};
    const std::size_t indices[] = {0, 2};
    EXPECT_EQ(format_track_list(indices, tracks), "#1 (Unknown - Intro), #3 (C - )");
    EXPECT_EQ(format_track_list({}, tracks), "");
}

TEST(RulesReport, UnverifiedEntriesNeitherPrintNorTakeANumber) {
    const std::vector<Track> tracks{{"A", "One", "R", 0, 1}, {"", "Two", "R", 1, 2}};
    CheckResult result;
    // The unverified entry stands between two broken rules on purpose: were it counted, the second
    // rule would print as 3 instead of 2.
    result.violations = {{"first rule", {0}, "fix one", ViolationKind::ReleaseCount},
                         {"unverified", {1}, "label it", ViolationKind::Unverified},
                         {"second rule", {0, 1}, "fix two", ViolationKind::ArtistRun}};
    result.passed = false;
    const RulesReport report = rules_report(result, tracks);
    EXPECT_TRUE(report.broken);
    EXPECT_EQ(report.text,
              "✗ FAIL: Mix violates Mixcloud Featured Artist Rules\n"
              "\n"
              "Rule violations:\n"
              "\n"
              "  1. first rule\n"
              "     Tracks: #1 (A - One)\n"
              "     Fix: fix one\n"
              "\n"
              "  2. second rule\n"
              "     Tracks: #1 (A - One), #2 (Unknown - Two)\n"
              "     Fix: fix two\n"
              "\n"
              "Update the tracklist and check again before uploading to Mixcloud.\n"
              "\n"
              "Reference: https://help.mixcloud.com/hc/en-us/articles/360004031080\n");
}

} // namespace
} // namespace vantorell_cli
