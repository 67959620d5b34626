#include "audio/analysis.h"

#include <algorithm>
#include <vector>

#include "audio/decode.h"
#include "audio/resample.h"
#include "base/numeric.h"

namespace vantorell_audio::analysis {
namespace {

using vantorell_base::saturating_add;
using vantorell_base::saturating_mul;

constexpr std::size_t chunk_frames = 16384;

// Reports the fraction read once per whole percent of the frames the file states.
class Percent {
public:
    Percent(const std::function<void(float)>& progress, std::optional<std::uint64_t> frames)
        : progress_(progress), frames_(frames.value_or(0)) {}

    void after(std::uint64_t frames_read) {
        if (!progress_ || frames_ == 0) return;
        const double share = static_cast<double>(frames_read) / static_cast<double>(frames_) * 100.0;
        const int percent = static_cast<int>(std::min(100.0, share));
        if (percent == last_) return;
        last_ = percent;
        progress_(static_cast<float>(percent) / 100.0f);
    }

    void at_end() {
        if (progress_) progress_(1.0f);
    }

private:
    const std::function<void(float)>& progress_;
    std::uint64_t frames_;
    int last_ = -1;
};

} // namespace

std::uint64_t Read::duration_ms() const {
    return saturating_mul(frames, std::uint64_t{1000}) / std::max<std::uint32_t>(sample_rate, 1);
}

std::expected<Read, AudioError> read_mono(const std::filesystem::path& path, std::uint32_t rate,
                                          const std::function<void(std::span<const float>)>& consume,
                                          const Options& options) {
    auto reader = decode::Reader::open(path);
    if (!reader) return std::unexpected(std::move(reader).error());
    if (auto slow = decode::refuse_slow_rate(path, reader->sample_rate)) return std::unexpected(std::move(*slow));

    Read read;
    read.sample_rate = std::max<std::uint32_t>(reader->sample_rate, 1);
    if (reader->frames && *reader->frames / read.sample_rate > options.max_seconds) {
        read.too_long = true;
        return read;
    }
    const std::uint64_t limit = saturating_mul(options.max_seconds, std::uint64_t{read.sample_rate});

    auto resampler = resample::Resampler::create(read.sample_rate, rate);
    if (!resampler) return std::unexpected(std::move(resampler).error());
    Percent percent(options.progress, reader->frames);
    for (;;) {
        auto chunk = reader->read_chunk(chunk_frames);
        if (!chunk) return std::unexpected(std::move(chunk).error());
        if (!*chunk) break;
        // The reader frames each chunk by the channel count it has now.
        const std::size_t channels = std::max<std::size_t>(reader->channels, 1);
        read.frames = saturating_add<std::uint64_t>(read.frames, (*chunk)->size() / channels);
        if (read.frames > limit) {
            read.too_long = true;
            return read;
        }
        auto resampled = resampler->process(downmix_mono(**chunk, channels));
        if (!resampled) return std::unexpected(std::move(resampled).error());
        consume(*resampled);
        percent.after(read.frames);
    }
    auto tail = resampler->finish();
    if (!tail) return std::unexpected(std::move(tail).error());
    consume(*tail);
    percent.at_end();
    return read;
}

} // namespace vantorell_audio::analysis
