// Frame step 6: the running job's messages, applied to the state in arrival order.
#include <algorithm>
#include <cmath>
#include <exception>
#include <new>
#include <system_error>

#include <fmt/format.h>

#include "base/error.h"
#include "base/text.h"
#include "library/export.h"
#include "ui/app.h"
#include "ui/jobs/process.h"
#include "ui/rows.h"
#include "ui/files/sets.h"

namespace vantorell_ui {

namespace {

namespace fs = std::filesystem;

// "Broadcast loudness, −14 LUFS. Measured …", with the MP3 copy named when it sits beside the file.
std::string loudness_text(const vantorell_loudness::LevelReport& r, const fs::path& path) {
    std::string line = fmt::format(
        "Broadcast loudness, \u221214 LUFS. Measured {:.1f} \u2192 {:.1f} LUFS   range {:.1f} \u2192 {:.1f} LU   true peak "
        "{:.1f} dBTP   {}",
        r.lufs_in, r.lufs_out, r.range_in, r.range_out, r.true_peak, vantorell_base::path_text(path));
    const fs::path mp3 = vantorell_library::exports::with_ext(path, "mp3");
    std::error_code ignored;
    if (mp3 != path && fs::is_regular_file(mp3, ignored)) line += "   \u00b7  320 kbps MP3";
    return line;
}

// Paths compared as paths: a doubled or trailing separator makes no difference.
bool same_path(const fs::path& a, const fs::path& b) { return a.lexically_normal() == b.lexically_normal(); }

} // namespace

std::optional<vantorell_fingerprint::Tracklist> VantorellApp::take_list(const fs::path& of) const {
    if (tracklist_path && same_path(*tracklist_path, of)) return tracklist;
    return sets::read_take_list(of);
}

std::optional<std::string> VantorellApp::file_job_list(const fs::path& of, std::optional<vantorell_fingerprint::Tracklist> found,
                                                       bool cut_short) {
    // Typed edits reach the list (and its files) first.
    commit_edits();
    std::optional<vantorell_fingerprint::Tracklist> kept = take_list(of);
    // The take's list when the job started tells what was removed or edited while it ran. A naming
    // the user asked for twice replaces what the take held; anything else only names what nobody
    // named, and a run the service cut short never takes the place of names.
    std::optional<JobBefore> started;
    if (job_before && same_path(job_before->take, of)) started = std::move(job_before);
    job_before.reset();
    const vantorell_fingerprint::Tracklist* before = started ? &started->before : nullptr;
    std::optional<vantorell_fingerprint::Tracklist> list;
    if (!found) {
        list = std::move(kept);
    } else if (!kept || (kept->segments.empty() && (before == nullptr || before->segments.empty()))) {
        list = std::move(found);
    } else if (started && started->replaces && !cut_short) {
        list = replace_names(*found, *kept, *before);
    } else {
        list = fill_names(*kept, *found, before != nullptr ? *before : *kept);
    }
    // The running take's list has no file until the take ends: it is kept aside, not dropped.
    set_running_list_aside();
    if (!take || !same_path(*take, of)) {
        take = of;
        take_length_ms = length_now(of);
    }
    // A levelled copy may have just appeared.
    sets_folder.clear();
    replace_tracklist(std::move(list), of);
    if (!tracklist) return std::nullopt;
    std::optional<std::string> failure;
    if (auto written = sets::write_take_list(of, *tracklist); !written) {
        failure = fmt::format("the list changed, but the files were not written: {}", written.error().text());
    } else if (!written->empty()) {
        failure = sets::kept_aside_text(*written);
    }
    return failure;
}

void VantorellApp::apply_job_update(jobs::JobUpdate update) {
    struct Apply {
        VantorellApp& app;
        void operator()(jobs::Progress& p) const {
            app.job_label = std::move(p.text);
            app.job_progress = std::clamp(p.fraction, 0.0f, 1.0f);
            if (std::isnan(p.fraction)) app.job_progress = 0.0f;
        }
        void operator()(jobs::Indexed& done) const {
            const auto& r = done.report;
            app.library_status = fmt::format("{} tracks  \u00b7  {} fingerprints  \u00b7  added {}  updated {}  unchanged {}",
                                             r.tracks, r.fingerprints, r.added, r.updated, r.unchanged);
            if (r.failed.empty()) {
                app.status.reset();
            } else {
                app.status = fmt::format("{} files could not be read. First: {}", r.failed.size(), r.failed.front().first);
            }
        }
        void operator()(jobs::Processed& done) const {
            if (done.loudness) app.loudness_line = loudness_text(*done.loudness, done.path);
            const fs::path take = done.take.empty() ? done.path : done.take;
            const auto failure = app.file_job_list(take, std::move(done.tracklist), done.cut_short);
            app.check_mixcloud_live_warning();
            if (auto note = jobs::join_note(std::move(done.note), failure)) {
                app.say_about(std::move(*note), take);
            } else {
                app.status.reset();
            }
        }
        // A job's last word speaks of its take: shown over another, it names it.
        void operator()(jobs::Failed& failed) const { app.say_about(std::move(failed.text), app.job_take); }
        void operator()(jobs::Uploaded& done) const {
            // The address ends in what the service sent: the status line shows it as one line.
            app.say_about(fmt::format("Uploaded. {} is on the clipboard.", vantorell_base::one_line(done.address)),
                          app.job_take);
            app.clipboard = std::move(done.address);
        }
    };
    std::visit(Apply{*this}, update);
}

void VantorellApp::poll_job_step() {
    if (!job) return;
    bool ended = false;
    for (auto& update : job->drain()) {
        ended = ended || jobs::is_final(update);
        // Taking a result in copies it into the open list and writes the take's files: when that
        // fails for want of memory (or anything else that throws), the window says so and goes
        // on, and the job still counts as ended when its last word came.
        try {
            apply_job_update(std::move(update));
        } catch (const std::bad_alloc&) {
            status = "There is not enough memory to take in what the task found.";
        } catch (const std::exception& e) {
            status = vantorell_base::one_line(fmt::format("What the task found could not be taken in: {}", e.what()));
        } catch (...) {
            status = "What the task found could not be taken in.";
        }
    }
    if (ended) {
        job.reset();
        job_label.clear();
        job_progress = 0.0f;
    }
}

} // namespace vantorell_ui
