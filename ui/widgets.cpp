/*
 * Draws text and buttons through Dear ImGui in the theme's fonts and colours and hands their
 * labels to the probe. What a function pushes onto ImGui's font, colour, style and disabled stacks
 * it pops again before it returns, in reverse order, so the caller's style is untouched. The hover
 * outline reads the state of ImGui's last item, so it has to run before another item is submitted.
 */
#include "ui/widgets.h"

#include <algorithm>

#include <imgui.h>

#include "ui/probe.h"
#include "ui/theme.h"

namespace vantorell_ui::widgets {

namespace {

// Hover and press strokes of the theme: sky while hovered, cyan while held.
void outline_last() {
    // Active is tested first because a held button is usually hovered too, and would otherwise
    // stay sky during the press.
    const ImU32 colour = ImGui::IsItemActive()    ? theme::cyan.u32()
                         : ImGui::IsItemHovered() ? theme::sky.u32()
                                                  : 0;
    if (colour == 0) return;
    // The half-pixel inset keeps the stroke within the item's own rectangle.
    const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
    ImGui::GetWindowDrawList()->AddRect(ImVec2(a.x + 0.5f, a.y + 0.5f), ImVec2(b.x - 0.5f, b.y - 0.5f), colour,
                                        ImGui::GetStyle().FrameRounding, 0, 1.0f);
}

} // namespace

void space(float points) {
    // A gap of 20 scaled pixels with an item spacing of 8 makes the dummy 12 high; a gap below the
    // spacing gives 0, not a negative height.
    ImGui::Dummy(ImVec2(0.0f, std::max(theme::px(points) - ImGui::GetStyle().ItemSpacing.y, 0.0f)));
}

void muted_text(theme::Font font, std::string_view text, std::string_view probe_id, TextPlace place) {
    ImGui::PushFont(theme::font(font));
    ImGui::PushStyleColor(ImGuiCol_Text, theme::muted.vec());
    if (place.in_row) ImGui::AlignTextToFramePadding();
    if (place.wrap) ImGui::PushTextWrapPos(0.0f);
    // Begin and end are passed, so the view needs no terminating null, and "##" or "%" is drawn
    // literally.
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    if (place.wrap) ImGui::PopTextWrapPos();
    ImGui::PopStyleColor();
    ImGui::PopFont();
    if (!probe_id.empty()) probe::item(text, probe_id);
}

void label(std::string_view text, std::string_view probe_id) {
    muted_text(theme::Font::Label, text, probe_id, {.in_row = true});
}

bool button(const char* label, bool enabled, const char* id) {
    ImGui::PushFont(theme::font(theme::Font::Button));
    ImGui::BeginDisabled(!enabled);
    const bool clicked = ImGui::Button(label);
    // A disabled button counts as neither hovered nor active, so it gets no stroke.
    outline_last();
    probe::item(label, id);
    ImGui::EndDisabled();
    ImGui::PopFont();
    return clicked && enabled;
}

bool toggle_button(const char* label, bool selected, const char* id) {
    ImGui::PushFont(theme::font(theme::Font::Button));
    if (selected) {
        // Only the resting fill and the edge change; the hover and press fills stay those of the
        // current style.
        ImGui::PushStyleColor(ImGuiCol_Button, theme::cyan_wash.vec());
        ImGui::PushStyleColor(ImGuiCol_Border, theme::cyan.vec());
    }
    const bool clicked = ImGui::Button(label);
    if (selected) ImGui::PopStyleColor(2);
    outline_last();
    probe::item(label, id, selected);
    ImGui::PopFont();
    return clicked;
}

bool small_button(const char* label, bool enabled, const char* id, float width) {
    ImGui::PushFont(theme::font(theme::Font::Button));
    ImGui::PushStyleColor(ImGuiCol_Text, theme::sky.vec());
    ImGui::PushStyleColor(ImGuiCol_Button, theme::cyan_wash.vec());
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, theme::cyan.with_alpha(48).vec());
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, theme::cyan.with_alpha(64).vec());
    ImGui::PushStyleColor(ImGuiCol_Border, theme::cyan_edge.vec());
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, theme::px(12));
    ImGui::BeginDisabled(!enabled);
    // A size of 0 lets ImGui fit that axis to the label and padding.
    const bool clicked = ImGui::Button(label, ImVec2(width, 0.0f));
    probe::item(label, id);
    ImGui::EndDisabled();
    ImGui::PopStyleVar();
    ImGui::PopStyleColor(5);
    ImGui::PopFont();
    return clicked && enabled;
}

} // namespace vantorell_ui::widgets
