#include "audio/analysis.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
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

// One decoded chunk mixed down, with the frames of the source it holds; absent at the end.
struct Mono {
    std::vector<float> samples;
    std::uint64_t frames = 0;
};
using Next = std::expected<std::optional<Mono>, AudioError>;

Next next_mono(decode::Reader& reader) {
    auto chunk = reader.read_chunk(chunk_frames);
    if (!chunk) return std::unexpected(std::move(chunk).error());
    if (!*chunk) return std::optional<Mono>();
    // The reader frames each chunk by the channel count it has now.
    const std::size_t channels = std::max<std::size_t>(reader.channels, 1);
    return std::optional<Mono>(Mono{downmix_mono(**chunk, channels), (*chunk)->size() / channels});
}

// Decodes on a thread of its own, at most `ahead` chunks before the reader of the chunks. The
// thread stops after the end or a failure, or when this is dropped; what it raised is raised
// again here, on the caller's thread, in its place in the stream.
class ReadAhead {
public:
    explicit ReadAhead(decode::Reader& reader) : thread_([this, &reader] { run(reader); }) {}

    ~ReadAhead() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    Next next() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !queue_.empty() || raised_; });
        if (queue_.empty()) std::rethrow_exception(raised_);
        Next next = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        changed_.notify_all();
        return next;
    }

private:
    static constexpr std::size_t ahead = 8;

    void run(decode::Reader& reader) {
        try {
            for (;;) {
                Next next = next_mono(reader);
                const bool last = !next || !*next;
                {
                    std::unique_lock lock(mutex_);
                    changed_.wait(lock, [&] { return stopping_ || queue_.size() < ahead; });
                    if (stopping_) return;
                    queue_.push_back(std::move(next));
                }
                changed_.notify_all();
                if (last) return;
            }
        } catch (...) {
            {
                std::lock_guard lock(mutex_);
                raised_ = std::current_exception();
            }
            changed_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Next> queue_;
    std::exception_ptr raised_;  // after the chunks in the queue
    bool stopping_ = false;
    std::thread thread_;  // last: started once the rest is in place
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
    std::optional<ReadAhead> ahead;
    if (options.read_ahead) {
        try {
            ahead.emplace(*reader);
        } catch (const std::system_error&) {
            // No thread to be had: read here.
        }
    }
    for (;;) {
        auto chunk = ahead ? ahead->next() : next_mono(*reader);
        if (!chunk) return std::unexpected(std::move(chunk).error());
        if (!*chunk) break;
        read.frames = saturating_add<std::uint64_t>(read.frames, (*chunk)->frames);
        if (read.frames > limit) {
            read.too_long = true;
            return read;
        }
        auto resampled = resampler->process((*chunk)->samples);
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
