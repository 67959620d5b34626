// The Identify tab's two cards: naming released records through the recognition service, and
// the music folder that the library is indexed from.
#include <algorithm>
#include <string>

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_stdlib.h>

#include "base/error.h"
#include "base/text.h"
#include "library/location.h"
#include "ui/app.h"
#include "ui/jobs/jobs.h"
#include "ui/probe.h"
#include "ui/rows.h"
#include "ui/theme.h"
#include "ui/widgets.h"

namespace vantorell_ui {

namespace fs = std::filesystem;

namespace {

// Where users get their recognition token: a build setting.
constexpr const char* TOKEN_HINT = "from " VANTORELL_AUDD_DASHBOARD_HOST;

// Requests per record named, and what the service charges per thousand.
constexpr double COST_RECORDS = 12;
constexpr double COST_PER_THOUSAND = 5;

}  // namespace

// Either a background job or a take being recorded counts as busy; both cards grey out their
// job-starting buttons on it, so a new job never displaces the one in the slot.
bool VantorellApp::job_or_take_running() const { return job.has_value() || live.has_value(); }

// Needs a take: the caller checks for one, since it is dereferenced without a test. The press
// either stops at a status message or fills the job slot; poll_job_step later applies the result
// through file_job_list.
void VantorellApp::name_the_tracks() {
    // Edits still sitting in the rows must reach the list first, or the check for names and the
    // snapshot below would miss them.
    commit_edits();
    const fs::path of = *take;
    if (being_recorded(of)) {
        status = "Stop the recording before naming it.";
        return;
    }
    // The open list if it belongs to this take, otherwise the one read from the take's files;
    // empty when there is none.
    const std::optional<vantorell_fingerprint::Tracklist> list = take_list(of);
    const bool named = list && holds_names(*list);
    // Names the user typed or checked give way only to a second press, which is told what goes.
    if (named && !confirms(naming_confirm, of, list)) {
        // Keeps the take, the list and the moment of this press, which confirms() is given to
        // judge the next one against.
        naming_confirm = Confirmation{of, list, std::chrono::steady_clock::now()};
        // Counts the rows that are not unsure: in a list of 20 with 17 unsure, the message speaks
        // of 3 named rows.
        const auto sure = std::count_if(list->segments.begin(), list->segments.end(),
                                        [](const vantorell_fingerprint::Segment& s) { return !unsure(s); });
        status = fmt::format(
            "This take's tracklist has {} named {}. Press Name the tracks again to replace its times, and its names "
            "wherever AudD names a record; a record AudD cannot name keeps the name it has.",
            sure, sure == 1 ? "row" : "rows");
        return;
    }
    naming_confirm.reset();
    // The list as it stands before the job, so that file_job_list can tell what was edited or
    // removed meanwhile. The last field is true only after a confirmed second press and lets the
    // result replace names, unless the run was cut short.
    job_before = JobBefore{of, list.value_or(vantorell_fingerprint::Tracklist{}), named};
    status.reset();
    job_label = "Finding where each record takes over";
    job_progress = 0.0f;
    // A failure message is later attributed to this take, even if another is open by then.
    job_take = of;
    job = Job::identify(of, prefs.audd_token);
}

void VantorellApp::released_section() {
    const bool busy = job_or_take_running();
    widgets::muted_text(theme::Font::Tagline,
                        "For vinyl and any record that was actually released. Vantorell finds where each blend "
                        "finishes, puts that time on the list, and sends one 12-second clip from the middle of the "
                        "record to AudD. White labels and your own edits are not in the catalogue.");

    widgets::muted_text(theme::Font::Label, "AudD token", {}, {.wrap = false, .in_row = true});
    ImGui::SameLine();
    ImGui::SetNextItemWidth(theme::px(280));
    std::string token = prefs.audd_token;
    if (ImGui::InputTextWithHint("##audd-token", TOKEN_HINT, &token, ImGuiInputTextFlags_Password)) {
        prefs.audd_token = token;  // untrimmed, as typed
        prefs_dirty = true;
    }
    probe::item("AudD token", "audd-token", false, prefs.audd_token, true);

    // 12 * 5 / 1000 gives $0.06. The sentence spells out "Twelve" and "$5" itself, so changing
    // either constant means changing the text too.
    widgets::muted_text(theme::Font::Label,
                        fmt::format("One request per record. Twelve records is about ${:.2f} at $5 per 1,000.",
                                    COST_RECORDS * COST_PER_THOUSAND / 1000.0),
                        "cost", {.wrap = false});

    bool online = prefs.online;
    if (ImGui::Checkbox("Name released records this way when recording stops", &online)) {
        prefs.online = online;
        prefs_dirty = true;
    }
    probe::item("Name released records this way when recording stops", "online", prefs.online);

    if (widgets::small_button("Name the tracks", !busy)) {
        if (!take) {
            status = "record a take first";
        } else {
            name_the_tracks();
        }
    }
    ImGui::SameLine();
    std::string name = "no take yet";
    if (take) {
        const std::string file = take->filename().native();
        // A path without a file name, or a name that is not UTF-8, which ImGui cannot draw
        // properly, keeps the placeholder.
        if (!file.empty() && vantorell_base::is_utf8(file)) name = file;
    }
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted(name.c_str());
    probe::item(name, "take-name");
    ImGui::SameLine();
    if (widgets::button("Choose recording\u2026", !busy) && !busy) choose_recording = true;

    widgets::muted_text(theme::Font::Tagline,
                        "The time is when the new record has taken over, not when the clip was taken. Two records in "
                        "the same key can be missed. A breakdown that changes key can split one record, and if the "
                        "catalogue agrees they are joined back into one line. The list is a draft.");
}

void VantorellApp::library_section() {
    const bool busy = job_or_take_running();
    widgets::muted_text(theme::Font::Tagline,
                        "For edits, bootlegs, and anything you have as a file. Skip this if you only play vinyl.");

    // Leaves 180 for the two buttons on the same row but never shrinks below 40: before scaling,
    // 600 available gives 420, and 200 gives 40 instead of 20.
    ImGui::SetNextItemWidth(std::max(ImGui::GetContentRegionAvail().x - theme::px(180), theme::px(40)));
    std::string folder = vantorell_base::path_text(prefs.library_dir);
    ImGui::BeginDisabled(busy);
    if (ImGui::InputTextWithHint("##library-dir", "Music folder: the folder you play from", &folder)) {
        // Trimmed, unlike the token: a field holding only blanks becomes an empty path, which
        // Index turns down.
        prefs.library_dir = std::string(vantorell_base::trim(folder));
        prefs_dirty = true;
    }
    ImGui::EndDisabled();
    probe::item("Music folder", "library-dir", false, vantorell_base::path_text(prefs.library_dir));
    ImGui::SameLine();
    if (widgets::button("Browse\u2026", !busy) && !busy) browse_library = true;
    ImGui::SameLine();
    if (widgets::small_button("Index", !busy)) {
        if (prefs.library_dir.empty()) {
            status = "choose the folder you play from";
        } else {
            status.reset();
            // Indexing concerns no take; a path left from an earlier job would tie a failure
            // message to it.
            job_take.reset();
            job_label = "Indexing the library";
            job_progress = 0.0f;
            job = Job::index(prefs.library_dir);
        }
    }

    // Filled with the totals when an Indexed message arrives.
    widgets::muted_text(theme::Font::Label, library_status, "library", {.wrap = false});
    widgets::muted_text(theme::Font::Label,
                        fmt::format("Database  {}", vantorell_base::path_text(vantorell_library::default_library_path())),
                        "database", {.wrap = false});
}

}  // namespace vantorell_ui
