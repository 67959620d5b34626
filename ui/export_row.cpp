// The export row of the Tracks tab: the Mixcloud and YouTube texts to the clipboard, and the
// tracklist image beside the take. Each also saves the list, so that what was shared is on disk.
#include <fmt/format.h>

#include "base/text.h"
#include "library/export.h"
#include "ui/app.h"
#include "ui/files/card.h"
#include "ui/files/sets.h"

namespace vantorell_ui {

namespace fs = std::filesystem;
namespace exports = vantorell_library::exports;

std::optional<fs::path> VantorellApp::export_source() const {
    // The running take's list belongs to the file being recorded, not to the previous take.
    if (live && !tracklist_path) return live_path;
    return tracklist_path ? tracklist_path : take;
}

void VantorellApp::copy_for_mixcloud() {
    if (!tracklist) return;
    if (tracklist->segments.empty()) {
        status = "add a track before copying";
        return;
    }
    // The file's own name, a levelled copy's ".leveled" included.
    const auto source = export_source();
    std::string title = "Set";
    std::string subtitle;
    if (source) {
        const std::string file = source->filename().native();
        if (!file.empty() && vantorell_base::is_utf8(file)) {
            const auto split = vantorell_base::split_name(file);
            // A file name may hold line breaks or controls: the post's first line stays one line.
            title = vantorell_base::one_line(file == ".." ? std::string_view(file) : split.stem);
        }
        if (const auto time = sets::modified(*source)) subtitle = sets::format_day(*time);
    }
    clipboard = exports::format_post(*tracklist, title, subtitle);
    status = "Copied. Paste it into Mixcloud.";
    persist_tracklist();
}

void VantorellApp::copy_for_youtube() {
    const auto [title, subtitle] = set_caption();
    if (!tracklist) return;
    if (tracklist->segments.empty()) {
        status = "add a track before copying";
        return;
    }
    clipboard = exports::format_youtube(*tracklist, title, subtitle);
    status = "Copied. Paste it into the YouTube description. The first time is 0:00.";
    persist_tracklist();
}

void VantorellApp::save_tracklist_image() {
    const auto source = export_source();
    if (!source) {
        status = "record a take before saving the image";
        return;
    }
    if (!tracklist) return;
    if (tracklist->segments.empty()) {
        status = "add a track before saving the image";
        return;
    }
    const auto [title, subtitle] = set_caption();
    const auto written = card::write_tracklist_image(*source, *tracklist, title, subtitle);
    status = written ? fmt::format("Tracklist image  {}", vantorell_base::path_text(*written)) : written.error();
    persist_tracklist();
}

} // namespace vantorell_ui
