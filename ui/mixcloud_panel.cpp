/*
 * Connects the application to Mixcloud and sends a finished take there with its tracklist. The
 * panel is redrawn from the preferences: while the token is empty it offers Connect and a field
 * for the code, afterwards Upload and Forget. Saving a code starts an exchange whose receiver is
 * kept in mixcloud_exchange; poll_mixcloud_exchange later takes the answer and stores the token,
 * which switches the panel over. start_upload passes a row of checks before it fills job.
 * Refusals, progress of the connection and failures are reported through status.
 */
#include "ui/mixcloud_panel.h"

#include <algorithm>
#include <string>

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_stdlib.h>

#include "base/text.h"
#include "base/worker.h"
#include "library/export.h"
#include "ui/app.h"
#include "ui/rules_panel.h"
#include "ui/poll.h"
#include "ui/probe.h"
#include "ui/theme.h"
#include "ui/widgets.h"

namespace vantorell_ui {

namespace mixcloud_panel {

std::string developer_line() {
    return "Create an app at " VANTORELL_MIXCLOUD_DEVELOPER_HOST "/developers. The id and secret stay on this computer.";
}

// Keeps list order and drops the segments after the first MAX_SECTIONS. Starts are cut down to
// whole seconds, so a segment at 61999 ms is sent as 61.
std::vector<vantorell_online::mixcloud::Section> upload_sections(const vantorell_fingerprint::Tracklist& tracklist) {
    std::vector<vantorell_online::mixcloud::Section> sections;
    const std::size_t count = std::min(tracklist.segments.size(), MAX_SECTIONS);
    sections.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const auto& segment = tracklist.segments[i];
        sections.push_back({segment.artist, segment.title, segment.start_ms / 1000});
    }
    return sections;
}

// Yields the token on success. On failure the error becomes a sentence for the status line: the
// service's own words if it gave any, otherwise the general text of the error.
MixcloudAnswer exchange_answer(std::expected<std::string, vantorell_online::OnlineError> outcome) {
    if (outcome) return std::move(*outcome);
    const auto& error = outcome.error();
    if (const auto* service = error.get<vantorell_online::OnlineError::Service>()) return std::unexpected(service->sentence);
    return std::unexpected(error.text());
}

}  // namespace mixcloud_panel

namespace {

constexpr const char* NO_ANSWER = "Mixcloud did not answer.";

// A small muted label before a field, on the field's line.
void field_label(const char* text) {
    widgets::muted_text(theme::Font::Label, text, {}, {.wrap = false, .in_row = true});
    ImGui::SameLine();
}

}  // namespace

// The three strings are moved into the closure, so editing the fields while the exchange runs does
// not change what is sent.
vantorell_base::Channel<MixcloudAnswer>::Receiver VantorellApp::exchange_mixcloud(std::string client_id,
                                                                                   std::string client_secret,
                                                                                   std::string code) {
    return vantorell_base::answer_later<MixcloudAnswer>(
        [client_id = std::move(client_id), client_secret = std::move(client_secret), code = std::move(code)] {
            return mixcloud_panel::exchange_answer(
                vantorell_online::mixcloud::exchange_code(client_id, client_secret, code));
        },
        // What an exception says may quote the request, secret and code included: not shown.
        [](std::string) { return MixcloudAnswer(std::unexpected(std::string(NO_ANSWER))); });
}

void VantorellApp::poll_mixcloud_exchange() {
    if (!mixcloud_exchange) return;
    auto polled = poll<MixcloudAnswer>(*mixcloud_exchange);
    // No answer yet: the receiver stays for a later call. Past this point the exchange is over,
    // whatever its result.
    if (polled.nothing()) return;
    mixcloud_exchange.reset();
    // Two layers are told apart here: an empty value means the channel gave no answer at all,
    // while an answer that arrived holds either the token or an error sentence.
    if (!polled.value) {
        status = NO_ANSWER;
    } else if (*polled.value) {
        prefs.mixcloud_token = std::move(**polled.value);
        // Cleared only on success; after a failure the pasted code stays in the field for another
        // try.
        mixcloud_code.clear();
        prefs_dirty = true;
        status = "Mixcloud is connected on this computer.";
    } else {
        status = std::move(polled.value->error());
    }
}

