/*
 * Runs the Mixcloud rules check on the tracklist and turns its result into panel text and
 * warnings. refresh_rules stores the result in `rules`, and the panel only reads it, so any change
 * to the list or the audience needs a new check before the text is right. The functions in
 * rules_panel build lines and warnings from plain values without drawing, and mixcloud_check_panel
 * draws them in order. Warnings go out during a live take with the panel open, and
 * forget_settled_warning withdraws one when its exact text can no longer be produced.
 */
#include "ui/rules_panel.h"

#include <algorithm>

#include <fmt/format.h>
#include <imgui.h>

#include "base/text.h"
#include "pipeline/rules.h"
#include "ui/app.h"
#include "ui/probe.h"
#include "ui/widgets.h"

namespace vantorell_ui {

namespace rules_panel {

namespace {

using vantorell_mixcloud_rules::CheckResult;
using vantorell_mixcloud_rules::Violation;
using vantorell_mixcloud_rules::ViolationKind;

constexpr theme::Rgba white{255, 255, 255};

// The check lists unverified tracks among its violations, but they do not fail a mix. Whatever
// counts, numbers or announces failures has to ask here and not just whether the list is empty.
bool broken(const Violation& v) { return v.kind != ViolationKind::Unverified; }

bool any_broken(const CheckResult& rules) { return std::any_of(rules.violations.begin(), rules.violations.end(), broken); }

// The artist limit of the audience shown.
std::size_t artist_limit(bool subscriber_view) { return vantorell_mixcloud_rules::show_limits(subscriber_view).artist_tracks; }

}  // namespace

// The host macro must be a string literal, because it is joined to the path by placing the two
// side by side.
std::string reference_address() { return VANTORELL_MIXCLOUD_HELP_HOST "/hc/en-us/articles/360004031080"; }

// Violations hold places counted from 0 and the text counts from 1, as the rows do. Places 0 and 2
// give "   Tracks: #1 (A - X), #3 (Y)" when the third track has no artist. The result is empty
// when no place is left in the list, and panel_lines then leaves the line out.
std::string tracks_line(const Violation& violation, const std::optional<vantorell_fingerprint::Tracklist>& tracklist) {
    std::string entries;
    const std::size_t count = tracklist ? tracklist->segments.size() : 0;
    for (const std::size_t at : violation.tracks) {
        if (at >= count) continue;  // the tracklist changed since the check
        const auto& segment = tracklist->segments[at];
        const std::string name =
            segment.artist.empty() ? segment.title : fmt::format("{} - {}", segment.artist, segment.title);
        if (!entries.empty()) entries += ", ";
        entries += fmt::format("#{} ({})", at + 1, name);
    }
    return entries.empty() ? std::string() : "   Tracks: " + entries;
}

// The first number of each line is the space above it, so the spacing is settled here and not
// while drawing. `rules` may be older than `tracklist`, which is why track places are tested again
// in tracks_line.
std::vector<Line> panel_lines(const std::optional<CheckResult>& rules,
                              const std::optional<vantorell_fingerprint::Tracklist>& tracklist, bool subscriber_view) {
    std::vector<Line> lines;
    if (!rules) {
        lines.push_back({0, Look::Paragraph, theme::muted, "No tracklist to check"});
        return lines;
    }
    // A list of no tracks breaks no rule, yet there is nothing to pass or to upload.
    if (tracklist && tracklist->segments.empty()) {
        lines.push_back({0, Look::Paragraph, theme::muted, "No tracks to check"});
        return lines;
    }
    // These two flags give three outcomes. A single unverified violation makes the result neither
    // clean nor failing, and so leads to the amber "Unknown tracks" headline. A warning alone does
    // the same.
    const bool clean = rules->violations.empty() && rules->warnings.empty();
    const bool fails = any_broken(*rules);
    if (clean) {
        lines.push_back({4, Look::Headline, theme::sky, "\u2713 Passes Mixcloud rules"});
        lines.push_back({6, Look::Paragraph, theme::muted,
                         "This mix meets all Mixcloud Featured Artist Rules and can be uploaded."});
    } else {
        if (fails) {
            lines.push_back({4, Look::Headline, theme::rose, "\u2717 Fails Mixcloud rules"});
        } else {
            lines.push_back({4, Look::Headline, theme::amber, "\u26a0 Unknown tracks"});
        }
        lines.push_back({6, Look::Paragraph, theme::muted, "Reference: " + reference_address()});
    }
    // Only the artist limit is read from the rules. The other figures are fixed text and have to
    // be changed by hand together with the rules.
    lines.push_back({4, Look::Small, theme::muted,
                     fmt::format("Limits checked: {} tracks/artist max, 3 consecutive, 3 tracks/release max, 2 "
                                 "consecutive",
                                 artist_limit(subscriber_view))});
    if (!rules->warnings.empty()) {
        lines.push_back({8, Look::SectionTitle, theme::amber, "\u26a0 Warnings"});
        for (const auto& warning : rules->warnings) lines.push_back({0, Look::Small, theme::muted, warning});
    }
    if (fails) {
        lines.push_back({8, Look::SectionTitle, theme::rose, "\u2717 Rule Violations"});
        float space = 4;
        // Counts the violations shown, not their places in the result: if the second of three is
        // unverified, the others are still numbered 1 and 2.
        int number = 0;
        for (const auto& violation : rules->violations) {
            if (!broken(violation)) continue;
            lines.push_back({space, Look::ItemTitle, white, fmt::format("{}. {}", ++number, violation.title)});
            if (std::string tracks = tracks_line(violation, tracklist); !tracks.empty()) {
                lines.push_back({0, Look::Small, theme::muted, std::move(tracks)});
            }
            lines.push_back({0, Look::Small, theme::muted, "   Fix: " + violation.advice});
            space = 4;  // after each violation
        }
        // The closing 4 points of the last violation and the 4 before the sentence.
        lines.push_back({8, Look::Paragraph, theme::muted, "Update the tracklist and the check will refresh automatically."});
    }
    // The notice depends on the kind of violation, so a mix that fails only on releases does not
    // get it. It is also left out once the audience is set to subscribers.
    const bool artist_count = std::any_of(rules->violations.begin(), rules->violations.end(),
                                          [](const Violation& v) { return v.kind == ViolationKind::ArtistCount; });
    if (!rules->subscriber_only && !subscriber_view && artist_count) {
        lines.push_back({8, Look::SectionTitle, theme::amber, "\u2139 Subscriber Restriction"});
        lines.push_back({0, Look::Paragraph, theme::muted,
                         "With 5-8 tracks from one artist, this mix will be restricted to Premium subscribers and "
                         "your Creator Subscribers only. Regular listeners won't be able to play it."});
    }
    return lines;
}

// Takes the first broken rule in the order of the check, and nothing when all entries are
// unverified. The text also serves as the warning's identity in forget_settled_warning, so both
// sides must get it from this function.
std::optional<std::string> live_warning(const CheckResult& rules) {
    const auto first = std::find_if(rules.violations.begin(), rules.violations.end(), broken);
    if (first == rules.violations.end()) return std::nullopt;
    return fmt::format("\u26a0 Mixcloud: {}. {}", first->title, first->advice);
}

// Counts include the record itself, and the warning comes at exactly one below the limit: with a
// limit of 8, seven tracks by the artist give it, six or eight do not. The artist goes first, and
// the release is looked at only if the artist gives no warning.
std::optional<std::string> proximity_warning(const vantorell_fingerprint::Tracklist& tracklist, std::size_t record,
                                             bool subscriber_view) {
    if (record >= tracklist.segments.size()) return std::nullopt;
    const auto& last = tracklist.segments[record];
    const std::string& artist = last.artist;
    // A record without a usable artist ends here, so its release is not looked at either. Just the
    // whole word "unknown" is excluded for an artist, while for a release the word anywhere in the
    // name is enough.
    if (artist.empty() || vantorell_base::ascii_lower(artist) == "unknown") return std::nullopt;
    // Takes the field as a pointer to member, so artist and release are counted by the same rule.
    // Case is ignored for ASCII letters, so two spellings such as "Abc" and "ABC" count as one
    // name.
    const auto count_of = [&](auto field, const std::string& value) {
        return std::count_if(tracklist.segments.begin(), tracklist.segments.end(), [&](const auto& s) {
            return vantorell_base::ascii_iequal(s.*field, value);
        });
    };
    const std::size_t limit = artist_limit(subscriber_view);
    const auto by_artist = static_cast<std::size_t>(count_of(&vantorell_fingerprint::Segment::artist, artist));
    if (by_artist + 1 == limit) {
        return fmt::format("\u26a0 Mixcloud proximity: {} of {} tracks from {}. One more will restrict this mix.",
                           by_artist, limit, artist);
    }
    const std::string& release = last.release;
    if (release.empty() || vantorell_base::ascii_lower(release).find("unknown") != std::string::npos) return std::nullopt;
    const auto from_release = count_of(&vantorell_fingerprint::Segment::release, release);
    if (from_release != 2) return std::nullopt;
    return fmt::format("\u26a0 Mixcloud proximity: {} of 3 tracks from release '{}'. One more will restrict this mix.",
                       from_release, release);
}

// With three segments, the last starting at the latest mark, the answer is place 1, the record
// just before the new one. Otherwise it is the last place. An empty list gives 0, which is not a
// valid place, so callers have to test for that first.
std::size_t closed_record(const vantorell_fingerprint::Tracklist& tracklist, bool recording,
                          const std::vector<std::uint64_t>& marks) {
    const std::size_t count = tracklist.segments.size();
    if (count == 0) return 0;
    if (recording && count >= 2 && !marks.empty() && tracklist.segments.back().start_ms == marks.back()) {
        return count - 2;
    }
    return count - 1;
}

}  // namespace rules_panel

namespace {

using rules_panel::Line;
using rules_panel::Look;

// Small leaves the switch and shares the final return, which also covers a value outside the
// enumeration.
theme::Font font_of(Look look) {
    switch (look) {
    case Look::Headline: return theme::Font::Headline;
    case Look::SectionTitle: return theme::Font::Subhead;
    case Look::ItemTitle: return theme::Font::ItemTitle;
    case Look::Paragraph: return theme::Font::Tagline;
    case Look::Small: break;
    }
    return theme::Font::Label;
}

// Outside text (names in the tracklist) is drawn as it is, wrapped, never as a label.
void draw_line(const Line& line, int index) {
    if (line.space_before > 0) widgets::space(line.space_before);
    ImGui::PushFont(theme::font(font_of(line.look)));
    ImGui::PushStyleColor(ImGuiCol_Text, line.colour.vec());
    ImGui::PushTextWrapPos(0.0f);
    // Passing the begin and end of the text avoids format handling, so a percent sign in a track
    // name is drawn as typed.
    ImGui::TextUnformatted(line.text.data(), line.text.data() + line.text.size());
    ImGui::PopTextWrapPos();
    ImGui::PopStyleColor();
    ImGui::PopFont();
    probe::item(line.text, fmt::format("rules-line:{}", index));
}

}  // namespace

// Returns true only when a broken rule was announced, which lets the caller hold back a lesser
// warning. The new result must be stored before forget_settled_warning runs, since the old message
// is judged against it.
bool VantorellApp::refresh_rules() {
    if (!tracklist) {
        rules.reset();
    } else {
        const auto tracks = vantorell_pipeline::rules_tracks(*tracklist);
        rules = vantorell_mixcloud_rules::check_tracklist(tracks, subscriber_view);
    }
    forget_settled_warning();
    // While a take records with the panel open, every check names the first broken rule.
    if (!live || !show_rules || !rules) return false;
    auto warning = rules_panel::live_warning(*rules);
    if (!warning) return false;
    say_about(*warning, export_source(), warning);
    return true;
}

void VantorellApp::forget_settled_warning() {
    // Clears nothing unless the status still shows the recorded message and that message was a
    // warning. Any other text put there since then stays.
    if (!status || !status_about || status_about->text != *status || !status_about->warning) return;
    const std::string& warned = *status_about->warning;
    if (rules && rules_panel::live_warning(*rules) == warned) return;
    // A proximity warning holds while some record of the list still comes that near.
    if (tracklist) {
        // Every record is tried, because edits may have moved or removed the one the warning was
        // about. The counts are part of the text, so a changed count no longer matches and the
        // warning goes.
        for (std::size_t i = 0; i < tracklist->segments.size(); ++i) {
            if (rules_panel::proximity_warning(*tracklist, i, subscriber_view) == warned) return;
        }
    }
    // `warned` refers into status_about, so both are reset only after the last comparison.
    status.reset();
    status_about.reset();
}

// For callers that need just the stored result. It can still announce a broken rule while a take
// is live and the panel is open.
void VantorellApp::run_mixcloud_check() { (void)refresh_rules(); }

// Unlike run_mixcloud_check, this leaves the stored result untouched when no take is live or the
// panel is closed.
void VantorellApp::check_mixcloud_live_warning() {
    if (!live || !show_rules) return;
    (void)refresh_rules();
}

void VantorellApp::check_mixcloud_proximity_warning() {
    if (!live || !show_rules) return;
    // A broken rule outranks the warning that one more track would break one.
    if (refresh_rules()) return;
    // refresh_rules also returns false when there is no list, so false alone does not mean there
    // is something to look at.
    if (!rules || !tracklist) return;
    if (tracklist->segments.empty()) return;
    // A Mark during a take leaves the list ending in the new, still unnamed record: the warning is
    // about the record the Mark closed.
    const std::size_t record = rules_panel::closed_record(*tracklist, live.has_value(), marks);
    if (auto warning = rules_panel::proximity_warning(*tracklist, record, subscriber_view)) {
        say_about(*warning, export_source(), warning);
    }
}

void VantorellApp::mixcloud_check_panel() {
    widgets::space(8);
    ImGui::Separator();
    widgets::space(4);

    theme::display("Mixcloud Rules Check", theme::sky, theme::Font::PanelTitle);
    probe::item("Mixcloud Rules Check", "rules-title");
    ImGui::SameLine(0.0f, theme::px(8));
    ImGui::PushFont(theme::font(theme::Font::Label));
    ImGui::PushStyleColor(ImGuiCol_Text, theme::muted.vec());
    // Lowers the plain text to the baseline of the framed radio buttons that follow on the same
    // line.
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted("Show for");
    ImGui::PopStyleColor();
    ImGui::PopFont();
    const auto audience = [&](const char* label, bool value) {
        ImGui::SameLine();
        // The check runs as soon as the choice changes and before panel_lines is called below, so
        // the same frame already shows the verdict for the new audience.
        if (ImGui::RadioButton(label, subscriber_view == value)) {
            subscriber_view = value;
            run_mixcloud_check();
        }
        probe::item(label, {}, subscriber_view == value);
    };
    audience("All listeners", false);
    audience("Subscribers only", true);

    // Built anew on each frame from the stored result, so the lines need no updating of their own
    // when the list or the check changes.
    const auto lines = rules_panel::panel_lines(rules, tracklist, subscriber_view);
    for (std::size_t i = 0; i < lines.size(); ++i) draw_line(lines[i], static_cast<int>(i));
    if (rules) widgets::space(4);
}

}  // namespace vantorell_ui
