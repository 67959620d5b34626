// Recording a take and then, when asked, levelling it into its levelled sibling and naming its
// records: the console's `record` with --process. (The desktop records through a LiveTake and
// runs its process job on the finished take.)
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>

#include "audio/format.h"
#include "capture/error.h"
#include "capture/record.h"
#include "fingerprint/identify.h"
#include "loudness/error.h"
#include "loudness/level.h"
#include "pipeline/process.h"

namespace vantorell_pipeline {

// What processing a finished take needs.
struct TakeProcessing {
    vantorell_audio::AudioFormat leveled_format = vantorell_audio::AudioFormat::Wav;
    std::filesystem::path library;
    vantorell_loudness::LevelParams level;
    vantorell_fingerprint::IdentifyParams matching;
};

struct TakeEvents {
    vantorell_capture::StatusCallback status;
    vantorell_capture::WarningCallback warning;
    // A WAV or AIFF file of the take reached 4 GB and the take went on in the next one.
    vantorell_capture::NextFileCallback next_file;
    // The take's file is complete; processing, if asked for, comes next. May be empty.
    std::function<void(const vantorell_capture::RecordStats&)> recorded;
    ProcessEvents processing;
};

struct Take {
    vantorell_capture::RecordStats stats;
    // With processing: the levelled sibling and what processing gave.
    std::filesystem::path leveled;
    std::optional<std::expected<Processed, vantorell_loudness::LoudnessError>> processed;
};

// Records until `stop` is set or the time limit is reached, then, with `processing`, levels the
// take into its levelled sibling and names it from the library (see process_file); a take that
// lost its device (stats.lost) is not processed. Fails only
// when the recording fails; a failed processing is a value beside the finished take.
std::expected<Take, vantorell_capture::CaptureError> record_then_process(
    const vantorell_capture::RecordOptions& options, const vantorell_capture::StopFlag& stop,
    const std::optional<TakeProcessing>& processing, const TakeEvents& events = {});

} // namespace vantorell_pipeline
