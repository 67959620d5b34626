/*
 * Turns one finished take into levelled audio, an MP3 copy and a list of its records, reporting
 * progress along the way. The order of steps matters: encoding reads what levelling wrote, and
 * naming comes last because the sidecars are named after whichever file ended up holding the
 * levelled audio. Only a levelling failure ends the work early; trouble with the copy or the
 * naming becomes text in the note. The path rules sit in one function, so writing files and
 * recognising them later agree.
 */
#include "ui/jobs/process.h"

#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "audio/mp3_out.h"
#include "base/error.h"
#include "library/location.h"
#include "pipeline/process.h"

namespace vantorell_ui::jobs {

using vantorell_audio::AudioFormat;

ProcessPaths process_paths(const std::filesystem::path& take, AudioFormat leveled_format) {
    ProcessPaths paths;
    paths.leveled = AudioFormat::leveled_sibling(take, leveled_format);
    paths.mp3 = AudioFormat::leveled_sibling(take, AudioFormat::Mp3);
    paths.leveling = paths.leveled;
    if (leveled_format == AudioFormat::Mp3) {
        // The leveller writes WAV, AIFF and FLAC only: level into a WAV file named after the same
        // stem, then encode that.
        std::string name = paths.leveled.filename().native();
        // The stem is cut from the levelled name, not from the take's, so it keeps whatever stem
        // leveled_sibling chose. "set.leveled.mp3" has 15 characters; dropping the 12 of
        // ".leveled.mp3" leaves "set", giving "set.leveling.wav". The name must end in that suffix
        // for the subtraction to hold.
        name.resize(name.size() - std::string_view(".leveled.mp3").size());
        paths.leveling.replace_filename(name + ".leveling.wav");
    }
    return paths;
}

// The caller does not say which format the take was levelled to, so each one is tried. `paths.mp3`
// needs no test of its own: the Mp3 round has the same path as its `leveled`.
bool is_result_of(const std::filesystem::path& result, const std::filesystem::path& take) {
    if (result == take) return true;
    for (const AudioFormat format : {AudioFormat::Wav, AudioFormat::Aiff, AudioFormat::Flac, AudioFormat::Mp3}) {
        const ProcessPaths paths = process_paths(take, format);
        if (result == paths.leveled || result == paths.leveling) return true;
    }
    return false;
}

namespace {

struct Naming {
    std::optional<vantorell_fingerprint::Tracklist> tracklist;
    // Tells why there is no tracklist, or what went wrong beside one.
    std::optional<std::string> note;
    bool cut_short = false;
};

// Matches the raw take against the library and writes the sidecar files next to `result`.
Naming match_library(const std::filesystem::path& take, const std::filesystem::path& result, const Sender& sender) {
    constexpr const char* label = "Matching the recording against the library";
    sender.send(Progress{label, 0.0f});
    vantorell_pipeline::MatchEvents events;
    events.reading = [&](float fraction) { sender.send(Progress{label, fraction}); };
    auto named = vantorell_pipeline::name_from_library(take, vantorell_library::default_library_path(),
                                                       vantorell_fingerprint::IdentifyParams{}, result, events);
    if (!named.tracklist) {
        if (named.tracklist.error().get<vantorell_pipeline::MatchError::EmptyLibrary>()) {
            return {std::nullopt, "the library is empty \u2014 index the folder you play from"};
        }
        return {std::nullopt, named.tracklist.error().text()};
    }
    Naming naming;
    // A sidecar failure costs only the files: the tracklist is still returned, with the note
    // beside it.
    if (!named.sidecars) {
        naming.note = fmt::format("leveled the audio, sidecars were not written: {}", named.sidecars.error().text());
    }
    naming.tracklist = std::move(*named.tracklist);
    return naming;
}

// An error of the whole pass leaves only a note. A pass in which a request failed keeps its
// tracklist and is marked as cut short.
Naming name_online(const std::filesystem::path& take, const std::string& token, const std::filesystem::path& result,
                   const Sender& sender) {
    auto pass = run_online(take, token, result, sender);
    if (!pass) return {std::nullopt, online_error_text(pass.error())};
    return {std::move(pass->tracklist), std::move(pass->note), pass->request_failed};
}

}  // namespace

JobUpdate run_process(const std::filesystem::path& take, const std::optional<std::string>& token,
                      AudioFormat leveled_format, const Sender& sender) {
    const ProcessPaths paths = process_paths(take, leveled_format);
    sender.send(Progress{fmt::format("leveling {}", vantorell_base::path_text(take)), 0.0f});

    auto report = vantorell_loudness::level::level_file_with(take, paths.leveling, vantorell_loudness::LevelParams{},
                                                             [&](float fraction) {
                                                                 sender.send(Progress{"Leveling the take", fraction});
                                                             });
    if (!report) return Failed{report.error().text()};

    // Each step's bar moves by its own progress: the copy of a two-hour take takes minutes.
    constexpr const char* copying = "Writing the 320 kbps copy";
    const auto copied = [&](float fraction) { sender.send(Progress{copying, fraction}); };
    std::filesystem::path result = paths.leveled;
    std::optional<std::string> copy_note;
    if (leveled_format == AudioFormat::Mp3) {
        auto encoded = vantorell_audio::mp3_out::encode_mp3(paths.leveling, paths.leveled, copied);
        if (encoded) {
            // Failing to remove the intermediate WAV does not spoil the job, since the MP3 is
            // already written.
            std::error_code ignored;
            std::filesystem::remove(paths.leveling, ignored);
        } else {
            // The WAV is now the only levelled audio, so it is kept and becomes the result, and
            // the sidecars take its name.
            result = paths.leveling;
            copy_note = encoded.error().text();
        }
    } else if (auto encoded = vantorell_audio::mp3_out::encode_mp3(paths.leveled, paths.mp3, copied); !encoded) {
        copy_note = encoded.error().text();
    }
    if (copy_note) {
        copy_note = fmt::format("The leveled audio is ready. The 320 kbps copy was not written: {}", *copy_note);
    }

    // Having a token is what selects the online way. Both ways listen to the raw take and use
    // `result` only to place the sidecars.
    Naming naming = token ? name_online(take, *token, result, sender) : match_library(take, result, sender);
    return Processed{std::move(result), std::move(naming.tracklist), join_note(std::move(naming.note), std::move(copy_note)),
                     *report, take, naming.cut_short};
}

}  // namespace vantorell_ui::jobs
