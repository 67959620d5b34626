// The process job's thread: level a finished take to -14 LUFS, write its 320 kbit/s MP3 copy,
// name its records (against the library, or online with a token) and write the sidecar files next
// to the levelled file. It levels and matches with the leveller's and the matcher's own defaults
// (LevelParams, IdentifyParams). Once levelling has succeeded the job always ends in Processed; every later
// failure arrives as a note beside the levelling report.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "audio/format.h"
#include "fingerprint/identify.h"
#include "loudness/level.h"
#include "ui/jobs/jobs.h"

namespace vantorell_ui::jobs {

// The files a take's processing writes, all in the take's folder.
struct ProcessPaths {
    std::filesystem::path leveled;   // "{stem}.leveled.{ext}"
    std::filesystem::path leveling;  // what the leveller writes: `leveled`, or "{stem}.leveling.wav" for MP3
    std::filesystem::path mp3;       // the MP3 copy: `leveled` itself for MP3, else its ".mp3" sibling
};
ProcessPaths process_paths(const std::filesystem::path& take, vantorell_audio::AudioFormat leveled_format);
// Whether a job's result file is `take` itself (naming only) or a file its processing writes.
bool is_result_of(const std::filesystem::path& result, const std::filesystem::path& take);

// The body of the process job, run on the calling thread: sends its progress on `sender` and
// returns Processed, or Failed when levelling failed.
JobUpdate run_process(const std::filesystem::path& take, const std::optional<std::string>& token,
                      vantorell_audio::AudioFormat leveled_format, const Sender& sender);

}  // namespace vantorell_ui::jobs
