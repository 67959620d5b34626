/*
 * Opens an input purely for metering and reduces every incoming block to channel peaks in a shared
 * table. The same callback passes the cued pair to the headphone cue and the watched pair to the
 * tempo estimate. Opening runs from device selection through configuration and callback choice to
 * starting playback, and all buffers the callback needs are prepared before that last step. The
 * handle and the callback share the table by reference count, and readers poll its atomics without
 * locks.
 */
#include "capture/levels.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "capture/bpm.h"
#include "capture/cue.h"
#include "capture/input.h"
#include "capture/sample.h"

namespace vantorell_capture::live {

using device::SampleFormat;

namespace {

// The callback stores into the table by index up to this constant without a bounds check, so both
// sizes must agree.
static_assert(std::tuple_size_v<LevelTable> == cue::METERED_CHANNELS);

// What one metering callback holds: fixed for the stream's life.
struct Meter {
    // Shared with the handle, so the table outlives whichever of the two ends first.
    std::shared_ptr<LevelTable> levels;
    std::size_t channels; // M
    std::uint32_t rate;
};

// The metering callback body. Real-time: the peaks and the conversion block live on the stack,
// the table takes plain atomic stores, and the rings it feeds exist before the stream starts.
template <SampleFormat F>
void meter_block(const void* raw, std::size_t length, const Meter& meter) {
    // The samples are interleaved and must have the type belonging to F; callback_for ensures this
    // by choosing F from the configuration the stream is opened with.
    const auto* data = static_cast<const typename Sample<F>::type*>(raw);
    const std::size_t m = meter.channels;
    // The length counts single samples over all channels, so 1024 samples of a stereo stream are
    // 512 frames. The lower bound of 1 avoids dividing by zero when there are no channels.
    const std::size_t frames = length / std::max<std::size_t>(m, 1);
    const std::size_t metered = std::min<std::size_t>(m, cue::METERED_CHANNELS);

    float peaks[cue::METERED_CHANNELS] = {};
    for (std::size_t i = 0; i < frames; ++i) {
        const auto* frame = data + i * m;
        for (std::size_t c = 0; c < metered; ++c) {
            // A NaN compares false and leaves the peak as it was.
            const float a = std::fabs(Sample<F>::convert(frame[c]));
            if (a > peaks[c]) peaks[c] = a;
        }
    }
    LevelTable& table = *meter.levels;
    // Every entry is written, so those past the device's channels, and all of them after an empty
    // block, read 0.0. Relaxed order suffices for independent values, but a reader may see peaks
    // of two neighbouring blocks side by side.
    for (std::size_t c = 0; c < cue::METERED_CHANNELS; ++c) table[c].store(peaks[c], std::memory_order_relaxed);

    if (m == 0 || frames == 0) return;
    const std::size_t count = m == 1 ? 1 : 2;
    // The pair's first channel when the device has the pair, else nothing for this block.
    auto first_of = [&](std::size_t pair) -> std::optional<std::size_t> {
        if (pair == 0) return std::nullopt;
        // Pairs count from 1. With 6 channels pair 3 starts at index 4 and pair 4 does not exist;
        // with 5 channels the last one belongs to no pair. A mono device serves pair 1 only.
        if (m == 1 ? pair != 1 : 2 * pair > m) return std::nullopt;
        return 2 * pair - 2;
    };

    if (cue::ARMED.load(std::memory_order_relaxed)) {
        if (auto first = first_of(cue::PAIR.load(std::memory_order_relaxed))) {
            copy_span<F>(data, m, frames, *first, count,
                         [](std::span<const float> block, std::size_t n) { cue::push_recorded(block, n); });
        }
    }
    // An unset watch of 0 means pair 1 here, whereas a cue pair of 0 feeds nothing.
    const std::size_t watched = std::max<std::uint16_t>(bpm::WATCH.load(std::memory_order_relaxed), 1);
    if (auto first = first_of(watched)) {
        copy_span<F>(data, m, frames, *first, count, [rate = meter.rate](std::span<const float> block, std::size_t n) {
            bpm::push_interleaved(block, n, rate);
        });
    }
}

// The lambda holds its own share of the meter, keeping it alive as long as the callback exists.
// Fixing the format as a template argument spares the sample loop a switch.
template <SampleFormat F>
device::InputCallback meter_callback(std::shared_ptr<const Meter> meter) {
    return [meter](const void* data, std::size_t length) { meter_block<F>(data, length, *meter); };
}

std::optional<device::InputCallback> callback_for(SampleFormat format, std::shared_ptr<const Meter> meter) {
    switch (format) {
    case SampleFormat::I16: return meter_callback<SampleFormat::I16>(std::move(meter));
    case SampleFormat::I24: return meter_callback<SampleFormat::I24>(std::move(meter));
    case SampleFormat::I32: return meter_callback<SampleFormat::I32>(std::move(meter));
    case SampleFormat::F32: return meter_callback<SampleFormat::F32>(std::move(meter));
    case SampleFormat::F64: return meter_callback<SampleFormat::F64>(std::move(meter));
    // Formats without a case, such as U8, can still be chosen by choose_config; the caller turns
    // the empty result into a message.
    default: return std::nullopt;
    }
}

// Mono counts as one pair, 5 channels give 2, and 64 are capped at 16, the number of pairs the 32
// table entries can hold.
std::uint16_t pairs_of(std::uint16_t channels) {
    if (channels == 0) return 0;
    return static_cast<std::uint16_t>(std::min(std::max(channels / 2, 1), 16));
}

} // namespace

std::expected<LevelStream, CaptureError> open_level_stream(device::Host& host, std::string_view query, std::uint32_t rate,
                                                           std::shared_ptr<LevelTable> levels) {
    auto dev = select_device(host, query);
    if (!dev) return std::unexpected(dev.error());
    auto config = choose_config(host, *dev, rate, 1);
    if (!config) return std::unexpected(config.error());

    // Takes the rate actually chosen, which may differ from the requested one; the tempo estimate
    // is given this value with every block.
    auto meter = std::make_shared<const Meter>(Meter{std::move(levels), config->channels, config->rate});
    auto callback = callback_for(config->format, meter);
    if (!callback) {
        return std::unexpected(CaptureError::message(fmt::format("this input uses sample format {}, which Vantorell cannot meter",
                                                                 device::format_name(config->format))));
    }
    // Everything the callback reaches exists before the stream starts: the callback itself must
    // never allocate, nor start a thread.
    cue::feed();
    cue::channel_peaks();
    bpm::ring();
    bpm::ensure_started();

    auto warnings = std::make_shared<DeviceWarnings>();
    auto stream = host.build_input_stream(*dev, *config, std::move(*callback), DeviceWarnings::collector(warnings));
    if (!stream) return std::unexpected(CaptureError(stream.error()));
    // If playback fails, the stream built above is destroyed on return.
    if (auto played = (*stream)->play(); !played) return std::unexpected(CaptureError(played.error()));
    return LevelStream{std::move(*stream), pairs_of(config->channels), config->rate, std::move(warnings)};
}

InputLevels::InputLevels(std::shared_ptr<LevelTable> levels, LevelStream stream)
    : levels_(std::move(levels)), stream_(std::move(stream.stream)), warnings_(std::move(stream.warnings)),
      pairs_(stream.pairs) {}

std::expected<InputLevels, CaptureError> InputLevels::start(device::Host& host, std::string_view query, std::uint32_t rate) {
    auto levels = std::make_shared<LevelTable>();
    // Done before the stream opens, so a reader sees silence until the first block arrives and no
    // peak is overwritten.
    for (auto& entry : *levels) entry.store(0.0f, std::memory_order_relaxed);
    auto stream = open_level_stream(host, query, rate, levels);
    if (!stream) return std::unexpected(stream.error());
    return InputLevels(std::move(levels), std::move(*stream));
}

std::expected<InputLevels, CaptureError> InputLevels::start(std::string_view query, std::uint32_t rate) {
    return start(device::system_host(), query, rate);
}

std::vector<device::DeviceError> InputLevels::warnings() {
    // A moved-from handle has no collector and reports nothing.
    if (!warnings_) return {};
    return warnings_->take();
}

float InputLevels::level(std::size_t channel) const {
    // Covers a moved-from handle as well as a channel past the table.
    if (!levels_ || channel >= levels_->size()) return 0.0f;
    return (*levels_)[channel].load(std::memory_order_relaxed);
}

} // namespace vantorell_capture::live
