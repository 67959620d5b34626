/*
 * Runs the desktop application's long work on threads of its own and hands the outcome to the
 * window as messages. A factory moves its arguments into a body, the worker thread runs the
 * matching run_ function, and that function's return value is sent as the final message after its
 * progress. Errors the work foresees travel as return values; an escaping exception is turned into
 * a message by start_worker. drain is the receiving side and remembers whether an ending has been
 * seen. An upload first chooses an MP3 and its source by write times, then encodes if needed, then
 * sends.
 */
#include "ui/jobs/jobs.h"

#include <utility>

#include <fmt/format.h>

#include "audio/mp3_out.h"
#include "base/error.h"
#include "base/text.h"
#include "base/worker.h"
#include "library/export.h"
#include "library/location.h"
#include "pipeline/online.h"
#include "ui/jobs/process.h"

namespace vantorell_ui::jobs {
namespace {

// Files longer than a quarter of an hour are not records.
constexpr std::uint64_t index_max_seconds = 900;

}  // namespace

bool is_final(const JobUpdate& update) { return !std::holds_alternative<Progress>(update); }

Job Job::start(std::function<void(const Sender&)> body, const Launch& launch) {
    // start_worker is generic over the message type, so this lambda tells it how to wrap a failure
    // sentence as a JobUpdate.
    return Job(vantorell_base::start_worker<JobUpdate>(
        std::move(body), [](std::string sentence) { return JobUpdate(Failed{std::move(sentence)}); }, launch));
}

Job Job::index(std::filesystem::path folder) {
    // The closure owns the folder, because the caller's argument may be gone while the thread
    // still runs; run_index refers to the closure's copy.
    return start([folder = std::move(folder)](const Sender& sender) { sender.send(run_index(folder, sender)); });
}

Job Job::process(std::filesystem::path take, std::optional<std::string> token,
                 vantorell_audio::AudioFormat leveled_format) {
    return start([take = std::move(take), token = std::move(token), leveled_format](const Sender& sender) {
        sender.send(run_process(take, token, leveled_format, sender));
    });
}

Job Job::identify(std::filesystem::path recording, std::string token) {
    return start([recording = std::move(recording), token = std::move(token)](const Sender& sender) {
        sender.send(run_identify(recording, token, sender));
    });
}

Job Job::upload(std::filesystem::path audio, std::string token, std::string name, std::string description,
                std::vector<Section> sections) {
    return start([audio = std::move(audio), token = std::move(token), name = std::move(name),
                  description = std::move(description), sections = std::move(sections)](const Sender& sender) {
        sender.send(run_upload(audio, token, name, description, sections, sender));
    });
}

std::vector<JobUpdate> Job::drain() {
    std::vector<JobUpdate> updates;
    // Once ended, the sender's going is no longer looked at; otherwise it would be reported as a
    // second failure.
    if (ended_) {
        // Only what was already queued behind the final message.
        while (auto update = receiver_.try_recv()) updates.push_back(std::move(*update));
        return updates;
    }
    for (;;) {
        while (auto update = receiver_.try_recv()) {
            // The loop does not stop at a final message, so Progress, Failed, Failed in the queue
            // all come out in this one call.
            if (is_final(*update)) ended_ = true;
            updates.push_back(std::move(*update));
        }
        // A live sender may still send, so an empty queue is then no ending and the next frame
        // asks again.
        if (ended_ || !receiver_.disconnected()) return updates;
        // Every sender is gone; a last message may have come in after the loop above emptied the
        // queue. Only an empty queue now means that the final message will never come.
        auto update = receiver_.try_recv();
        if (!update) {
            ended_ = true;
            updates.push_back(Failed{std::string(vantorell_base::WORKER_STOPPED)});
            return updates;
        }
        // The late message may have others behind it, so the outer loop goes round again instead
        // of returning here.
        if (is_final(*update)) ended_ = true;
        updates.push_back(std::move(*update));
    }
}

std::string online_progress_text(const vantorell_online::IdentifyProgress& progress) {
    switch (progress.stage) {
    case vantorell_online::IdentifyStage::Handovers: return "Finding where each record takes over";
    case vantorell_online::IdentifyStage::Clips: return "Copying a clip from each record";
    // This stage's text needs numbers, so it is built below: done 3, total 12 and at_ms 61000 give
    // "Naming record 3 of 12  from 00:01:01".
    case vantorell_online::IdentifyStage::Recognize: break;
    }
    return fmt::format("Naming record {} of {}  from {}", progress.done, progress.total,
                       vantorell_base::format_clock(progress.at_ms));
}

std::string online_error_text(const vantorell_online::OnlineError& error) { return error.text(); }

namespace {

// Online naming's progress, one Progress message each.
auto progress_to(const Sender& sender) {
    // The callback refers to the caller's sender and must not outlive it. The result of send is
    // ignored, so a dropped Job does not stop the work.
    return [&sender](const vantorell_online::IdentifyProgress& p) { sender.send(Progress{online_progress_text(p), p.fraction}); };
}

}  // namespace

std::expected<vantorell_online::CataloguePass, vantorell_online::OnlineError> run_online(
    const std::filesystem::path& heard, const std::string& token, const std::filesystem::path& sidecar_path,
    const Sender& sender) {
    auto pass = vantorell_online::identify_recording(heard, token, progress_to(sender));
    if (!pass) return pass;
    auto saved = vantorell_pipeline::save_online_sidecars(sidecar_path, *pass);
    if (!saved) {
        // Still a success for the caller: the names already found are returned, and the note alone
        // tells of the failed write.
        pass->note = fmt::format("the times are in, but the cue sheet was not written: {}", saved.error().text());
    } else if (*saved == vantorell_pipeline::OnlineSidecars::Kept) {
        pass->note = fmt::format("{}; the cue sheet written before was kept", pass->note.value_or("a request failed"));
    }
    return pass;
}

namespace {

// When the file at `path` was last written; none when it is not a regular file or cannot tell.
std::optional<std::filesystem::file_time_type> written_at(const std::filesystem::path& path) {
    // The error_code overloads turn file system errors into "none" instead of exceptions. A
    // directory has a write time too, but counts as no file here.
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) return std::nullopt;
    const auto time = std::filesystem::last_write_time(path, error);
    if (error) return std::nullopt;
    return time;
}

}  // namespace

