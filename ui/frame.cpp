// The frame loop: VantorellApp::update, once per frame on the window thread.
//
// The steps, in order (the numbers are the ones app.h refers to):
//   1. close after an installed update
//   2. (repaint needs are gathered at the end, see ask_for_frames)
//   3. microphone, first frame only
//   4. the running take: status, clip point, completion and follow-up job      [Record tab]
//   5. the now-playing file                                                    [Record tab]
//   6. job messages, drained completely                                        [jobs]
//   7. the Mixcloud code exchange                                              [Mixcloud]
//   8. the release check; 8b. the library totals counted at start-up           [update/]
//   9. the update download and install                                         [update/]
//  10. microphone answer and re-check
//  11. tempo watch, pair meter, metering stream, headphone cue                 [Record tab]
//  12. player commands                                                         [player]
//  13. the Tracks tab: player errors, the heard file, its waveform             [player]
//  14. the clipboard
//  15. repaint requests
//  16. drawing: the main view (16a: a native dialog's answer, just before)
//  17. deferred requests: native dialogs (answered in a later frame), the rekordbox import
//  18. saving the preferences
#include "ui/app.h"

#include <time.h>

#include <algorithm>

#include <fmt/format.h>
#include <imgui.h>

#include "audio/format.h"
#include "base/text.h"
#include "ui/poll.h"
#include "ui/probe.h"
#include "ui/repaint.h"
#include "ui/theme.h"
#include "ui/window_text.h"

