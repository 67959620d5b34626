#include "ui/rows.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "base/numeric.h"
#include "base/text.h"
#include "library/export.h"
#include "ui/app.h"
#include "ui/files/sets.h"

namespace vantorell_ui {

namespace {

using vantorell_base::saturating_add;
using vantorell_base::saturating_mul;
using vantorell_fingerprint::Segment;
using vantorell_fingerprint::Tracklist;

void renumber(Tracklist& list) {
    for (std::size_t i = 0; i < list.segments.size(); ++i) list.segments[i].index = static_cast<std::uint32_t>(i + 1);
}

} // namespace

std::string time_text(std::uint64_t ms) { return vantorell_base::format_clock(ms); }

std::optional<std::uint64_t> parse_part(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::optional<std::uint64_t> parse_clock(std::string_view text) {
    const std::string_view trimmed = vantorell_base::trim(text);
    if (trimmed.empty()) return std::nullopt;
    std::uint64_t parts[3] = {0, 0, 0};
    std::size_t count = 0;
    std::size_t from = 0;
    for (;;) {
        const std::size_t colon = trimmed.find(':', from);
        const std::string_view piece = trimmed.substr(from, colon == std::string_view::npos ? std::string_view::npos : colon - from);
        if (count == 3) return std::nullopt;
        const auto value = parse_part(piece);
        if (!value) return std::nullopt;
        parts[count++] = *value;
        if (colon == std::string_view::npos) break;
        from = colon + 1;
    }
    // Right-aligned: one part is seconds, two are minutes and seconds.
    std::uint64_t hours = 0, minutes = 0, seconds = 0;
    if (count == 1) {
        seconds = parts[0];
    } else if (count == 2) {
        minutes = parts[0], seconds = parts[1];
    } else {
        hours = parts[0], minutes = parts[1], seconds = parts[2];
    }
    std::uint64_t total = saturating_mul<std::uint64_t>(hours, 3600);
    total = saturating_add(total, saturating_mul<std::uint64_t>(minutes, 60));
    total = saturating_add(total, seconds);
    return saturating_mul<std::uint64_t>(total, 1000);
}

namespace {

// Saves the edited rows and checks them against the rules. A list with no file yet (names typed
// during a first take) is checked all the same, so the rules panel and the live warning follow
// every edit.
void save_and_check(VantorellApp& app) {
    app.persist_tracklist();
    if (!app.tracklist_path) app.run_mixcloud_check();
}

} // namespace

RowDraft draft_of(const Segment& segment) {
    return {time_text(segment.start_ms), time_text(segment.end_ms), segment.artist, segment.title, segment.release};
}

namespace {

std::string& part_of(RowDraft& row, std::size_t part) {
    std::string* parts[] = {&row.start, &row.end, &row.artist, &row.title, &row.release};
    return *parts[std::min<std::size_t>(part, 4)];
}

} // namespace

void VantorellApp::load_drafts() {
    // The text of the field being typed in, as its row holds it before the rebuild.
    std::optional<std::string> typed;
    if (row_field_typed && rows.size() == row_keys.size()) {
        const auto at = std::find(row_keys.begin(), row_keys.end(), row_field_typed->key);
        if (at != row_keys.end()) typed = part_of(rows[static_cast<std::size_t>(at - row_keys.begin())], row_field_typed->part);
    }
    rows.clear();
    if (tracklist) {
        rows.reserve(tracklist->segments.size());
        for (const auto& segment : tracklist->segments) rows.push_back(draft_of(segment));
    }
    // Keys follow the segments when the list keeps its length (a re-sort moves them along);
    // anything else gives every row a new one.
    if (row_keys.size() != rows.size()) {
        row_keys.clear();
        for (std::size_t i = 0; i < rows.size(); ++i) row_keys.push_back(next_row_key++);
    }
    // A field whose segment is gone, or whose row now says something else, would go on showing
    // the old text and save it when left: its edit ends here.
    if (row_field_typed) {
        const auto at = std::find(row_keys.begin(), row_keys.end(), row_field_typed->key);
        const bool same = typed && at != row_keys.end() &&
                          part_of(rows[static_cast<std::size_t>(at - row_keys.begin())], row_field_typed->part) == *typed;
        if (!same) end_row_edit();
    }
}

void VantorellApp::end_row_edit() {
    if (row_field_active != 0 && ImGui::GetCurrentContext() != nullptr && ImGui::GetActiveID() == row_field_active) {
        ImGui::ClearActiveID();
    }
    row_field_active = 0;
    row_field_typed.reset();
}

void VantorellApp::normalize_times() {
    if (!tracklist) return;
    auto& segments = tracklist->segments;
    for (auto& s : segments) s.end_ms = std::max(s.end_ms, s.start_ms);
    // Sorted through their places, so that each row's key moves with its segment.
    std::vector<std::size_t> order(segments.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const Segment &x = segments[a], &y = segments[b];
        return x.start_ms != y.start_ms ? x.start_ms < y.start_ms : x.end_ms < y.end_ms;
    });
    std::vector<Segment> sorted;
    sorted.reserve(segments.size());
    std::vector<std::uint32_t> keys;
    for (const std::size_t i : order) {
        sorted.push_back(std::move(segments[i]));
        if (row_keys.size() == order.size()) keys.push_back(row_keys[i]);
    }
    segments = std::move(sorted);
    row_keys = std::move(keys);
    // The rows still describe the old order until they are rebuilt.
    if (rows.size() == order.size()) {
        std::vector<RowDraft> moved;
        moved.reserve(rows.size());
        for (const std::size_t i : order) moved.push_back(std::move(rows[i]));
        rows = std::move(moved);
    }
    for (const auto& s : segments) tracklist->mix_duration_ms = std::max(tracklist->mix_duration_ms, s.end_ms);
    renumber(*tracklist);
    load_drafts();
    save_and_check(*this);
}

void VantorellApp::add_track(std::optional<std::size_t> after) {
    if (!tracklist) return;
    auto& segments = tracklist->segments;
    const std::size_t p = after ? std::min(*after + 1, segments.size()) : segments.size();
    const std::uint64_t start = p >= 1 ? segments[p - 1].end_ms : 0;
    std::uint64_t end = p < segments.size() ? segments[p].start_ms : tracklist->mix_duration_ms;
    if (start >= end) end = saturating_add<std::uint64_t>(start, 30000);
    tracklist->mix_duration_ms = std::max(tracklist->mix_duration_ms, end);
    Segment added;
    added.start_ms = start;
    added.end_ms = end;
    added.votes = 1;
    added.confidence = 1.0f;
    added.track_position_ms = 0;
    added.tempo_ratio = 1.0f;
    if (row_keys.size() == segments.size() && rows.size() == segments.size()) {
        row_keys.insert(row_keys.begin() + static_cast<std::ptrdiff_t>(p), next_row_key++);
        rows.insert(rows.begin() + static_cast<std::ptrdiff_t>(p), RowDraft{});
    }
    segments.insert(segments.begin() + static_cast<std::ptrdiff_t>(p), std::move(added));
    renumber(*tracklist);
    load_drafts();
    save_and_check(*this);
}

void VantorellApp::remove_track(std::size_t at) {
    if (!tracklist) return;
    auto& segments = tracklist->segments;
    if (at < segments.size()) {
        if (row_keys.size() == segments.size() && rows.size() == segments.size()) {
            row_keys.erase(row_keys.begin() + static_cast<std::ptrdiff_t>(at));
            rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(at));
        }
        segments.erase(segments.begin() + static_cast<std::ptrdiff_t>(at));
    }
    renumber(*tracklist);
    load_drafts();
    save_and_check(*this);
}