UploadCopy upload_copy(const std::filesystem::path& audio) {
    namespace exports = vantorell_library::exports;
    using vantorell_audio::AudioFormat;
    // auto makes a string of its own; a reference would dangle, since extension() returns a
    // temporary path.
    const auto extension = audio.extension().native();
    if (vantorell_base::ascii_iequal(extension, ".mp3")) return {audio, std::nullopt};
    // stem() drops just the last extension: "x.leveled.wav" leaves "x.leveled", and the copy
    // becomes "x.leveled.mp3".
    if (audio.stem().native().ends_with(".leveled")) return {exports::with_ext(audio, "mp3"), audio};
    // A raw take: its levelled copy when the process job made one after the take was last
    // written (one made before holds only what the take held then). Otherwise a copy under the
    // take's own name, so that nothing unlevelled is ever named ".leveled".
    const auto take_time = written_at(audio);
    const auto holds_the_take = [&](const std::optional<std::filesystem::file_time_type>& time) {
        // Equal times count as made after the take. When the take's own time cannot be read, an
        // existing levelled file is accepted.
        return time && (!take_time || *time >= *take_time);
    };
    const auto leveled_mp3 = AudioFormat::leveled_sibling(audio, AudioFormat::Mp3);
    std::optional<std::filesystem::path> newest;
    std::optional<std::filesystem::file_time_type> newest_time;
    for (const AudioFormat format : {AudioFormat::Wav, AudioFormat::Aiff, AudioFormat::Flac}) {
        const auto leveled = AudioFormat::leveled_sibling(audio, format);
        const auto time = written_at(leveled);
        // With a take from 10:00, a WAV from 09:00 is passed over and a FLAC from 11:00 chosen. On
        // equal times the earlier format in the list stays, as the comparison is strict.
        if (holds_the_take(time) && (!newest_time || *time > *newest_time)) newest = leveled, newest_time = time;
    }
    // Asked before the MP3 alone is considered, so that an MP3 older than its levelled source is
    // written again, not sent as it is.
    if (newest) return {leveled_mp3, *newest};
    // Levelled straight to MP3: the copy is the levelled file itself.
    if (holds_the_take(written_at(leveled_mp3))) return {leveled_mp3, std::nullopt};
    return {exports::with_ext(audio, "mp3"), audio};
}

