#include "pipeline/take.h"

namespace vantorell_pipeline {

std::expected<Take, vantorell_capture::CaptureError> record_then_process(
    const vantorell_capture::RecordOptions& options, const vantorell_capture::StopFlag& stop,
    const std::optional<TakeProcessing>& processing, const TakeEvents& events) {
    auto stats = vantorell_capture::record_until(options, stop, events.status, events.warning, events.next_file);
    if (!stats) return std::unexpected(std::move(stats.error()));
    if (events.recorded) events.recorded(*stats);
    Take take{std::move(*stats), {}, std::nullopt};
    // A take that lost its device is cut short: it stays as it is, for the caller to tell.
    if (!processing || take.stats.lost) return take;
    take.leveled = vantorell_audio::AudioFormat::leveled_sibling(options.path, processing->leveled_format);
    take.processed = process_file(options.path, take.leveled, processing->library, processing->level,
                                  processing->matching, events.processing);
    return take;
}

} // namespace vantorell_pipeline
