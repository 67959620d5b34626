#include "pipeline/take.h"

namespace vantorell_pipeline {

std::expected<Take, vantorell_capture::CaptureError> record_then_process(
    const vantorell_capture::RecordOptions& options, const vantorell_capture::StopFlag& stop,
    const std::optional<TakeProcessing>& processing, const TakeEvents& events) {
    auto stats = vantorell_capture::record_until(options, stop, events.status, events.warning, events.next_file);
    if (!stats) return std::unexpected(std::move(stats.error()));
    if (events.recorded) events.recorded(*stats);
    Take take{std::move(*stats), {}, std::nullopt};
    if (!processing) return take;
    take.leveled = vantorell_audio::AudioFormat::leveled_sibling(options.path, processing->leveled_format);
    take.processed = process_file(options.path, take.leveled, processing->library, processing->level,
                                  processing->matching, events.processing);
    return take;
}

} // namespace vantorell_pipeline
