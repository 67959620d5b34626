// The Tracks tab: the playback panel's results, the export and tool rows, the panels, and the
// tracklist as a table of rows that the user types into.
//
// Typing works on the rows; accepted times and every name change reach the segment at once, and
// the list is sorted, renumbered, rebuilt and saved on a commit (a field losing focus), an insert,
// a removal or an added track. Row actions and clicks are remembered while drawing and carried
// out after the table, so the table never changes under the loop that draws it.
#include "ui/hearing.h"

#include <algorithm>
#include <climits>

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include "base/numeric.h"
#include "ui/app.h"
#include "ui/probe.h"
#include "ui/rows.h"
#include "ui/theme.h"
#include "ui/widgets.h"

namespace vantorell_ui {

namespace {

using vantorell_fingerprint::Segment;
using vantorell_fingerprint::Tracklist;

constexpr float TIME_WIDTH = 78;
constexpr std::uint64_t BLEND_HALF_MS = 8000;
constexpr std::uint64_t BOUNDARY_GAP_MS = 200;

// Keeps the next button on this line when it fits, else starts a new line: rows of buttons wrap
// when the window is narrow.
void wrap_for(const char* label, bool first) {
    if (first) return;
    ImGui::PushFont(theme::font(theme::Font::Button));
    const float width = ImGui::CalcTextSize(label, nullptr, true).x + ImGui::GetStyle().FramePadding.x * 2.0f;
    ImGui::PopFont();
    ImGui::SameLine();
    if (ImGui::GetContentRegionAvail().x < width) ImGui::NewLine();
}

// A header label drawn inside a box of exactly `width` × 18 points.
void header_box(const char* text, float width) {
    const ImVec2 at = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(theme::px(width), theme::px(18)));
    ImFont* font = theme::font(theme::Font::Label);
    ImGui::GetWindowDrawList()->AddText(font, font->FontSize, at, theme::muted.u32(), text);
}

// The marker in front of a row: rose for a row to check, amber for one a broken rule names.
void row_marker(std::optional<theme::Rgba> colour) {
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const ImVec2 size(theme::px(8), theme::px(16));
    ImGui::Dummy(size);
    if (colour) {
        ImGui::GetWindowDrawList()->AddRectFilled(at, ImVec2(at.x + size.x, at.y + size.y), colour->u32(), theme::px(2));
    }
}

// A wash with an outline around a row's fields, drawn before them.
void highlight(const ImRect& row) {
    const float pad = theme::px(4);
    ImDrawList* draw = ImGui::GetWindowDrawList();
    const ImVec2 min(row.Min.x - pad, row.Min.y - pad / 2), max(row.Max.x + pad, row.Max.y + pad / 2);
    draw->AddRectFilled(min, max, theme::cyan_wash.u32(), theme::px(6));
    draw->AddRect(min, max, theme::cyan_edge.u32(), theme::px(6));
}

bool named_by_violation(const std::optional<vantorell_mixcloud_rules::CheckResult>& rules, std::size_t i) {
    if (!rules) return false;
    for (const auto& v : rules->violations) {
        if (std::find(v.tracks.begin(), v.tracks.end(), i) != v.tracks.end()) return true;
    }
    return false;
}

} // namespace

std::vector<play::Command> hear_commands(std::uint64_t ms) {
    return {{play::Command::Loop{std::nullopt}}, {play::Command::Seek{ms}}, {play::Command::Play{true}}};
}

std::vector<play::Command> blend_commands(std::uint64_t ms) {
    const std::uint64_t from = vantorell_base::saturating_sub(ms, BLEND_HALF_MS);
    const std::uint64_t to = vantorell_base::saturating_add(ms, BLEND_HALF_MS);
    return {{play::Command::Loop{std::pair{from, to}}}, {play::Command::Seek{from}}, {play::Command::Play{true}}};
}

void VantorellApp::send_player(std::span<const play::Command> commands) {
    if (!player) return;
    for (const auto& command : commands) player->send(command);
}

void VantorellApp::seek_from_wave(std::uint64_t ms) {
    grabbed.reset();
    send_player(hear_commands(ms));
}

void VantorellApp::drag_boundary(std::size_t i, std::uint64_t t) {
    grabbed = i;
    const std::uint64_t limit = tracklist ? tracklist->mix_duration_ms : take_length_ms;
    t = std::min(t, limit);
    std::uint64_t start = 0;
    const std::size_t n = tracklist ? tracklist->segments.size() : 0;
    if (i < n) {
        Segment& s = tracklist->segments[i];
        start = std::min(t, vantorell_base::saturating_sub(s.end_ms, BOUNDARY_GAP_MS));
        s.start_ms = start;
        edits_unsaved = true;
    } else {
        start = std::min(t, vantorell_base::saturating_sub(limit, BOUNDARY_GAP_MS));
    }
    if (i >= 1 && i - 1 < n && tracklist->segments[i - 1].start_ms < start) {
        tracklist->segments[i - 1].end_ms = start;
        edits_unsaved = true;
    }
    const std::string text = time_text(start);
    if (i < rows.size()) rows[i].start = text;
    if (i >= 1 && i - 1 < rows.size()) rows[i - 1].end = text;
}

