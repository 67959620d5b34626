// The Sets tab: the takes of the recordings folder, newest first, each with a rename field,
// "Rename" and "Open"; and the open take's caption, which the copies, the image and the upload
// share.
#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_stdlib.h>

#include "audio/format.h"
#include "base/text.h"
#include "capture/record.h"
#include "library/export.h"
#include "ui/app.h"
#include "ui/probe.h"
#include "ui/files/sets.h"
#include "ui/theme.h"
#include "ui/widgets.h"

namespace vantorell_ui {

namespace fs = std::filesystem;
using vantorell_audio::AudioFormat;

namespace {

constexpr AudioFormat LEVELED_ORDER[] = {AudioFormat::Wav, AudioFormat::Aiff, AudioFormat::Flac, AudioFormat::Mp3};

// Paths compared component by component: a trailing or doubled separator makes no difference.
bool same_folder(const fs::path& a, const fs::path& b) {
    return a.lexically_normal().native() == b.lexically_normal().native() ||
           (a / "").lexically_normal() == (b / "").lexically_normal();
}

bool regular_file(const fs::path& path) {
    std::error_code error;
    return fs::is_regular_file(path, error);
}

// The line under a take that another program is recording.
constexpr std::string_view RECORDED_ELSEWHERE = "Being recorded  \u00b7  it opens once the recording stops";

// Whether `row` is the file the running take writes (`written`, fixed when Record was pressed):
// the same path once normalised, or the same file reached another way (a linked folder).
bool is_written_take(const fs::path& written, const fs::path& row) {
    if (written.empty()) return false;
    if (written.lexically_normal() == row.lexically_normal()) return true;
    std::error_code error;
    return fs::equivalent(written, row, error) && !error;
}

} // namespace

std::pair<std::string, std::string> VantorellApp::set_caption() const {
    const std::optional<fs::path> source = export_source();
    if (!source) return {"Set", ""};
    const std::string file = source->filename().native();
    std::string title(vantorell_base::split_name(file).stem);
    if (title.empty() || !vantorell_base::is_utf8(title)) title = "Set";
    while (title.ends_with(".leveled")) title.resize(title.size() - std::string_view(".leveled").size());
    if (title.empty()) title = "Set";
    // The caption heads posts, the image and the upload: one line whatever the file is called.
    title = vantorell_base::one_line(title);
    std::string subtitle;
    if (const auto time = sets::modified(*source)) subtitle = sets::format_day(*time);
    return {title, subtitle};
}

void VantorellApp::sets_section() {
    const fs::path folder = prefs.output_dir;
    // Each time the tab comes into view the folder is read again: a take may have been copied in.
    if (sets_drawn_frame + 1 != frames) sets_folder.clear();
    sets_drawn_frame = frames;
    const auto now = std::chrono::steady_clock::now();
    if (!same_folder(fs::path(sets_folder), folder) || sets_folder.empty()) {
        sets = sets::list_sets(folder);
        sets_folder = vantorell_base::path_text(folder);
        for (sets::SetRow& row : sets) row.recording = vantorell_capture::being_recorded(row.path);
        sets_looked_at = now;
        // Lengths the headers do not state are counted off the window thread; a take being
        // recorded shows its recorder's clock instead, and is counted once it has ended.
        std::vector<fs::path> uncounted;
        for (sets::SetRow& row : sets) {
            // `recording` already asked the file system; only the window's own take is left to tell.
            if (row.counting && (row.recording || (live && is_written_take(live_path, row.path)))) row.counting = false;
            if (row.counting) uncounted.push_back(row.path);
        }
        if (!uncounted.empty()) count_lengths(std::move(uncounted));
    } else if (now - sets_looked_at >= std::chrono::seconds(1) && shows_takes_being_recorded()) {
        // A take another program records ends without telling: looked at once a second, and the
        // folder read again once one has ended, for its length.
        sets_looked_at = now;
        const auto ended = [](const sets::SetRow& row) { return row.recording && !vantorell_capture::being_recorded(row.path); };
        if (std::ranges::any_of(sets, ended)) sets_folder.clear();
    }
    widgets::muted_text(theme::Font::Tagline,
                        "Open a take to hear it and edit the tracklist. Rename it before you copy the post.");
    if (sets.empty()) {
        widgets::muted_text(theme::Font::Label, "Record a take and it shows up here.", "sets-empty");
        return;
    }
    std::optional<std::size_t> open_request, rename_request;
    for (std::size_t i = 0; i < sets.size(); ++i) {
        sets::SetRow& row = sets[i];
        ImGui::PushID(static_cast<int>(i));
        ImGui::Dummy(ImVec2(0.0f, std::max(theme::px(6) - ImGui::GetStyle().ItemSpacing.y, 0.0f)));
        ImGui::SetNextItemWidth(theme::px(220));
        ImGui::InputText("##name", &row.new_name);
        probe::item("Name", fmt::format("set-name:{}", i), false, row.new_name);
        ImGui::SameLine();
        if (widgets::button("Rename")) rename_request = i;
        probe::item("Rename", fmt::format("set-rename:{}", i));
        ImGui::SameLine();
        if (widgets::small_button("Open")) open_request = i;
        probe::item("Open", fmt::format("set-open:{}", i));
        // The take being written: its header and its day say nothing yet, its clock does (another
        // program's clock is its own).
        const std::string details =
            live && is_written_take(live_path, row.path)
                ? fmt::format("Recording now  \u00b7  {}", vantorell_base::format_clock(take_elapsed_ms))
            : row.recording ? std::string(RECORDED_ELSEWHERE)
                            : sets::details(row);
        widgets::muted_text(theme::Font::Label, details, fmt::format("set-details:{}", i));
        ImGui::PopID();
    }
    // Carried out after the list is drawn: either changes the list. An Open wins over a Rename.
    if (open_request) {
        open_take(*open_request);
    } else if (rename_request) {
        rename_take(*rename_request);
    }
}

bool VantorellApp::being_recorded(const fs::path& path) const {
    return (live && is_written_take(live_path, path)) || vantorell_capture::being_recorded(path);
}

bool VantorellApp::shows_takes_being_recorded() const {
    return tab == 2 && std::ranges::any_of(sets, &sets::SetRow::recording);
}

void VantorellApp::open_take(std::size_t index) {
    if (index >= sets.size()) return;
    const fs::path path = sets[index].path;
    // The take being written is the running take: its file is not whole until it is stopped, so
    // it is shown as running (with its own list), never played, sent or named from here.
    if (live && is_written_take(live_path, path)) {
        if (!shows_running_take()) bring_back_running_list();
        tab = 1;
        return;
    }
    // Another program's take (the console tool, another window) is not whole either, and this
    // window has nothing of it to show until it ends.
    if (vantorell_capture::being_recorded(path)) {
        sets[index].recording = true;
        status = fmt::format("{} is still being recorded. Open it once the recording stops.", sets::stem_or_set(path));
        return;
    }
    // Playback pauses at once; the frame loop loads the heard file of the new take.
    if (player) player->send({play::Command::Play{false}});
    // A record that cannot be read is moved aside now, before an edit writes a list in its place.
    sets::OpenedList opened = sets::open_take_list(path);
    std::optional<vantorell_fingerprint::Tracklist> list = std::move(opened.list);
    // The running take's list has no file until the take ends: it is kept aside, not dropped.
    set_running_list_aside();
    // The take's own length; a file whose header does not say takes its list's.
    take_length_ms = sets[index].length_ms != 0 ? sets[index].length_ms : (list ? list->mix_duration_ms : 0);
    // Typed edits go to the old list first; the list stays filed under the take itself, even when
    // it came from a levelled copy's sidecar.
    replace_tracklist(std::move(list), path);
    take = path;
    loudness_line.clear();
    loaded.reset();
    hear_leveled = false;
    for (const AudioFormat f : LEVELED_ORDER) hear_leveled = hear_leveled || regular_file(AudioFormat::leveled_sibling(path, f));
    tab = 1;
    // What the line said spoke of what was on show before.
    status.reset();
    if (!opened.note.empty()) say_about(std::move(opened.note), path);
}

void VantorellApp::rename_take(std::size_t index) {
    if (index >= sets.size()) return;
    const sets::SetRow& row = sets[index];
    const std::string wanted(vantorell_base::trim(row.new_name));
    if (wanted == row.name) return;
    // The take being written, or a job writing beside a take, would go on under the old name.
    if (being_recorded(row.path)) {
        status = "Stop the recording before renaming it.";
        return;
    }
    if (job) {
        status = "Wait until the current task finishes.";
        return;
    }
    const fs::path old_path = row.path;
    auto renamed = sets::rename_take(old_path, wanted);
    if (!renamed) {
        status = renamed.error();
        return;
    }
    const auto follow = [&](std::optional<fs::path>& field) {
        if (!field) return;
        for (const auto& [from, to] : renamed->moved) {
            if (*field == from) {
                field = to;
                return;
            }
        }
    };
    follow(take);
    follow(tracklist_path);
    if (loaded) {
        for (const auto& moved : renamed->moved) {
            if (*loaded == moved.first) loaded.reset();
            if (!loaded) break;
        }
    }
    sets_folder.clear();
    const std::string file = renamed->path.filename().native();
    std::string stem(vantorell_base::split_name(file).stem);
    if (stem.empty() || !vantorell_base::is_utf8(stem)) stem = "the set";
    status = fmt::format("Renamed to {}.", stem);
}

} // namespace vantorell_ui
