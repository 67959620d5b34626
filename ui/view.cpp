// The main view: the wordmark, the running job's row, then a scrolling column with the status
// line, the version row, the tab row and the cards of the shown tab.
#include <algorithm>

#include <imgui.h>

#include "ui/app.h"
#include "ui/probe.h"
#include "ui/theme.h"
#include "ui/widgets.h"

namespace vantorell_ui {

namespace {

constexpr const char* TAB_NAMES[] = {"Record", "Tracks", "Sets", "Identify"};

void space(float points) { ImGui::Dummy(ImVec2(0.0f, std::max(theme::px(points) - ImGui::GetStyle().ItemSpacing.y, 0.0f))); }

// An empty card body: the tab's own panel draws here once it exists.
void empty_body() {}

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

    theme::wordmark();
    // The job row stays above the scroll area, visible however far the column is scrolled. Its
    // spinner, label and bar come with the background jobs (`job`).

    ImGui::BeginChild("##column", ImVec2(0.0f, 0.0f), false, ImGuiWindowFlags_NavFlattened);
    ui();
    ImGui::EndChild();
    ImGui::End();
}

void VantorellApp::ui() {
    if (status) theme::note(theme::amber, *status);
    // The release notice with its update button replaces this line when a newer release is known.
    ImGui::PushFont(theme::font(theme::Font::Label));
    ImGui::PushStyleColor(ImGuiCol_Text, theme::muted.vec());
    const std::string version = std::string("Version ") + VERSION;
    ImGui::TextUnformatted(version.c_str());
    probe::item(version, "version");
    ImGui::PopStyleColor();
    ImGui::PopFont();
    space(12);
    tabs();

    struct Card {
        const char* id;
        const char* kicker;
        const char* title;
    };
    // The bodies: record_section (Record), tracklist_section (Tracks), sets_section (Sets),
    // released_section and library_section (Identify).
    const auto show = [&](const Card& card) {
        space(16);
        theme::card(card.id, card.kicker, card.title, empty_body);
    };
    switch (tab) {
    case 1:
        show({"##tracks-card", "CUE", "Tracklist"});
        break;
    case 2:
        show({"##sets-card", "SETS", "Takes"});
        break;
    case 3:
        show({"##released-card", "VINYL", "Released records"});
        show({"##library-card", "FILES", "Library"});
        break;
    default:
        show({"##record-card", "INPUT", "Record"});
        break;
    }
    space(8);
}

void VantorellApp::tabs() {
    for (std::uint8_t i = 0; i < 4; ++i) {
        if (i > 0) ImGui::SameLine();
        const std::string id = std::string("tab:") + TAB_NAMES[i];
        ImGui::PushID(i);
        if (widgets::toggle_button(TAB_NAMES[i], tab == i || (tab > 3 && i == 0), id.c_str())) tab = i;
        ImGui::PopID();
    }
}

} // namespace vantorell_ui
