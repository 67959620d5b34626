#include "ui/wave_strip.h"

#include <algorithm>
#include <vector>

#include <imgui.h>

#include "ui/theme.h"

namespace vantorell_ui::play {

WaveAction interpret(const StripInput& input, std::uint64_t duration_ms, std::span<const WaveMark> marks,
                     std::optional<std::size_t> grabbed) {
    const bool active = input.clicked || input.dragging || input.drag_started;
    if (!active || !input.pointer_x) return {WaveAction::Nothing{}};
    const double duration = static_cast<double>(std::max<std::uint64_t>(duration_ms, 1));
    const double width = input.width;
    const auto ms_at = [&](double x) {
        const double fraction = width > 0.0 ? std::clamp((x - input.left) / width, 0.0, 1.0) : 0.0;
        return static_cast<std::uint64_t>(fraction * duration);
    };
    const std::uint64_t ms = ms_at(*input.pointer_x);

    if (input.drag_started || (grabbed && input.dragging)) {
        if (grabbed) return {WaveAction::Grab{*grabbed, ms}};
        // The nearest mark within 14 points of the press; of equally near marks the first.
        const std::uint64_t pressed = input.press_x ? ms_at(*input.press_x) : ms;
        const double tolerance = 14.0 / std::max(width, 1.0) * duration;
        const WaveMark* nearest = nullptr;
        std::uint64_t nearest_distance = 0;
        for (const WaveMark& mark : marks) {
            const std::uint64_t distance = mark.second > pressed ? mark.second - pressed : pressed - mark.second;
            if (static_cast<double>(distance) > tolerance) continue;
            if (nearest == nullptr || distance < nearest_distance) {
                nearest = &mark;
                nearest_distance = distance;
            }
        }
        if (nearest != nullptr) return {WaveAction::Grab{nearest->first, ms}};
    }
    if (input.clicked || input.drag_started) return {WaveAction::Seek{ms}};
    return {WaveAction::Nothing{}};
}

WaveAction wave_view(const Wave& wave, std::uint64_t position_ms, std::span<const WaveMark> marks,
                     std::optional<std::size_t> grabbed) {
    const float width = std::max(ImGui::GetContentRegionAvail().x, 1.0f);
    const ImGuiID id = ImGui::GetID("##wave");
    const bool released_over = ImGui::InvisibleButton("##wave", ImVec2(width, WAVE_HEIGHT));
    if (!ImGui::IsItemVisible()) return {WaveAction::Nothing{}};

    const ImVec2 min = ImGui::GetItemRectMin();
    const ImVec2 max = ImGui::GetItemRectMax();
    const float height = max.y - min.y;
    const float middle = (min.y + max.y) * 0.5f;
    const double duration = static_cast<double>(std::max<std::uint64_t>(wave.duration_ms, 1));
    ImDrawList* draw = ImGui::GetWindowDrawList();

    draw->AddRectFilled(min, max, theme::well.u32(), 10.0f);
    if (!wave.peaks.empty()) {
        const float column = width / static_cast<float>(wave.peaks.size());
        const float stroke = std::max(column, 1.0f);
        for (std::size_t i = 0; i < wave.peaks.size(); ++i) {
            const float x = min.x + static_cast<float>(i) * column;
            const float top = middle - wave.peaks[i].second * height * 0.46f;
            const float bottom = std::max(middle - wave.peaks[i].first * height * 0.46f, top + 1.0f);
            draw->AddLine(ImVec2(x, top), ImVec2(x, bottom), theme::cyan.u32(), stroke);
        }
    }
    // Marks are not clamped to the file: one past its end would draw over the rows below. A long
    // list has many marks to a column of the strip and many past its end: each column draws one
    // (the held one when it is there), and none is drawn outside.
    draw->PushClipRect(min, max, true);
    std::vector<bool> column_drawn(static_cast<std::size_t>(width) + 2, false);
    for (const WaveMark& mark : marks) {
        const double offset = static_cast<double>(mark.second) / duration * width;
        if (offset > width + 1.0) continue;
        const float x = min.x + static_cast<float>(offset);
        const bool held = grabbed && *grabbed == mark.first;
        const auto column = static_cast<std::size_t>(offset);
        if (column_drawn[column] && !held) continue;
        column_drawn[column] = true;
        draw->AddLine(ImVec2(x, min.y + 4.0f), ImVec2(x, max.y - 4.0f), (held ? theme::amber : theme::bright).u32(),
                      2.0f);
    }
    draw->PopClipRect();
    const float at = static_cast<float>(std::min(static_cast<double>(position_ms) / duration, 1.0));
    draw->AddLine(ImVec2(min.x + at * width, min.y), ImVec2(min.x + at * width, max.y), theme::rose.u32(), 2.0f);

    // The first frame past the drag threshold is told from the ones after it by ImGui's own
    // storage for this strip.
    const ImGuiIO& io = ImGui::GetIO();
    // How far the held button has been from where it was pressed; kept through its release.
    const bool past_threshold = io.MouseDragMaxDistanceSqr[0] >= io.MouseDragThreshold * io.MouseDragThreshold;
    ImGuiStorage* storage = ImGui::GetStateStorage();
    // The frame that lets go still counts: a boundary lands where the button is released, even
    // when the frames of the last moves came late.
    const bool dragging = (ImGui::IsItemActive() || ImGui::IsItemDeactivated()) && past_threshold;
    const bool was_dragging = storage->GetBool(id, false);
    storage->SetBool(id, dragging);

    StripInput input;
    input.left = min.x;
    input.width = width;
    if (ImGui::IsMousePosValid()) input.pointer_x = io.MousePos.x;
    if (ImGui::IsMousePosValid(&io.MouseClickedPos[0])) input.press_x = io.MouseClickedPos[0].x;
    input.clicked = released_over && !past_threshold;
    input.dragging = dragging;
    input.drag_started = dragging && !was_dragging;
    return interpret(input, wave.duration_ms, marks, grabbed);
}

} // namespace vantorell_ui::play