void VantorellApp::end_boundary_drag() {
    const ImGuiIO& io = ImGui::GetIO();
    const bool released = std::any_of(std::begin(io.MouseReleased), std::end(io.MouseReleased), [](bool r) { return r; });
    if (!released || !grabbed) return;
    grabbed.reset();
    normalize_times();
}

void VantorellApp::tracklist_section() {
    // 1. The playback panel and the waveform's results; then, on every frame, the end of a drag.
    playback_panel();

    // 2-3. The levelling report and the list's size.
    if (!loudness_line.empty()) widgets::muted_text(theme::Font::Label, loudness_line, "loudness-line");
    if (tracklist) {
        widgets::muted_text(
            theme::Font::Label,
            fmt::format("{} tracks  \u00b7  {}", tracklist->segments.size(), time_text(tracklist->mix_duration_ms)),
            "track-count");
    }

    // 4. The export row.
    const bool copy_mixcloud = widgets::small_button("Copy for Mixcloud");
    wrap_for("Copy for YouTube", false);
    const bool copy_youtube = widgets::button("Copy for YouTube");
    wrap_for("Save image", false);
    const bool save_image = widgets::button("Save image");

    // 5. The tool row; its switches take effect at once, so a panel opens below in this frame.
    if (widgets::button("Upload to Mixcloud")) show_mixcloud = !show_mixcloud;
    const char* rules_label = show_rules ? "Hide Mixcloud Check" : "Check Mixcloud Rules";
    wrap_for(rules_label, false);
    if (widgets::button(rules_label, true, "rules-toggle")) {
        show_rules = !show_rules;
        if (show_rules) run_mixcloud_check();
    }
    wrap_for("Import history", false);
    if (widgets::button("Import history")) {
        show_history = !show_history;
        if (show_history) history = vantorell_library::history::list_serato_sessions();
    }
    wrap_for("Next unsure", false);
    const bool next_unsure = widgets::button("Next unsure");
    probe::item("Next unsure", "next-unsure", false, unsure_cursor ? std::to_string(*unsure_cursor + 1) : std::string());
    wrap_for("Add track", false);
    const bool add_clicked = widgets::button("Add track");

    // 6-8. The rules, Mixcloud and history panels, in that order, while they are switched on.
    if (show_rules) mixcloud_check_panel();
    if (show_mixcloud) mixcloud_panel();
    if (show_history) history_panel();

    // 9. The tracklist.
    std::optional<std::size_t> insert_at, remove_at;
    bool commit = false;
    row_field_active = 0;
    // The row typed in during the last frame is drawn wherever it now lies (keys start at 1).
    const std::optional<RowField> last_typed = row_field_typed;
    const std::uint32_t typed_key = last_typed ? last_typed->key : 0;
    row_field_typed.reset();
    widgets::space(10);
    if (!tracklist) {
        widgets::muted_text(theme::Font::Tagline,
                            "A finished take shows up here. Import a history, or type the tracks in.", "tracks-hint");
        // While a take records, the list begun here is the running take's: it gets no file until
        // the take ends (unless a finished take was opened meanwhile), never the previous take's.
        if ((take || live) && widgets::small_button("Write the tracklist by hand")) {
            replace_tracklist(Tracklist{}, live ? tracklist_path : take);
        }
    } else {
        widgets::muted_text(theme::Font::Tagline,
                            "Start and end are the mix times. Type over Unknown, insert a missing record, or remove one.",
                            "tracks-hint");
        if (rows.size() != tracklist->segments.size()) load_drafts();
        const ImGuiStyle& style = ImGui::GetStyle();
        const float marker_width = theme::px(8);
        const float time_width = theme::px(TIME_WIDTH);
        // The name fields share what is left after the marker, the two time fields and the four
        // buttons, which stay on screen.
        ImGui::PushFont(theme::font(theme::Font::Button));
        float buttons = theme::px(16);
        for (const char* label : {"Hear", "Blend", "Insert", "Remove"}) {
            buttons += ImGui::CalcTextSize(label).x + style.FramePadding.x * 2.0f + style.ItemSpacing.x;
        }
        ImGui::PopFont();
        const float left = ImGui::GetContentRegionAvail().x - marker_width - 2.0f * (time_width + style.ItemSpacing.x) -
                           style.ItemSpacing.x - buttons;
        const float name_width = std::max((left - 2.0f * style.ItemSpacing.x) / 3.0f, theme::px(72));

        ImGui::Dummy(ImVec2(marker_width, 0.0f));
        ImGui::SameLine();
        header_box("Start", TIME_WIDTH);
        ImGui::SameLine();
        header_box("End", TIME_WIDTH);
        for (const char* name : {"Artist", "Title", "Release"}) {
            ImGui::SameLine();
            const ImVec2 at = ImGui::GetCursorScreenPos();
            ImGui::Dummy(ImVec2(name_width, theme::px(18)));
            ImFont* font = theme::font(theme::Font::Label);
            ImGui::GetWindowDrawList()->AddText(font, font->FontSize, at, theme::muted.u32(), name);
        }

        const std::size_t n = tracklist->segments.size();
        const float row_width = ImGui::GetContentRegionAvail().x;
        // Only the rows in sight are drawn: a list may hold tens of thousands. The row being typed
        // in is drawn wherever it is, so that typing goes on while the wheel carries it away or a
        // name it takes grows the check above and pushes it down (the clipper alone keeps only the
        // place the field had); the row "Next unsure" is bringing into view is drawn so that it
        // can be scrolled to.
        ImGuiListClipper clipper;
        clipper.Begin(static_cast<int>(std::min<std::size_t>(n, INT_MAX)));
        const auto keep_drawn = [&](std::size_t i) {
            if (i < n && i < INT_MAX) clipper.ForceDisplayRangeByIndices(static_cast<int>(i), static_cast<int>(i) + 1);
        };
        if (typed_key != 0) {
            const auto at = std::find(row_keys.begin(), row_keys.end(), typed_key);
            if (at != row_keys.end()) keep_drawn(static_cast<std::size_t>(at - row_keys.begin()));
        }
        if (reveal_unsure && unsure_cursor) keep_drawn(*unsure_cursor);
        while (clipper.Step()) for (int drawn = clipper.DisplayStart; drawn < clipper.DisplayEnd; ++drawn) {
            const auto i = static_cast<std::size_t>(drawn);
            // Known to the toolkit by its segment's key, not its place: after a re-sort a field
            // being typed in stays with its own segment.
            const std::uint32_t key = i < row_keys.size() ? row_keys[i] : 0;
            ImGui::PushID(static_cast<int>(key));
            RowDraft& row = rows[i];
            // The row "Next unsure" went to last stands out behind its fields.
            const bool current = unsure_cursor == i;
            const ImVec2 row_at = ImGui::GetCursorScreenPos();
            const ImRect row_rect(row_at, ImVec2(row_at.x + row_width, row_at.y + ImGui::GetFrameHeight()));
            if (current) highlight(row_rect);
            if (unsure(tracklist->segments[i])) {
                row_marker(theme::rose);
                probe::item("rose", fmt::format("row{}:marker", i), current);
            } else if (show_rules && named_by_violation(rules, i)) {
                row_marker(theme::amber);
                probe::item("amber", fmt::format("row{}:marker", i), current);
            } else {
                row_marker(std::nullopt);
                probe::item("blank", fmt::format("row{}:marker", i), current);
            }
            if (current && reveal_unsure) {
                // The page scrolls (in the next frame) until the row is in view.
                reveal_unsure = false;
                ImGui::ScrollToRect(ImGui::GetCurrentWindow(), row_rect);
                theme::layout_changed() = true;
            }

            bool left_field = false;
            const auto note_active = [&](std::size_t part, std::uint64_t time_before = 0) {
                if (ImGui::IsItemActive()) {
                    row_field_active = ImGui::GetActiveID();
                    row_field_typed = RowField{key, part, time_before};
                }
                if (ImGui::IsItemDeactivated()) left_field = true;
            };
            // The two times: a text that is a time the row can take moves the segment at once. When
            // the field is left, a text that is no time, or a time that would leave the row without
            // length (said in the status line), gives way to the row's time before the typing.
            const auto time_field = [&](const char* id, std::string& text, lists::Bound bound) {
                const std::size_t part = bound == lists::Bound::Start ? 0 : 1;
                Segment* segment = i < tracklist->segments.size() ? &tracklist->segments[i] : nullptr;
                const auto time_of = [&](Segment& s) -> std::uint64_t& {
                    return bound == lists::Bound::Start ? s.start_ms : s.end_ms;
                };
                const std::uint64_t was = last_typed && last_typed->key == key && last_typed->part == part
                                              ? last_typed->time_before
                                              : (segment != nullptr ? time_of(*segment) : 0);
                ImGui::SameLine();
                ImGui::SetNextItemWidth(time_width);
                if (ImGui::InputTextWithHint(id, "0:00:00", &text)) {
                    if (const auto ms = parse_clock(text); ms && segment != nullptr && lists::time_fits(*segment, i, bound, *ms)) {
                        time_of(*segment) = *ms;
                        edits_unsaved = true;
                    }
                }
                probe::item(id + 2, fmt::format("row{}:{}", i, id + 2), ImGui::IsItemActive(), text);
                if (ImGui::IsItemDeactivated() && segment != nullptr) {
                    Segment as_was = *segment;
                    time_of(as_was) = was;
                    const auto ms = parse_clock(text);
                    auto fits = ms ? lists::time_fits(as_was, i, bound, *ms) : std::expected<void, std::string>();
                    if (!fits) status = std::move(fits.error());
                    if (!ms || !fits) {
                        if (time_of(*segment) != was) edits_unsaved = true;
                        time_of(*segment) = was;
                        text = time_text(was);
                    }
                } else if (ImGui::IsItemDeactivated() && !parse_clock(text)) {
                    text.clear();
                }
                note_active(part, was);
            };
            time_field("##start", row.start, lists::Bound::Start);
            time_field("##end", row.end, lists::Bound::End);

            // The names: every change replaces all three, as typed, and makes the row sure.
            const struct {
                const char* id;
                const char* hint;
                std::string* text;
                std::size_t part;
            } names[] = {{"##artist", "Artist", &row.artist, 2}, {"##title", "Title", &row.title, 3},
                         {"##release", "Release (album)", &row.release, 4}};
            for (const auto& field : names) {
                ImGui::SameLine();
                ImGui::SetNextItemWidth(name_width);
                if (ImGui::InputTextWithHint(field.id, field.hint, field.text) && i < tracklist->segments.size()) {
                    Segment& s = tracklist->segments[i];
                    s.artist = row.artist;
                    s.title = row.title;
                    s.release = row.release;
                    s.confidence = 1.0f;
                    edits_unsaved = true;
                    // The verdict and the row markers follow every typed name.
                    run_mixcloud_check();
                }
                probe::item(field.id + 2, fmt::format("row{}:{}", i, field.id + 2), ImGui::IsItemActive(), *field.text);
                note_active(field.part);
            }

            ImGui::SameLine(0.0f, theme::px(16));
            const std::uint64_t t = i < tracklist->segments.size() ? tracklist->segments[i].start_ms : 0;
            if (widgets::button("Hear", true, fmt::format("row{}:hear", i).c_str())) send_player(hear_commands(t));
            ImGui::SameLine();
            if (widgets::button("Blend", true, fmt::format("row{}:blend", i).c_str())) send_player(blend_commands(t));
            ImGui::SameLine();
            const bool inserted = widgets::button("Insert", true, fmt::format("row{}:insert", i).c_str());
            ImGui::SameLine();
            const bool removed = widgets::button("Remove", true, fmt::format("row{}:remove", i).c_str());
            if (inserted) insert_at = i;
            if (removed) remove_at = i;
            if (left_field && !inserted && !removed) commit = true;
            ImGui::PopID();
        }
    }

    // After the table: one change of the list, by precedence.
    if (remove_at) {
        remove_track(*remove_at);
    } else if (insert_at) {
        add_track(*insert_at);
    } else if (add_clicked) {
        if (!tracklist) {
            tracklist.emplace();
            if (!tracklist_path && !live) tracklist_path = take;
        }
        add_track(std::nullopt);
    } else if (commit) {
        normalize_times();
    }

    // The export buttons and "Next unsure": only the first clicked runs.
    if (copy_mixcloud) {
        copy_for_mixcloud();
    } else if (copy_youtube) {
        copy_for_youtube();
    } else if (save_image) {
        save_tracklist_image();
    } else if (next_unsure && tracklist) {
        std::vector<std::size_t> candidates;
        for (std::size_t i = 0; i < tracklist->segments.size(); ++i) {
            if (unsure(tracklist->segments[i])) candidates.push_back(i);
        }
        if (candidates.empty()) {
            status = "Every named track looks sure.";
        } else {
            std::size_t target = candidates.front();
            if (unsure_cursor) {
                const auto later = std::upper_bound(candidates.begin(), candidates.end(), *unsure_cursor);
                if (later != candidates.end()) target = *later;
            }
            unsure_cursor = target;
            reveal_unsure = true;
            theme::layout_changed() = true;  // the next frame draws the row marked and brings it into view
            send_player(blend_commands(tracklist->segments[target].start_ms));
        }
    }
}

} // namespace vantorell_ui
