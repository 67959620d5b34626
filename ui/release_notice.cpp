// The release notice (in place of the version line), its button, and frame steps 8 and 9.
#include <algorithm>

#include <imgui.h>

#include <fmt/format.h>

#include "ui/app.h"
#include "ui/poll.h"
#include "ui/probe.h"
#include "ui/theme.h"
#include "ui/widgets.h"

namespace vantorell_ui {

void VantorellApp::release_notice() {
    const char* label = upgrade_stage == 1   ? "Downloading…"
                        : upgrade_stage == 2 ? "Installing…"
                        : release->download  ? "Update available"
                                             : "Open";
    // The button keeps its place at the row's right end; the notes wrap in the width left of it.
    ImGui::PushFont(theme::font(theme::Font::Button));
    const float button = ImGui::CalcTextSize(label).x + 2 * ImGui::GetStyle().FramePadding.x;
    ImGui::PopFont();
    const float wrap_at = ImGui::GetCursorPosX() +
                          std::max(ImGui::GetContentRegionAvail().x - button - ImGui::GetStyle().ItemSpacing.x, theme::px(120));
    ImGui::PushFont(theme::font(theme::Font::Label));
    ImGui::PushStyleColor(ImGuiCol_Text, theme::muted.vec());
    const std::string text = fmt::format("Vantorell {} is out. {}", release->version, release->notes);
    ImGui::AlignTextToFramePadding();
    ImGui::PushTextWrapPos(wrap_at);
    ImGui::TextUnformatted(text.c_str());
    ImGui::PopTextWrapPos();
    probe::item(text, "release");
    ImGui::PopStyleColor();
    ImGui::PopFont();
    ImGui::SameLine(wrap_at + ImGui::GetStyle().ItemSpacing.x);
    // A page that is not a web address cannot be opened: the button says so by being off.
    const bool can_act = upgrade_stage == 0 && (release->download || vantorell_update::page_can_open(release->page));
    if (widgets::small_button(label, can_act)) press_release_button();
    if (!can_act && upgrade_stage == 0 && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
        ImGui::SetTooltip("The release page is not a web address.");
    }
}

void VantorellApp::press_release_button() {
    if (!release || upgrade_stage != 0) return;
    if (!release->download) {
        // Only a web address goes to the system's opener, which would hand any scheme on.
        if (vantorell_update::page_can_open(release->page)) open_page = release->page;
        return;
    }
    if (live) {
        status = "Stop the recording before updating.";
        return;
    }
    // Nothing plays while the system installs: playback pauses and the headphone cue stops.
    if (player) player->send({play::Command::Play{false}});
    cue_on = false;
    cue.reset();
    upgrade_stage = 1;
    status = "Downloading the update.";
    upgrade.emplace(begin_upgrade(*release->download));
}

std::optional<std::string> VantorellApp::record_refusal() const {
    if (upgrade_stage != 0) return "Wait until the update has finished.";
    return std::nullopt;
}

void VantorellApp::poll_release_check() {
    if (!update_check) return;
    auto polled = poll<ReleaseAnswer>(*update_check);
    if (polled.nothing()) return;
    release = polled.value ? std::move(*polled.value) : std::nullopt;
    update_check.reset();
}

void VantorellApp::poll_upgrade() {
    if (!upgrade) return;
    auto polled = poll<UpgradeEvent>(*upgrade);
    if (polled.nothing()) return;
    if (!polled.value) {
        upgrade.reset();
        upgrade_stage = 0;
        status = "the update stopped";
        return;
    }
    if (std::holds_alternative<UpgradeEvent::Installing>(polled.value->value)) {
        upgrade_stage = 2;
        status = "The system is asking for permission to install the update.";
        return;
    }
    upgrade.reset();
    upgrade_stage = 0;
    if (const auto* failed = std::get_if<UpgradeEvent::Failed>(&polled.value->value)) {
        status = failed->text;
    } else {
        status = "Opening the new Vantorell.";
        close_after_update = true;
    }
}

}  // namespace vantorell_ui