bool needs_writing(const UploadCopy& copy) {
    if (!copy.source) return false;
    const auto made = written_at(copy.mp3);
    const auto source = written_at(*copy.source);
    // A copy from 10:00 with a source from 10:05 is written again; equal times leave it. If the
    // source's time cannot be read, an existing copy is kept.
    return !made || (source && *made < *source);
}

std::string upload_error_text(const vantorell_online::OnlineError& error) {
    // Taken directly, because online_error_text would put the recognition service's name in front
    // of an upload error.
    if (const auto* service = error.get<vantorell_online::OnlineError::Service>()) return service->sentence;
    return online_error_text(error);
}

std::optional<std::string> join_note(std::optional<std::string> first, std::optional<std::string> second) {
    if (first && second) return fmt::format("{} {}", *first, *second);
    return first ? std::move(first) : std::move(second);
}

JobUpdate run_index(const std::filesystem::path& folder, const Sender& sender) {
    const std::filesystem::path library = vantorell_library::default_library_path();
    auto report = vantorell_library::index_library(
        folder, library, index_max_seconds, [&](std::uint64_t done, std::uint64_t total, std::string key) {
            // Without the test for zero, 0 / 0 would give NaN as the bar's position.
            const float fraction = total == 0 ? 0.0f : static_cast<float>(static_cast<double>(done) / total);
            sender.send(Progress{fmt::format("indexing {}/{}  {}", done, total, key), fraction});
        });
    if (!report) return Failed{report.error().text()};
    return Indexed{std::move(*report)};
}

JobUpdate run_identify(const std::filesystem::path& recording, const std::string& token, const Sender& sender) {
    auto pass = vantorell_online::identify_recording(recording, token, progress_to(sender));
    if (!pass) return Failed{online_error_text(pass.error())};
    // The recording stands for both `path` and `take`, since this job makes no new file.
    return Processed{recording, std::move(pass->tracklist), std::move(pass->note), std::nullopt, recording,
                     pass->request_failed};
}

JobUpdate run_upload(const std::filesystem::path& audio, const std::string& token, const std::string& name,
                     const std::string& description, const std::vector<Section>& sections, const Sender& sender,
                     const vantorell_online::mixcloud::UploadLimits& limits) {
    const UploadCopy copy = upload_copy(audio);
    if (needs_writing(copy)) {
        // Written beside the copy and moved into place once whole; the bar moves with it.
        const auto copied = [&](float fraction) { sender.send(Progress{"Writing the 320 kbps copy", fraction}); };
        // Reading the source is valid here: needs_writing returns true only for a copy that has
        // one. A failed encoding ends the job before anything is uploaded.
        if (auto written = vantorell_audio::mp3_out::encode_mp3(*copy.source, copy.mp3, copied); !written) {
            return Failed{written.error().text()};
        }
    }
    constexpr const char* uploading = "Uploading to Mixcloud";
    sender.send(Progress{uploading, 0.0f});
    // Starts at 0 because the message above has already shown 0 percent.
    int percent = 0;
    const auto progress = [&](std::uint64_t sent, std::uint64_t total) {
        if (total == 0) return;
        // Capping `sent` keeps the fraction at 1 or below, even if more bytes are counted than
        // `total`.
        const double fraction = static_cast<double>(std::min(sent, total)) / static_cast<double>(total);
        const int now = static_cast<int>(fraction * 100.0);
        // 125 of 1000 bytes gives 12 and is sent, 129 gives 12 again and is dropped, 135 gives 13.
        // A count that falls back is dropped too.
        if (now <= percent) return;
        percent = now;
        sender.send(Progress{uploading, static_cast<float>(fraction)});
    };
    auto address = vantorell_online::mixcloud::upload(token, copy.mp3, name, description, sections, progress, limits);
    if (!address) return Failed{upload_error_text(address.error())};
    return Uploaded{std::move(*address)};
}

}  // namespace vantorell_ui::jobs
