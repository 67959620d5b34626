// The main view: the wordmark, the running job's row, then a scrolling column with the status
// line, the version row, the tab row and the cards of the shown tab.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include <imgui.h>
#include <imgui_internal.h>

#include "ui/app.h"
#include "ui/probe.h"
#include "ui/theme.h"
#include "ui/widgets.h"

namespace vantorell_ui {

namespace {

// The job row's place beside the wordmark, in points from the wordmark's top left.
constexpr float JOB_ROW_INSET = 280;
constexpr float JOB_ROW_HEIGHT = 72;

// A turning arc as tall as a line of text.
void spinner() {
    const float size = ImGui::GetTextLineHeight();
    const ImVec2 at = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(size, size));
    const float radius = size * 0.4f;
    const ImVec2 centre(at.x + size * 0.5f, at.y + size * 0.5f);
    const float start = static_cast<float>(ImGui::GetTime()) * 6.0f;
    ImDrawList* draw = ImGui::GetWindowDrawList();
    draw->PathArcTo(centre, radius, start, start + 4.5f, 24);
    draw->PathStroke(theme::cyan.u32(), 0, std::max(1.0f, size * 0.12f));
}

} // namespace

void VantorellApp::main_view() {
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(viewport->WorkPos);
    ImGui::SetNextWindowSize(viewport->WorkSize);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(theme::px(22), theme::px(22)));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    ImGui::PushStyleColor(ImGuiCol_WindowBg, theme::background.vec());
    ImGui::Begin("##main", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoScrollbar |
                     ImGuiWindowFlags_NoScrollWithMouse);
    ImGui::PopStyleColor();
    ImGui::PopStyleVar(2);

    const ImVec2 top = ImGui::GetCursorScreenPos();
    theme::wordmark();
    // Above the scroll area, so that both stay in sight however far the column is scrolled, and
    // placed where their coming and going moves nothing a click may be aimed at: the job row
    // beside the wordmark, the status line in a band that keeps its place while it is empty.
    if (job) {
        const ImVec2 below = ImGui::GetCursorScreenPos();
        job_row(top.x, top.y);
        ImGui::SetCursorScreenPos(below);
    }
    status_line();

    // A tab comes into view at the column's top, in its first frame already: the scroll the tab
    // before left would be brought within the new tab's height only a frame later, moving it all.
    if (tab != column_tab) {
        ImGui::SetNextWindowScroll(ImVec2(0.0f, 0.0f));
        column_tab = tab;
    }
    // The scroll bar keeps its place whether or not the column is taller than the window, so that
    // the column's width, and the take's controls at its right, stay where they are.
    ImGui::BeginChild("##column", ImVec2(0.0f, 0.0f), false,
                      ImGuiWindowFlags_NavFlattened | ImGuiWindowFlags_AlwaysVerticalScrollbar);
    ui();
    ImGui::EndChild();
    // A tab pressed in this frame shows from the next one, which comes at once.
    if (tab_pressed) {
        tab = *tab_pressed;
        tab_pressed.reset();
        theme::layout_changed() = true;
    }
    ImGui::End();
}

void VantorellApp::job_row(float x, float y) {
    const ImVec2 top(x, y);
    // Right of the wordmark's name, above its tagline: as wide as the window leaves there.
    const float left = top.x + theme::px(JOB_ROW_INSET);
    const float right = top.x + ImGui::GetContentRegionAvail().x;
    ImGui::SetCursorScreenPos(ImVec2(left, top.y + theme::px(12)));
    ImGui::PushClipRect(ImVec2(left, top.y), ImVec2(right, top.y + theme::px(JOB_ROW_HEIGHT)), true);
    ImGui::BeginGroup();
    ImGui::PushItemWidth(right - left);
    spinner();
    ImGui::SameLine();
    ImGui::TextUnformatted(job_label.c_str());
    probe::item(job_label, "job-label");
    const float fraction = std::isnan(job_progress) ? 0.0f : std::clamp(job_progress, 0.0f, 1.0f);
    ImGui::PushStyleColor(ImGuiCol_PlotHistogram, theme::cyan.vec());
    ImGui::ProgressBar(fraction, ImVec2(right - left, 0.0f), "");
    ImGui::PopStyleColor();
    probe::item("job progress", "job-progress", false, fmt::format("{:.3f}", fraction));
    ImGui::PopItemWidth();
    ImGui::EndGroup();
    ImGui::PopClipRect();
}

void VantorellApp::status_line() {
    // The band is two lines of the note high whether or not a status shows, so that a status
    // coming, going or growing to a second line moves nothing below it; only a longer text makes
    // it taller, and only while it shows.
    // A note: 4 points of space, then the text with 8 above and below it.
    const float reserved = ImGui::GetCursorPosY() + theme::px(4) + 2 * ImGui::GetFontSize() + theme::px(16);
    if (const auto shown = shown_status()) {
        theme::note(theme::amber, *shown);
        probe::item(*shown, "status");
    }
    if (ImGui::GetCursorPosY() < reserved) ImGui::SetCursorPosY(reserved);
}

void VantorellApp::ui() {
    // The release notice with its update button replaces this line when a newer release is known.
    // The row is as tall as the notice's button whether or not the notice shows, so that the
    // notice arriving moves nothing below it (only notes too long for one line at this width
    // make it taller).
    ImGui::PushFont(theme::font(theme::Font::Button));
    const float row_end = ImGui::GetCursorPosY() + ImGui::GetFrameHeight() + ImGui::GetStyle().ItemSpacing.y;
    ImGui::PopFont();
    if (release) {
        release_notice();
    } else {
        ImGui::PushFont(theme::font(theme::Font::Label));
        ImGui::PushStyleColor(ImGuiCol_Text, theme::muted.vec());
        const std::string version = std::string("Version ") + VERSION;
        ImGui::TextUnformatted(version.c_str());
        probe::item(version, "version");
        ImGui::PopStyleColor();
        ImGui::PopFont();
    }
    if (ImGui::GetCursorPosY() < row_end) ImGui::SetCursorPosY(row_end);
    widgets::space(12);
    tabs();

    // The cards of each tab: record_section (Record), tracklist_section (Tracks), sets_section
    // (Sets), released_section and library_section (Identify).
    switch (tab) {
    case 1:
        widgets::space(16);
        theme::card("##tracks-card", "CUE", "Tracklist", [this] { tracklist_section(); });
        break;
    case 2:
        widgets::space(16);
        theme::card("##sets-card", "SETS", "Takes", [this] { sets_section(); });
        break;
    case 3:
        widgets::space(16);
        theme::card("##released-card", "VINYL", "Released records", [this] { released_section(); });
        widgets::space(16);
        theme::card("##library-card", "FILES", "Library", [this] { library_section(); });
        break;
    default:
        widgets::space(16);
        theme::card("##record-card", "INPUT", "Record", [this] { record_section(); });
        break;
    }
    widgets::space(8);
}

void VantorellApp::tabs() {
    for (std::uint8_t i = 0; i < TAB_NAMES.size(); ++i) {
        if (i > 0) ImGui::SameLine();
        const std::string id = std::string("tab:") + TAB_NAMES[i];
        ImGui::PushID(i);
        if (widgets::toggle_button(TAB_NAMES[i], tab == i || (tab >= TAB_NAMES.size() && i == 0), id.c_str())) tab_pressed = i;
        ImGui::PopID();
    }
}

} // namespace vantorell_ui
