// Background jobs of the desktop application: indexing the music folder, processing a finished
// take, naming a recording's released records online, uploading a mix to Mixcloud. Each job is a detached thread that owns its
// inputs and reports through an unbounded channel: zero or more Progress messages, then exactly
// one final message. The window keeps the receiving end as a Job and drains it once per frame;
// nothing else is shared, so a job can be neither cancelled nor waited for. Dropping a Job lets
// its thread run on unheard.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "audio/format.h"
#include "base/channel.h"
#include "base/worker.h"
#include "fingerprint/tracklist.h"
#include "library/indexing.h"
#include "loudness/level.h"
#include "online/error.h"
#include "online/identify.h"
#include "online/mixcloud.h"

namespace vantorell_ui::jobs {

// The job reached a new step or a new percentage. `fraction` is sent as 0 to 1; the window clamps.
struct Progress {
    std::string text;
    float fraction = 0.0f;
};
// The index job finished.
struct Indexed {
    vantorell_library::IndexReport report;
};
// The process or identify job finished. `path` is the file the job made (the levelled copy, or
// the recording itself for the identify job); `note` a sentence for the status line; `loudness`
// is present only from the process job. `take` is the recording the job worked on (empty: `path`
// itself): the window files the list as that take's own, beside it. `cut_short`: a request to
// the recognition service failed and later records went unasked, so the list must not take the
// place of names found before.
struct Processed {
    std::filesystem::path path;
    std::optional<vantorell_fingerprint::Tracklist> tracklist;
    std::optional<std::string> note;
    std::optional<vantorell_loudness::LevelReport> loudness;
    std::filesystem::path take{};
    bool cut_short = false;
};
// The job ended in an error; the whole status-line text.
struct Failed {
    std::string text;
};
// The upload job finished with the address of the new show.
struct Uploaded {
    std::string address;
};

using JobUpdate = std::variant<Progress, Indexed, Processed, Failed, Uploaded>;
using Section = vantorell_online::mixcloud::Section;
using Sender = vantorell_base::Channel<JobUpdate>::Sender;
using Receiver = vantorell_base::Channel<JobUpdate>::Receiver;

// Anything but Progress.
bool is_final(const JobUpdate& update);

// Starts a job's thread; throws std::system_error when the system refuses, as std::thread does.
using Launch = vantorell_base::Launch;

// The receiving end of one job's channel.
class Job {
public:
    // Indexes the music folder into the library file (files over 15 minutes skipped).
    static Job index(std::filesystem::path folder);
    // Levels a finished take, writes its 320 kbit/s MP3 copy and names its records: online with
    // `token`, against the library without one.
    static Job process(std::filesystem::path take, std::optional<std::string> token,
                       vantorell_audio::AudioFormat leveled_format);
    // Names the released records of a recording online, without levelling. It writes no sidecar
    // file: the recording's list is the window's to file (a name typed into it must not give way).
    static Job identify(std::filesystem::path recording, std::string token);
    // Uploads the MP3 copy of a take (upload_copy) to Mixcloud with the access token, the mix's
    // name, description and sections, all sent as they are.
    static Job upload(std::filesystem::path audio, std::string token, std::string name, std::string description,
                      std::vector<Section> sections);

    // Runs `body` on a thread of its own with the job's sender. Whatever the body does, the
    // channel ends with one final message: an exception leaving the body becomes Failed "the
    // background task stopped unexpectedly: {what}", and a body that returns without a final
    // message is reported as stopped by drain. When the thread cannot be started, the Job
    // already holds Failed "could not start a background task: {reason}".
    static Job start(std::function<void(const Sender&)> body, const Launch& launch = {});

    // A Job over a receiver whose sender is held elsewhere.
    explicit Job(Receiver receiver) : receiver_(std::move(receiver)) {}

    // Every message waiting, in arrival order, without blocking; an empty list when nothing is
    // waiting. When the job's thread has gone without its final message, the list ends with
    // Failed "the background task stopped unexpectedly", once.
    std::vector<JobUpdate> drain();

private:
    Receiver receiver_;
    bool ended_ = false;  // a final message has been taken, or the loss of one reported
};

// "Finding where each record takes over", "Copying a clip from each record" or "Naming record
// {done} of {total}  from {HH:MM:SS}", by the stage.
std::string online_progress_text(const vantorell_online::IdentifyProgress& progress);

// The status-line text of an online error: the audio or I/O error's text, or "AudD: {sentence}".
std::string online_error_text(const vantorell_online::OnlineError& error);

// Names the records of `heard` through the recognition service (an empty token asks nothing and
// gives the hand-over times only), sending its progress on `sender`, and writes the sidecar files
// of the tracklist next to `sidecar_path`. A failure to write them replaces the pass's note with
// "the times are in, but the cue sheet was not written: {}". A pass cut short by a failed request
// leaves sidecars already there as they were, and its note says so.
std::expected<vantorell_online::CataloguePass, vantorell_online::OnlineError> run_online(
    const std::filesystem::path& heard, const std::string& token, const std::filesystem::path& sidecar_path,
    const Sender& sender);

// The MP3 an upload of `audio` sends: an MP3 file itself; for a levelled file ("x.leveled.wav")
// its MP3 copy "x.leveled.mp3"; for a raw take "x.wav", "x.leveled.mp3" when the process job
// levelled the take after it was last written (made from the newest such levelled WAV, AIFF or
// FLAC file, or levelled straight to MP3), else "x.mp3", a plain copy that is not levelled. The
// copy is what the upload sends as a whole take: it is made (again) from `source` when it is
// missing or older than its source (needs_writing).
struct UploadCopy {
    std::filesystem::path mp3;
    std::optional<std::filesystem::path> source;  // none: sent as it is
};
UploadCopy upload_copy(const std::filesystem::path& audio);
bool needs_writing(const UploadCopy& copy);

// The status-line text of a failed upload: the audio or I/O error's text, or the service's own
// sentence, which names Mixcloud itself.
std::string upload_error_text(const vantorell_online::OnlineError& error);

// "{first} {second}" when both are present, else the one present, else none.
std::optional<std::string> join_note(std::optional<std::string> first, std::optional<std::string> second);

// The bodies of the jobs, run on the calling thread: each sends its progress on `sender` and
// returns its final message.
JobUpdate run_index(const std::filesystem::path& folder, const Sender& sender);
JobUpdate run_identify(const std::filesystem::path& recording, const std::string& token, const Sender& sender);
// Writes the MP3 copy when it is missing or older than its source ("Writing the 320 kbps copy"
// from 0 to 1 as the source is read), then uploads it ("Uploading to Mixcloud" from 0 to 1, at
// most once per whole percent): each step's bar moves by its own progress.
JobUpdate run_upload(const std::filesystem::path& audio, const std::string& token, const std::string& name,
                     const std::string& description, const std::vector<Section>& sections, const Sender& sender,
                     const vantorell_online::mixcloud::UploadLimits& limits = {});

}  // namespace vantorell_ui::jobs

namespace vantorell_ui {
using jobs::Job;
using jobs::JobUpdate;
}  // namespace vantorell_ui
