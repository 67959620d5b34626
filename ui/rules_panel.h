// Mixcloud's featured-artist rules on the desktop: the open tracklist checked into
// VantorellApp::rules, the panel of the Tracks tab that shows the result, and the two status-line
// warnings while a take records (the first broken rule, and "one more will restrict this mix"
// after a Mark). The member functions are in rules_panel.cpp; what they show is built here as
// plain values, so it can be checked without drawing.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "fingerprint/tracklist.h"
#include "mixcloud-rules/rules.h"
#include "ui/theme.h"

namespace vantorell_ui::rules_panel {

// The help article on these rules, without a scheme: "{help host}/hc/en-us/articles/360004031080".
std::string reference_address();

// How one line of the panel is set.
enum class Look {
    Headline,      // display 16
    SectionTitle,  // display 14
    ItemTitle,     // display 13, white
    Paragraph,     // body 14.5, muted
    Small,         // body 13, muted
};

struct Line {
    float space_before = 0.0f;  // points between the previous line and this one
    Look look = Look::Small;
    theme::Rgba colour = theme::muted;
    std::string text;
};

// Everything below the panel's title row, top to bottom: "No tracklist to check" without a
// result, else the headline, its sentence, the limits, the warnings, the broken rules with the
// tracks they name (positions outside `tracklist` left out), and the subscriber note; the
// panel's closing space is not a line.
std::vector<Line> panel_lines(const std::optional<vantorell_mixcloud_rules::CheckResult>& rules,
                              const std::optional<vantorell_fingerprint::Tracklist>& tracklist, bool subscriber_view);

// "   Tracks: #1 (A - T), #2 (T)" for the positions that exist in the tracklist; empty when none does.
std::string tracks_line(const vantorell_mixcloud_rules::Violation& violation,
                        const std::optional<vantorell_fingerprint::Tracklist>& tracklist);

// "⚠ Mixcloud: {title}. {advice}" of the first broken rule (unverified tracks are no broken rule).
std::optional<std::string> live_warning(const vantorell_mixcloud_rules::CheckResult& rules);

// "⚠ Mixcloud proximity: …" when the artist of the segment at `record` has one track less in the
// list than the limit (3 of 4, or 7 of 8 for subscribers), else when its release has 2 of 3;
// nothing otherwise, and nothing at all for an empty or unknown artist or a position outside the
// list.
std::optional<std::string> proximity_warning(const vantorell_fingerprint::Tracklist& tracklist, std::size_t record,
                                             bool subscriber_view);

// The record a Mark has just closed: the last segment, or the one before it when the last is the
// running record that began at the latest mark of a take still recording.
std::size_t closed_record(const vantorell_fingerprint::Tracklist& tracklist, bool recording,
                          const std::vector<std::uint64_t>& marks);

}  // namespace vantorell_ui::rules_panel
