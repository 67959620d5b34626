// The top of the Tracks tab: play and pause, raw or levelled, the play position, the three tone
// sliders and the waveform with the segment boundaries. It keeps no state of its own: it reads
// and sets the application's fields and sends the player commands; loading the heard file and
// sending the tone are the frame loop's.
#include "ui/playback_panel.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "base/error.h"
#include "ui/app.h"
#include "ui/probe.h"
#include "ui/rows.h"
#include "ui/theme.h"
#include "ui/wave_strip.h"
#include "ui/widgets.h"

namespace vantorell_ui {

std::vector<play::WaveMark> boundary_marks(const std::optional<vantorell_fingerprint::Tracklist>& tracklist) {
    std::vector<play::WaveMark> marks;
    if (!tracklist) return marks;
    for (std::size_t i = 0; i < tracklist->segments.size(); ++i) {
        if (tracklist->segments[i].start_ms != 0) marks.emplace_back(i, tracklist->segments[i].start_ms);
    }
    return marks;
}

std::string gain_number(float db) {
    // Rounded first: a gain just below zero reads 0.0, never -0.0.
    const float tenths = std::round(db * 10.0f);
    return fmt::format("{:.1f}", tenths == 0.0f ? 0.0f : tenths / 10.0f);
}

void VantorellApp::playback_panel() {
    // A take being recorded is not heard until it is stopped: no other take's sound or waveform
    // stands under its rows.
    if (shows_running_take()) {
        const std::string name = vantorell_base::path_text(live_path.filename());
        ImGui::PushFont(theme::font(theme::Font::Label));
        ImGui::PushStyleColor(ImGuiCol_Text, theme::muted.vec());
        const std::string line =
            fmt::format("Recording {}  \u00b7  {}. It plays here once it is stopped.", name, time_text(take_elapsed_ms));
        ImGui::TextWrapped("%s", line.c_str());
        ImGui::PopStyleColor();
        ImGui::PopFont();
        probe::item(line, "running-take");
        end_boundary_drag();
        return;
    }

    // 1. Transport: play or pause, raw or levelled, the position.
    const bool playing = player && player->shared->playing.load(std::memory_order_relaxed);
    // As wide as its wider label, so that Raw and Leveled keep their place when it turns.
    ImGui::PushFont(theme::font(theme::Font::Button));
    const float play_width = std::max(ImGui::CalcTextSize("Play").x, ImGui::CalcTextSize("Pause").x) +
                             2 * ImGui::GetStyle().FramePadding.x;
    ImGui::PopFont();
    if (widgets::small_button(playing ? "Pause" : "Play", true, "", play_width) && player) {
        player->send({play::Command::Play{!playing}});
    }
    ImGui::SameLine();
    if (widgets::toggle_button("Raw", !hear_leveled, "hear:raw")) hear_leveled = false;
    ImGui::SameLine();
    if (widgets::toggle_button("Leveled", hear_leveled, "hear:leveled")) hear_leveled = true;
    ImGui::SameLine();
    const std::uint64_t position_ms = player ? player->shared->position_ms.load(std::memory_order_relaxed) : 0;
    const std::string position = time_text(position_ms);
    ImGui::PushFont(theme::font(theme::Font::Label));
    ImGui::AlignTextToFramePadding();
    ImGui::TextColored(theme::muted.vec(), "%s", position.c_str());
    probe::item(position, "play-position", false, std::to_string(position_ms));
    ImGui::PopFont();

    // 2. The tone, in dB: each band's name and gain on one line, the three sliders under them.
    // The gain is read above its slider, where the handle cannot cover it.
    static constexpr std::array<const char*, 3> bands = {"Low", "Mid", "High"};
    const float spacing = ImGui::GetStyle().ItemSpacing.x;
    const float slider_width = (ImGui::GetContentRegionAvail().x - 2.0f * spacing) / 3.0f;
    const float left = ImGui::GetCursorPosX();
    const auto column_x = [&](std::size_t i) { return left + static_cast<float>(i) * (slider_width + spacing); };
    const auto column = [&](std::size_t i) {
        if (i > 0) ImGui::SameLine(column_x(i));
    };
    ImGui::PushFont(theme::font(theme::Font::Label));
    for (std::size_t i = 0; i < bands.size(); ++i) {
        column(i);
        ImGui::TextUnformatted(bands[i]);
        const std::string gain = gain_number(tone[i]) + " dB";
        ImGui::SameLine(column_x(i) + slider_width - ImGui::CalcTextSize(gain.c_str()).x);
        ImGui::TextColored(theme::muted.vec(), "%s", gain.c_str());
        probe::item(gain, fmt::format("tone-gain:{}", bands[i]));
    }
    ImGui::PopFont();
    for (std::size_t i = 0; i < bands.size(); ++i) {
        column(i);
        ImGui::PushID(bands[i]);
        ImGui::SetNextItemWidth(slider_width);
        // The slider shows its value only while it is typed into (ctrl-click).
        const bool typing = ImGui::TempInputIsActive(ImGui::GetID("##gain"));
        if (!typing) ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(0.0f, 0.0f, 0.0f, 0.0f));
        if (ImGui::SliderFloat("##gain", &tone[i], -6.0f, 6.0f, "%.1f", ImGuiSliderFlags_AlwaysClamp) && tone[i] == 0.0f) {
            tone[i] = 0.0f;  // not -0.0
        }
        if (!typing) ImGui::PopStyleColor();
        probe::item(bands[i], fmt::format("tone:{}", bands[i]), false, gain_number(tone[i]));
        ImGui::PopID();
    }

    // 3. What the sliders do.
    ImGui::PushFont(theme::font(theme::Font::Label));
    ImGui::PushStyleColor(ImGuiCol_Text, theme::muted.vec());
    ImGui::TextWrapped("%s", "Low, mid, and high change what you hear. The leveled file stays as it is.");
    ImGui::PopStyleColor();
    ImGui::PopFont();

    // 4. The waveform with the segment boundaries.
    if (wave) {
        const std::vector<play::WaveMark> marks = boundary_marks(tracklist);
        const play::WaveAction action = play::wave_view(*wave, position_ms, marks, grabbed);
        probe::item("waveform", "waveform", grabbed.has_value());
        if (const auto* seek = std::get_if<play::WaveAction::Seek>(&action.value)) {
            seek_from_wave(seek->ms);
        } else if (const auto* grab = std::get_if<play::WaveAction::Grab>(&action.value)) {
            drag_boundary(grab->key, grab->ms);
        }
    } else if (wave_scan) {
        // The strip's place is kept while the file is scanned: rows appearing first and then
        // moving down under the pointer would take a click meant for one of them elsewhere.
        const float width = std::max(ImGui::GetContentRegionAvail().x, 1.0f);
        ImGui::Dummy(ImVec2(width, play::WAVE_HEIGHT));
        ImGui::GetWindowDrawList()->AddRectFilled(ImGui::GetItemRectMin(), ImGui::GetItemRectMax(), theme::well.u32(), 10.0f);
    }

    // 5. A pointer released ends a drag, also without a waveform.
    end_boundary_drag();
}

} // namespace vantorell_ui