namespace vantorell_ui {

namespace fs = std::filesystem;
using vantorell_audio::AudioFormat;

namespace {

// The CPU time the calling thread has taken, in ms: a frame's own cost, apart from the time
// other programs took the core.
double thread_cpu_ms() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Keeps the longest frame: measured from the frame's start to whichever way it ends.
class FrameCost {
public:
    explicit FrameCost(double& longest) : longest_(longest), start_(thread_cpu_ms()) {}
    ~FrameCost() { longest_ = std::max(longest_, thread_cpu_ms() - start_); }
    FrameCost(const FrameCost&) = delete;
    FrameCost& operator=(const FrameCost&) = delete;

private:
    double& longest_;
    double start_;
};

DialogRequest save_to_dialog(const std::string& save_to) {
    DialogRequest request;
    request.kind = DialogRequest::Kind::Save;
    request.filters = {{"WAV", {"wav"}}, {"AIFF", {"aiff", "aif"}}, {"FLAC", {"flac"}}};
    const fs::path current(save_to);
    const std::string name = current.filename().native();
    request.suggested_name = !name.empty() && vantorell_base::is_utf8(name) ? name : "set.wav";
    // The dialog opens where the take would be saved, when that folder is there.
    std::error_code error;
    if (current.has_parent_path() && fs::is_directory(current.parent_path(), error)) {
        request.start_folder = current.parent_path();
    }
    return request;
}

DialogRequest open_dialog(std::vector<FileFilter> filters) {
    DialogRequest request;
    request.kind = DialogRequest::Kind::OpenFile;
    request.filters = std::move(filters);
    return request;
}

} // namespace

void VantorellApp::apply_dialog_answer(DialogFor what, const std::optional<fs::path>& chosen) {
    if (!chosen) return;  // cancelled: nothing changes
    switch (what) {
    case DialogFor::SaveTo: {
        fs::path path = *chosen;
        if (const auto format = AudioFormat::from_path(path)) {
            prefs.raw_format = std::string(format->extension());
        } else {
            auto raw = AudioFormat::parse(prefs.raw_format).value_or(AudioFormat::Wav);
            if (raw == AudioFormat::Mp3) raw = AudioFormat::Wav;
            path.replace_extension(std::string(raw.extension()));
        }
        if (path.has_parent_path()) prefs.output_dir = path.parent_path();
        save_to = vantorell_base::path_text(path);
        prefs_dirty = true;
        break;
    }
    case DialogFor::Library:
        prefs.library_dir = *chosen;
        prefs_dirty = true;
        break;
    case DialogFor::Rekordbox:
        import_rekordbox_file(*chosen);
        break;
    case DialogFor::Recording:
        if (being_recorded(*chosen)) {
            status = "Stop the recording before choosing it.";
            break;
        }
        take = *chosen;
        break;
    }
}

void VantorellApp::update(UiHost& host) {
    ++frames;
    const FrameCost cost(longest_frame_cpu_ms);
    // 1. The installed update is reopening the application.
    // A take still running keeps the window open until it is stopped and its file finished.
    if (close_after_update && !live) {
        host.close();
        return;
    }

    // 3. Microphone, first frame only.
    if (!mic_checked) mic_first_frame();

    // 4. The running take; 5. the now-playing file.
    take_step();
    now_playing_step();

    // 6. Job messages.
    poll_job_step();
    // 7. The Mixcloud code exchange.
    poll_mixcloud_exchange();
    // The keychain's answer to the credentials' load or save.
    poll_keychain();
    // 8. The release check.
    poll_release_check();
    // The rekordbox export and the Serato session read off the window thread.
    poll_history_reads();
    // Takes' lengths counted off the window thread.
    poll_length_count();

    // 8b. The library totals counted off the window thread.
    if (library_totals) {
        auto polled = poll<std::string>(*library_totals);
        if (polled.value) library_status = std::move(*polled.value);
        if (!polled.nothing()) library_totals.reset();
    }

    // 9. The update download and install.
    poll_upgrade();

    // 10. Microphone answer and re-check.
    mic_follow_up();

    // 11. Tempo, meters and cue.
    upkeep_step();
    // 12. Player commands.
    player_commands();
    // 13. The Tracks tab: player errors, the heard file and its waveform.
    if (tab == 1) tracks_player_step();

    // 14. Clipboard.
    if (clipboard) {
        host.set_clipboard(*clipboard);
        clipboard.reset();
    }

    // Credentials the keychain did not take are kept in the preference file: say so once. A
    // credential changed since the last save (the Mixcloud token that just arrived) has not been
    // offered to the keychain yet.
    if (!told_credentials_in_file && !prefs_dirty && !keychain_answer && prefs.credentials_in_file()) {
        told_credentials_in_file = true;
        status = "The keychain is not available: your tokens are kept in the preference file, readable only by you.";
    }

    // 16a. A dialog that has ended is answered before drawing: this frame shows the answer and
    // takes input again. Taken after drawing, the last frame would stay inert until the next input.
    if (const auto answer = host.poll_dialog()) {
        if (dialog_for) apply_dialog_answer(*dialog_for, *answer);
        dialog_for.reset();
    }

    // Error texts of the shared components are worded for the console: the window shows the same
    // facts in its own words (and the state holds what the window shows).
    for (auto* text : {&status, &devices_error, &levels_error}) {
        if (*text) **text = window_text(**text);
    }

    // 16. Draw. The window is inert while a native dialog is open.
    probe::begin_frame();
    theme::layout_changed() = false;
    const bool inert = host.dialog_open();
    ImGui::BeginDisabled(inert);
    main_view();
    ImGui::EndDisabled();

    // 17. Deferred requests, each cleared first. A dialog started here is answered in a later
    // frame; the next frame comes at once to show the window inert.
    const auto start = [&](bool& flag, DialogFor what, const DialogRequest& request) {
        if (!flag) return;
        flag = false;
        if (host.dialog_open()) return;
        if (auto started = host.start_dialog(request); !started) {
            status = std::move(started.error());
            return;
        }
        dialog_for = what;
        host.repaint_within(std::chrono::milliseconds(0));
    };
    start(browse_save_to, DialogFor::SaveTo, save_to_dialog(save_to));
    start(browse_library, DialogFor::Library, DialogRequest{DialogRequest::Kind::Folder, {}, {}});
    start(import_rekordbox, DialogFor::Rekordbox, open_dialog({{"Rekordbox XML", {"xml"}}}));
    start(choose_recording, DialogFor::Recording,
          open_dialog({{"Audio", {"wav", "wave", "aiff", "aif", "mp3", "flac", "m4a"}},
                       {"WAV", {"wav", "wave"}},
                       {"AIFF", {"aiff", "aif"}},
                       {"MP3", {"mp3"}}}));

    // An address a button asked to open (the release page, Mixcloud's authorization page): the
    // host opens http and https addresses only, and says when it cannot.
    // A browser that does not start is said, with the address to open by hand.
    const auto by_hand = [](const std::string& why, const std::string& page) {
        return fmt::format("{} Open {} by hand.", why, page);
    };
    if (browser) {
        auto polled = poll<std::string>(*browser);
        if (polled.value) status = by_hand(*polled.value, browser_page);
        if (!polled.nothing()) browser.reset();
    }
    if (open_page) {
        if (auto opened = host.open_url(*open_page); !opened) {
            status = by_hand(opened.error(), *open_page);
        } else {
            browser = std::move(*opened);
            browser_page = *open_page;
        }
        open_page.reset();
    }

    // 18. Preferences, once per frame at most, and only when a setting really changed: a field
    // being typed in marks them dirty every frame. A failed save is said once.
    if (prefs_dirty) {
        prefs_dirty = false;
        save_prefs();
    }

    // 15. Repaint: what moves, what is awaited. Asked last so that this frame's changes count.
    RepaintNeeds needs;
    needs.moving_on_screen = moving_on_screen();
    needs.take_live = live.has_value();
    // A take's job that waited for this one starts in the next frame, which must come by itself.
    needs.job = job.has_value() || follow_up.has_value();
    needs.iconified = host.iconified();
    needs.awaiting_answer = pending() || host.dialog_open() || shows_takes_being_recorded();
    if (const auto within = repaint_within(needs)) host.repaint_within(*within);
    // A card that changed height is drawn once more at its new size.
    if (theme::layout_changed()) host.repaint_within(std::chrono::milliseconds(0));
}

void VantorellApp::save_prefs() {
    // The keychain first (on its thread): a credential it takes never reaches the file. An answer
    // already there (a keychain asked on this thread) is taken at once.
    ask_keychain(prefs::save_task(prefs));
    poll_keychain();
    write_prefs_file();
}

void VantorellApp::write_prefs_file(bool all_credentials) {
    std::array<bool, 3> may_keep{};
    const auto fields = prefs.credentials();
    for (std::size_t i = 0; i < fields.size(); ++i) {
        may_keep[i] = all_credentials || (file_keeps[i] && *file_keeps[i] == *fields[i]);
    }
    const auto text = prefs::serialise(prefs, may_keep);
    if (text && prefs_on_disk == text) return;
    if (auto saved = prefs.save_file(may_keep); saved) {
        prefs_on_disk = text;
        told_prefs_unsaved = false;
        if (*saved) status = kept_prefs_text(**saved);
    } else if (!told_prefs_unsaved) {
        told_prefs_unsaved = true;
        status = window_text(fmt::format(
            "Your settings could not be saved, so changes will be lost when Vantorell closes: {}", saved.error().text()));
    }
}

bool VantorellApp::moving_on_screen() const {
    // The take clock and meters on the Record tab; the play position wherever it shows.
    if (player && player->shared->playing.load(std::memory_order_relaxed)) return true;
    return tab == 0 && (live.has_value() || levels.has_value() || cue.has_value());
}

} // namespace vantorell_ui