// Each refusal sets status and returns before job is touched. The token is not checked here: the
// panel draws its Upload button only when one is stored.
void VantorellApp::start_upload() {
    if (job) {
        status = "Wait until the current task finishes.";
        return;
    }
    // The list on show belongs to the take being recorded, whose file is not finished; a finished
    // take opened from the Sets tab during the recording can be sent. A take another program
    // records is not finished either.
    if ((live && !tracklist_path) || (tracklist_path && being_recorded(*tracklist_path)) ||
        (take && being_recorded(*take))) {
        status = "Stop the recording before uploading it.";
        return;
    }
    if (!tracklist || tracklist->segments.empty()) {
        status = "add a track before uploading";
        return;
    }
    // An opened set's own path goes before the latest take, so the audio matches the list on show.
    const auto& audio = tracklist_path ? tracklist_path : take;
    if (!audio) {
        status = "record a take before uploading";
        return;
    }
    // What is sent is checked first; a list that breaks a rule goes only on a second press.
    run_mixcloud_check();
    // Without rules there is nothing to warn about. Otherwise the first press stores the path and
    // the list in upload_confirm and stops; a later press goes on only if confirms accepts that
    // pair.
    if (auto broken = rules ? rules_panel::live_warning(*rules) : std::nullopt;
        broken && !confirms(upload_confirm, *audio, tracklist)) {
        upload_confirm = Confirmation{*audio, tracklist, std::chrono::steady_clock::now()};
        show_rules = true;
        // The rule's advice is a phrase; the sentence it ends gets its full stop.
        std::string advice = *broken;
        // Advice such as "Add a title" becomes "Add a title." before the next sentence; advice
        // that already ends in a full stop is left alone.
        if (!advice.ends_with('.')) advice += '.';
        say_about(fmt::format("{} Press Upload again to send it as it is.", advice), *audio, std::move(broken));
        return;
    }
    upload_confirm.reset();
    // The upload is what the line speaks of now: nothing said before stays over it.
    status.reset();
    job_take = *audio;
    auto [title, subtitle] = set_caption();
    // Built before the Job::upload call, because title is moved away there.
    std::string description = vantorell_library::exports::format_post(*tracklist, title, subtitle);
    job_label = "Uploading to Mixcloud";
    job_progress = 0.0f;
    job = Job::upload(*audio, prefs.mixcloud_token, std::move(title), std::move(description),
                      mixcloud_panel::upload_sections(*tracklist));
}

void VantorellApp::mixcloud_panel() {
    ImGui::PushFont(theme::font(theme::Font::Tagline));
    ImGui::PushStyleColor(ImGuiCol_Text, theme::muted.vec());
    ImGui::PushTextWrapPos(0.0f);
    const std::string intro = mixcloud_panel::developer_line();
    ImGui::TextUnformatted(intro.c_str());
    ImGui::PopTextWrapPos();
    ImGui::PopStyleColor();
    ImGui::PopFont();
    probe::item(intro, "mixcloud-intro");

    field_label("App id");
    ImGui::SetNextItemWidth(theme::px(280));
    if (ImGui::InputText("##mixcloud-app-id", &prefs.mixcloud_client_id)) prefs_dirty = true;
    probe::item("App id", "mixcloud-app-id", false, prefs.mixcloud_client_id);

    // Masked, and the toolkit neither copies nor cuts a password field.
    field_label("Secret");
    ImGui::SetNextItemWidth(theme::px(280));
    if (ImGui::InputText("##mixcloud-secret", &prefs.mixcloud_client_secret, ImGuiInputTextFlags_Password)) {
        prefs_dirty = true;
    }
    probe::item("Secret", "mixcloud-secret", false, prefs.mixcloud_client_secret, true);

    // An empty token is the only sign of not being connected, so storing or clearing it decides
    // which controls are drawn.
    if (prefs.mixcloud_token.empty()) {
        if (widgets::button("Connect")) {
            const std::string_view id = vantorell_base::trim(prefs.mixcloud_client_id);
            if (id.empty()) {
                status = "Paste the Mixcloud app id first.";
            } else {
                // Opened by the frame loop right after drawing; a browser that does not start is
                // not noticed.
                open_page = vantorell_online::mixcloud::authorize_url(id);
                status = "Mixcloud will show a code. Paste it here and save it.";
            }
        }
        ImGui::SameLine();
        ImGui::SetNextItemWidth(theme::px(220));
        // Kept outside the preferences, so typing a code does not mark them as changed.
        ImGui::InputTextWithHint("##mixcloud-code", "Paste the code Mixcloud shows", &mixcloud_code);
        probe::item("Mixcloud code", "mixcloud-code", false, mixcloud_code, true);
        ImGui::SameLine();
        if (widgets::button("Save code")) {
            const std::string_view id = vantorell_base::trim(prefs.mixcloud_client_id);
            const std::string_view secret = vantorell_base::trim(prefs.mixcloud_client_secret);
            const std::string_view code = vantorell_base::trim(mixcloud_code);
            if (id.empty() || secret.empty() || code.empty()) {
                status = "The app id, the secret, and the code are all needed.";
            } else {
                // The trimmed views point into the edit fields, so the exchange gets strings of
                // its own. Saving again during an exchange replaces the receiver, and only the
                // newest answer is read.
                mixcloud_exchange = exchange_mixcloud(std::string(id), std::string(secret), std::string(code));
                status = "Checking the Mixcloud code.";
            }
        }
    } else {
        if (widgets::small_button("Upload")) start_upload();
        ImGui::SameLine();
        if (widgets::button("Forget Mixcloud")) {
            // The app id and secret stay, so connecting again takes only a new code.
            prefs.mixcloud_token.clear();
            prefs_dirty = true;
            status = "Mixcloud is no longer connected on this computer.";
        }
    }
}

}  // namespace vantorell_ui