void VantorellApp::persist_tracklist() {
    if (!tracklist_path || !tracklist) return;
    if (auto written = sets::write_take_list(*tracklist_path, *tracklist); !written) {
        status = fmt::format("the list changed, but the files were not written: {}", written.error().text());
    } else if (!written->empty()) {
        status = sets::kept_aside_text(*written);
    }
    // Also after a failed write: the next successful save writes the whole list, and the edit
    // counts as committed.
    edits_unsaved = false;
    run_mixcloud_check();
}

void VantorellApp::commit_edits() {
    if (edits_unsaved) normalize_times();
    edits_unsaved = false;
}

void VantorellApp::replace_tracklist(std::optional<Tracklist> list, std::optional<std::filesystem::path> path) {
    commit_edits();
    // A field still being typed in would write its text into the new list's row.
    end_row_edit();
    tracklist = std::move(list);
    row_keys.clear();
    tracklist_path = std::move(path);
    unsure_cursor.reset();
    grabbed.reset();
    marked_live = false;
    // A warning was about the list it replaces.
    naming_confirm.reset();
    import_confirm.reset();
    upload_confirm.reset();
    load_drafts();
    // The verdict follows the list: a take without one has nothing to check.
    run_mixcloud_check();
}

} // namespace vantorell_ui
