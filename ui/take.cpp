// Frame steps 4 and 5: the running take's status and its end, the take's completion with its
// follow-up job, and the now-playing file.
#include "ui/take.h"

#include <chrono>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "audio/format.h"
#include "base/error.h"
#include "base/file.h"
#include "base/numeric.h"
#include "base/worker.h"
#include "base/text.h"
#include "library/history.h"
#include "ui/app.h"
#include "ui/files/paths.h"
#include "ui/poll.h"

namespace vantorell_ui {

namespace fs = std::filesystem;
using vantorell_audio::AudioFormat;

namespace take {

std::string summary(const vantorell_capture::RecordStats& stats) {
    std::string text = fmt::format("recorded {} from {}  \u00b7  {} Hz  \u00b7  peak {:.1f} dBFS  \u00b7  {}",
                                   vantorell_base::format_clock(length_ms(stats.frames, stats.rate)), stats.device,
                                   stats.rate, stats.peak_db, vantorell_capture::files_text(stats));
    // A take cut short by its device says where it ends.
    if (auto lost = vantorell_capture::lost_note(stats)) text += "  \u00b7  " + *lost;
    return text;
}

fs::path clip_point_path(const fs::path& take) {
    fs::path path = take;
    path.replace_extension("clip");
    return path;
}

void write_clip_point(const fs::path& take, std::uint64_t ms) {
    (void)vantorell_base::replace_file(clip_point_path(take), std::to_string(ms));
}

fs::path now_playing_path(const fs::path& output_dir) { return output_dir / "now-playing.txt"; }

std::string now_playing_line(std::uint64_t elapsed_ms, const std::optional<std::string>& serato_title) {
    if (serato_title) return *serato_title + "\n";
    return fmt::format("Recording  {}\n", vantorell_base::format_clock(elapsed_ms));
}

void write_now_playing(const fs::path& output_dir, const std::string& content) {
    std::error_code ignored;
    fs::create_directories(output_dir, ignored);
    (void)vantorell_base::replace_file(now_playing_path(output_dir), content);
}

} // namespace take

void VantorellApp::take_step() {
    // A follow-up that waited for another job starts once that job has ended.
    if (follow_up && !job) {
        const FollowUp waiting = *follow_up;
        follow_up.reset();
        start_follow_up(waiting);
    }
    if (!live) return;

    const auto& shared = live->shared();
    take_elapsed_ms = shared.elapsed_ms.load();
    take_peak_db = shared.peak_db.load();
    take_rms_db = shared.rms_db.load();
    // A peak that is not a number never compares true.
    if (!clipped_at_ms && take_peak_db >= -0.1f) clipped_at_ms = take_elapsed_ms;

    auto result = live->poll();
    // A full WAV or AIFF file: the take goes on in the next one, and the status line says where.
    for (auto& note : live->next_files()) status = std::move(note);
    // What the device reported while the take goes on (an overrun, a device gone): the latest
    // one in the status line, worded as the console program words it.
    for (const auto& warning : live->warnings()) status = fmt::format("input warning: {}", warning.text());
    if (!result) return;
    live.reset();
    if (!*result) {
        status = result->error().text();
        // What the failed take left is kept: the next Record goes to a free name.
        std::error_code ec;
        if (!live_path.empty() && fs::is_regular_file(live_path, ec) && fs::file_size(live_path, ec) > 0 && !ec) {
            save_to = vantorell_base::path_text(paths::next_free(live_path));
        }
        return;
    }
    complete_take(**result);
}

void VantorellApp::complete_take(const vantorell_capture::RecordStats& stats) {
    take_summary = take::summary(stats);
    if (stats.dropped > 0) status = fmt::format("the disk writer fell behind and dropped {} samples", stats.dropped);
    // The take ends as a stopped one, and the status line says why it stopped.
    if (auto lost = vantorell_capture::lost_note(stats)) status = std::move(*lost);
    if (stats.path.has_parent_path()) prefs.output_dir = stats.path.parent_path();
    save_to = vantorell_base::path_text(prefs.output_file());
    take = stats.path;
    if (clipped_at_ms) take::write_clip_point(stats.path, *clipped_at_ms);
    sets_folder.clear();
    take_length_ms = take::length_ms(stats.frames, stats.rate);
    prefs_dirty = true;
    if (file_take_list(stats.path) && !marks.empty()) tab = 1;

    // A take cut short by its device is left as it is, as the console leaves it: the status line
    // keeps saying why it stopped.
    if (stats.lost) return;
    FollowUp follow{stats.path, prefs.online, prefs.level_and_match};
    if (!follow.online && !follow.level) return;
    // A job that still runs keeps its answer: this one waits for its final message.
    if (job) {
        follow_up = std::move(follow);
        return;
    }
    start_follow_up(follow);
}

bool VantorellApp::file_take_list(const fs::path& path) {
    const bool made_during = (tracklist && !tracklist_path) || running_list;
    if (marks.empty() && !made_during) return false;
    // A finished take opened from the Sets tab during the recording keeps its own list.
    if (tracklist_path) bring_back_running_list();
    tracklist_path = path;
    apply_marks();
    unsure_cursor.reset();
    persist_tracklist();
    return true;
}

void VantorellApp::set_running_list_aside() {
    if (!live || !tracklist || tracklist_path) return;
    commit_edits();
    running_list = RunningList{*tracklist, marked_live};
}

void VantorellApp::bring_back_running_list() {
    std::optional<vantorell_fingerprint::Tracklist> list;
    bool cut_live = false;
    if (running_list) {
        list = std::move(running_list->list);
        cut_live = running_list->marked_live;
        running_list.reset();
    }
    // Typed edits of the finished take's list are saved to its own files first.
    replace_tracklist(std::move(list), std::nullopt);
    marked_live = cut_live;
}

void VantorellApp::start_follow_up(const FollowUp& follow) {
    const AudioFormat leveled = AudioFormat::parse(prefs.leveled_format).value_or(AudioFormat::Wav);
    if (follow.level) {
        job = Job::process(follow.take, follow.online ? std::optional<std::string>(prefs.audd_token) : std::nullopt,
                           leveled);
        job_label = "Leveling the take";
    } else if (follow.online) {
        job = Job::identify(follow.take, prefs.audd_token);
        job_label = "Finding where each record takes over";
    } else {
        return;
    }
    job_take = follow.take;
    job_progress = 0.0f;
    // A naming job still waiting for its answer is replaced: its answer goes unheard. The take's
    // list now is what this job's list is laid over.
    job_before = JobBefore{follow.take, take_list(follow.take).value_or(vantorell_fingerprint::Tracklist{}), false};
}

void VantorellApp::now_playing_step() {
    // The last look's answer, once it has come: the watch, with the title it found.
    if (serato_look) {
        auto polled = poll<SeratoLook>(*serato_look);
        if (!polled.nothing()) {
            serato_look.reset();
            if (polled.value && *polled.value) {
                serato_title = (*polled.value)->title();
                serato_watch = std::move(**polled.value);
            }
        }
    }
    if (live) {
        const std::uint64_t second = take_elapsed_ms / 1000;
        if (now_playing_active && second == now_playing_second) return;
        now_playing_active = true;
        now_playing_second = second;
        // Serato's newest session may be long, or change at any time: it is looked at off the
        // window thread (and read only when it changed), and its title reaches the line a second
        // later. A look still under way is not waited for; the next second starts the next one.
        if (!serato_look) {
            auto watch = serato_watch ? std::move(*serato_watch) : vantorell_library::history::SeratoTitleWatch();
            serato_watch.reset();
            serato_look = vantorell_base::answer_later<SeratoLook>(
                [watch = std::move(watch)]() mutable -> SeratoLook {
                    watch.look();
                    return std::move(watch);
                },
                [](const std::string&) { return SeratoLook(); });
        }
        take::write_now_playing(prefs.output_dir, take::now_playing_line(take_elapsed_ms, serato_title));
    } else if (now_playing_active) {
        take::write_now_playing(prefs.output_dir, "");
        now_playing_active = false;
    }
}

void VantorellApp::finish_for_exit() {
    // A job's result already sent is filed before the program goes.
    poll_job_step();
    // Text typed into a row that still has the cursor reaches the sidecar files.
    commit_edits();
    // Credentials the keychain has still not answered for are kept in the private preference file
    // rather than lost with the program.
    poll_keychain();
    if (keychain_answer) write_prefs_file(true);
    if (live) {
        // Stopped here, the take still leaves what a Stop leaves: its file finished, its clip
        // point and an empty now-playing file.
        live->stop();
        std::optional<vantorell_capture::live::LiveTake::Result> result;
        while (!(result = live->poll())) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        live.reset();
        if (*result) {
            const fs::path path = (*result)->path;
            // The marks are cut at the take's own length, not at the previous take's.
            take_length_ms = take::length_ms((*result)->frames, (*result)->rate);
            if (clipped_at_ms) take::write_clip_point(path, *clipped_at_ms);
            // The take's list, written beside it as after a Stop.
            file_take_list(path);
        }
    }
    if (now_playing_active) {
        take::write_now_playing(prefs.output_dir, "");
        now_playing_active = false;
    }
}

} // namespace vantorell_ui
