// The history panel of the Tracks tab: Serato sessions as buttons, and a rekordbox XML export
// chosen in the file dialog; either source's plays become the open take's tracklist.
#include <fmt/format.h>
#include <imgui.h>

#include "library/history.h"
#include "base/file.h"
#include "base/text.h"
#include "base/worker.h"
#include "ui/app.h"
#include "ui/lists/take_list.h"
#include "ui/poll.h"
#include "ui/probe.h"
#include "ui/theme.h"
#include "ui/widgets.h"

namespace vantorell_ui {

namespace fs = std::filesystem;
namespace history = vantorell_library::history;

namespace {

constexpr const char* SERATO_NOTE =
    "Times come from when Serato played each track. Drag a boundary if the recording started later.";
constexpr const char* REKORDBOX_BUSY = "The rekordbox export chosen before is still being read.";
constexpr const char* SERATO_BUSY = "The Serato session chosen before is still being read.";
constexpr const char* REKORDBOX_NOTE =
    "Rekordbox times are each track's length, stacked from the start. Drag a boundary if the mix differs.";

} // namespace

void VantorellApp::history_panel() {
    widgets::muted_text(theme::Font::Tagline,
                        "Serato sessions are the recent files in Music/_Serato_/History. Rekordbox uses an "
                        "exported XML file.",
                        "history-hint");
    if (history.empty()) {
        widgets::muted_text(theme::Font::Label, "No Serato sessions were found on this computer.", "history-none");
    }
    std::optional<fs::path> clicked;
    for (std::size_t i = 0; i < history.size(); ++i) {
        ImGui::PushID(static_cast<int>(i));
        // The session's name is outside text: it goes into the button as text, never as a format.
        if (widgets::button(history[i].name.c_str()) && !clicked) clicked = history[i].path;
        probe::item(history[i].name, "history-session:" + std::to_string(i));
        ImGui::PopID();
    }
    if (widgets::button("Rekordbox XML\u2026")) {
        // One export is read at a time: the one chosen first is still being read.
        if (rekordbox_read) status = REKORDBOX_BUSY;
        else import_rekordbox = true;
    }
    if (clicked) import_serato_file(*clicked);
}

namespace {

using HistoryAnswer = VantorellApp::HistoryAnswer;

// Reads the history file at `path` and parses it with `parse` (its plays, or the sentence of its
// refusal) on a thread of its own; `what` names the file in the sentence of a read that stopped.
template <class Parse>
vantorell_base::Channel<HistoryAnswer>::Receiver read_history(fs::path path, Parse parse, const char* what) {
    return vantorell_base::answer_later<HistoryAnswer>(
        [path = std::move(path), parse]() -> HistoryAnswer {
            auto bytes = vantorell_base::read_capped(path);
            if (!bytes) return std::unexpected(bytes.error().text());
            return parse(*bytes);
        },
        [what](std::string sentence) -> HistoryAnswer {
            return std::unexpected(fmt::format("The {} could not be read: {}", what, sentence));
        });
}

} // namespace

void VantorellApp::import_serato_file(const fs::path& session) {
    // One session is read at a time: the one chosen first is still being read.
    if (serato_read) {
        status = SERATO_BUSY;
        return;
    }
    serato_path = session;
    // Read and parsed off the window thread: a session may hold a hundred thousand plays.
    serato_read.emplace(read_history(
        session,
        [](const std::string& bytes) -> HistoryAnswer {
            // A session beyond the bounds of one import is refused as soon as its reading passes them.
            auto parsed = history::parse_serato_session(bytes);
            if (parsed.refused) return std::unexpected(parsed.refused->text());
            return std::move(parsed.plays);
        },
        "session"));
}

void VantorellApp::import_rekordbox_file(const fs::path& chosen) {
    if (rekordbox_read) {
        status = REKORDBOX_BUSY;
        return;
    }
    rekordbox_path = chosen;
    rekordbox_read.emplace(read_history(
        chosen,
        [](const std::string& bytes) -> HistoryAnswer {
            auto plays = history::parse_rekordbox_xml(bytes);
            if (!plays) return std::unexpected(plays.error().text());
            return std::move(*plays);
        },
        "export"));
}

void VantorellApp::poll_history_reads() {
    // Each slot's one answer: its plays become the tracklist, or its sentence the status line.
    const auto take = [this](Awaited<HistoryAnswer>& slot, const char* unread, const char* note, const fs::path& source) {
        if (!slot) return;
        auto polled = poll<HistoryAnswer>(*slot);
        if (polled.nothing()) return;
        slot.reset();
        if (!polled.value) {
            status = unread;
            return;
        }
        if (!*polled.value) {
            status = std::move(polled.value->error());
            return;
        }
        import_plays(**polled.value, note, source);
    };
    take(rekordbox_read, "The export could not be read.", REKORDBOX_NOTE, rekordbox_path);
    take(serato_read, "The session could not be read.", SERATO_NOTE, serato_path);
}

void VantorellApp::import_plays(const std::vector<history::Played>& plays, const std::string& note, const fs::path& source) {
    if (plays.empty()) {
        status = "That history has no tracks.";
        return;
    }
    // A history too large to keep is refused before anything of the open list is touched.
    if (auto fits = history::check_import(plays); !fits) {
        status = fits.error().text();
        return;
    }
    std::optional<vantorell_fingerprint::Tracklist> list;
    try {
        list = history::plays_to_tracklist(plays, take_length_ms);
    } catch (const std::bad_alloc&) {
        status = "There is not enough memory to import that history.";
        return;
    }
    // Names typed or checked give way only when the same history is imported again after the
    // question, which says what goes.
    commit_edits();
    const fs::path of = tracklist_path.value_or(take.value_or(fs::path()));
    if (tracklist && lists::holds_names(*tracklist) && !(import_source == source && confirms(import_confirm, of, tracklist))) {
        import_confirm = Confirmation{of, tracklist, std::chrono::steady_clock::now()};
        import_source = source;
        const auto named = std::count_if(tracklist->segments.begin(), tracklist->segments.end(),
                                         [](const vantorell_fingerprint::Segment& s) { return !lists::unsure(s); });
        const std::size_t rows = tracklist->segments.size(), tracks = list->segments.size();
        const std::string name = source.filename().native();
        status = fmt::format("This take's tracklist has {} named {}. Import {} again to put its {} {} in place of {}; every "
                             "name on the list now goes.",
                             named, named == 1 ? "row" : "rows",
                             !name.empty() && vantorell_base::is_utf8(name) ? name : "that history", tracks,
                             tracks == 1 ? "track" : "tracks", rows == 1 ? "its row" : fmt::format("all {} rows", rows));
        return;
    }
    import_confirm.reset();
    // The list's home is the take itself (its levelled copies get the same list). During a take, a
    // list without a file is the running take's and is filed beside it when it ends; `take` still
    // names the previous take.
    std::optional<fs::path> path = tracklist_path;
    if (!path && !live) path = take;
    // Typed edits go to the old list first; the import replaces it whole.
    replace_tracklist(std::move(*list), std::move(path));
    persist_tracklist();
    status = note;
    show_history = false;
}

} // namespace vantorell_ui
