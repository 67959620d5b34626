#include "capture/record.h"

#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "audio/format.h"
#include "audio/write.h"
#include "base/file.h"
#include "base/error.h"
#include "base/numeric.h"
#include "base/text.h"
#include "capture/bpm.h"
#include "capture/cue.h"
#include "capture/input.h"
#include "capture/ring.h"
#include "capture/record_testing.h"
#include "capture/sample.h"
#include "capture/warnings.h"

namespace vantorell_capture {

using device::SampleFormat;

namespace {

// What one take's threads share: the callback writes, the recording loop and the writer read.
struct TakeState {
    TakeState(std::size_t ring_samples, std::uint16_t m, std::uint16_t first, std::uint16_t c, std::uint32_t r)
        : ring(ring_samples), channels(m), first(first), written(c), rate(r) {}

    ring::Ring ring;
    std::atomic<std::uint64_t> dropped{0};
    // Highest pair peak since the recording loop last took it, so a short clip between two status
    // calls is still seen.
    std::atomic<float> status_peak{0.0f};
    std::atomic<float> rms{0.0f};
    std::atomic<float> take_peak{0.0f};
    // Samples the ring took: what the take's files will hold, and so the take's clock.
    std::atomic<std::uint64_t> kept{0};
    const std::uint16_t channels; // M, the stream's channel count
    const std::uint16_t first;    // f, the pair's first channel, 0-based
    const std::uint16_t written;  // c, 1 or 2
    const std::uint32_t rate;

    // What the device reported, waiting for the recording loop to hand it on.
    const std::shared_ptr<DeviceWarnings> warnings = std::make_shared<DeviceWarnings>();

    void hand_on_warnings(const WarningCallback& warning) {
        for (const auto& error : warnings->take()) {
            if (warning) warning(error);
        }
    }
};

void raise(std::atomic<float>& target, float value) {
    float current = target.load(std::memory_order_relaxed);
    while (value > current && !target.compare_exchange_weak(current, value, std::memory_order_relaxed)) {
    }
}

// The recording callback body. Real-time: stack blocks and atomics only; the rings it reaches
// were created before the stream started.
template <SampleFormat F>
void push_input(const void* raw, std::size_t length, TakeState& s) {
    using S = Sample<F>;
    const auto* data = static_cast<const typename S::type*>(raw);
    const std::size_t m = s.channels;
    const std::size_t c = s.written;
    const std::size_t frames = length / std::max<std::size_t>(m, 1);

    float pair_peak = 0.0f, left_peak = 0.0f, right_peak = 0.0f;
    double squares = 0.0;
    std::size_t taken = 0;
    float block[1024];
    const std::size_t run = 1024 / c;
    for (std::size_t start = 0; start < frames; start += run) {
        const std::size_t n = std::min(run, frames - start);
        std::size_t k = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const auto* frame = data + (start + i) * m;
            const float l = S::convert(frame[s.first]);
            block[k++] = l;
            const float al = std::fabs(l);
            if (al > left_peak) left_peak = al;
            if (al > pair_peak) pair_peak = al;
            squares += double(l) * double(l);
            if (c == 2) {
                const float r = S::convert(frame[s.first + 1]);
                block[k++] = r;
                const float ar = std::fabs(r);
                if (ar > right_peak) right_peak = ar;
                if (ar > pair_peak) pair_peak = ar;
                squares += double(r) * double(r);
            }
        }
        taken += k;
        const std::size_t pushed = s.ring.push(std::span<const float>(block, k));
        s.kept.fetch_add(pushed, std::memory_order_relaxed);
        if (pushed < k) s.dropped.fetch_add(k - pushed, std::memory_order_relaxed);
        bpm::push_interleaved(std::span<const float>(block, k), c, s.rate);
    }

    cue::LEFT.store(left_peak, std::memory_order_relaxed);
    cue::RIGHT.store(c == 2 ? right_peak : left_peak, std::memory_order_relaxed);
    raise(s.status_peak, pair_peak);
    s.rms.store(taken > 0 ? static_cast<float>(std::sqrt(squares / static_cast<double>(taken))) : 0.0f,
                std::memory_order_relaxed);
    raise(s.take_peak, pair_peak);

    // Every input channel's meter; entries past the device's channels read silence.
    float peaks[cue::METERED_CHANNELS] = {};
    const std::size_t metered = std::min<std::size_t>(m, cue::METERED_CHANNELS);
    for (std::size_t i = 0; i < frames; ++i) {
        const auto* frame = data + i * m;
        for (std::size_t ch = 0; ch < metered; ++ch) {
            const float a = std::fabs(S::convert(frame[ch]));
            if (a > peaks[ch]) peaks[ch] = a;
        }
    }
    auto& table = cue::channel_peaks();
    for (std::size_t ch = 0; ch < cue::METERED_CHANNELS; ++ch) table[ch].store(peaks[ch], std::memory_order_relaxed);

    // The headphone cue listens to its own pair, independent of the recorded one.
    if (!cue::ARMED.load(std::memory_order_relaxed)) return;
    const std::size_t g = cue::PAIR.load(std::memory_order_relaxed);
    if (m == 0 || g == 0) return;
    const std::size_t n = m == 1 ? 1 : 2;
    if (m == 1 ? g != 1 : 2 * g > m) return;
    copy_span<F>(data, m, frames, 2 * g - 2, n, [](std::span<const float> block, std::size_t count) {
        cue::push_recorded(block, count);
    });
}

bool recordable(SampleFormat format) {
    switch (format) {
    case SampleFormat::I16:
    case SampleFormat::I24:
    case SampleFormat::I32:
    case SampleFormat::F32:
    case SampleFormat::F64: return true;
    default: return false;
    }
}

device::InputCallback callback_for(SampleFormat format, std::shared_ptr<TakeState> state) {
    switch (format) {
    case SampleFormat::I16: return [state](const void* d, std::size_t n) { push_input<SampleFormat::I16>(d, n, *state); };
    case SampleFormat::I24: return [state](const void* d, std::size_t n) { push_input<SampleFormat::I24>(d, n, *state); };
    case SampleFormat::I32: return [state](const void* d, std::size_t n) { push_input<SampleFormat::I32>(d, n, *state); };
    case SampleFormat::F64: return [state](const void* d, std::size_t n) { push_input<SampleFormat::F64>(d, n, *state); };
    default: return [state](const void* d, std::size_t n) { push_input<SampleFormat::F32>(d, n, *state); };
    }
}

// The disk writer's outcome; empty when its thread ended by an unexpected failure.
struct WriterOutcome {
    std::optional<std::expected<std::uint64_t, CaptureError>> result;
    // Set as the writer thread ends: before the take is stopped, only by a failure.
    std::atomic<bool> ended{false};
};

// Where the take's file is full: the header's limit, or the one a test lowered it to.
std::atomic<std::uint64_t> lowered_file_limit{0};

std::optional<std::uint64_t> frames_per_file(const vantorell_audio::write::PcmFile& file) {
    auto limit = file.largest_frames();
    const std::uint64_t lowered = lowered_file_limit.load();
    if (limit && lowered > 0) limit = std::min(*limit, lowered);
    return limit;
}

// The take's files after the first, handed from the writer to the recording loop.
struct NextFiles {
    std::mutex mutex;
    std::vector<std::filesystem::path> files; // every file of the take, the first included
    std::size_t announced = 1;

    void add(std::filesystem::path path) {
        std::lock_guard lock(mutex);
        files.push_back(std::move(path));
    }
    void hand_on(const NextFileCallback& next_file) {
        std::vector<std::pair<std::filesystem::path, std::filesystem::path>> taken;
        {
            std::lock_guard lock(mutex);
            for (; announced < files.size(); ++announced) taken.emplace_back(files[announced - 1], files[announced]);
        }
        if (next_file) {
            for (const auto& [full, next] : taken) next_file(full, next);
        }
    }
    std::vector<std::filesystem::path> all() {
        std::lock_guard lock(mutex);
        return files;
    }
};

// Finishes the full `file` and creates the next free name beside `current`, never one that is
// there already (a name taken between the look and the creation is passed over too).
std::expected<vantorell_audio::write::PcmFile, CaptureError> next_file(vantorell_audio::write::PcmFile file,
                                                                       std::filesystem::path& current,
                                                                       std::uint32_t rate, std::uint16_t channels) {
    if (auto finished = std::move(file).finalize(); !finished) return std::unexpected(CaptureError(finished.error()));
    for (int attempt = 0;; ++attempt) {
        const std::filesystem::path candidate = vantorell_base::next_free_name(current);
        auto created = vantorell_audio::write::PcmFile::create(candidate, rate, channels,
                                                               vantorell_audio::write::OnExisting::RefuseAndHold);
        if (created) {
            current = candidate;
            return std::move(*created);
        }
        const auto* open = created.error().get<vantorell_audio::AudioError::Open>();
        if (open == nullptr || open->source.code() != EEXIST || attempt == 8) {
            return std::unexpected(CaptureError(created.error()));
        }
    }
}

std::expected<std::uint64_t, CaptureError> drain(vantorell_audio::write::PcmFile file, std::filesystem::path path,
                                                 TakeState& state, NextFiles& files, const std::atomic<bool>& done) {
    const std::size_t c = std::max<std::size_t>(state.written, 1);
    std::vector<float> buffer(8192 * c);
    std::uint64_t frames = 0;
    std::uint64_t in_file = 0; // frames in the current file
    const std::optional<std::uint64_t> limit = frames_per_file(file);
    for (;;) {
        const std::size_t n = state.ring.pop(buffer);
        if (n > 0) {
            std::span<const float> rest(buffer.data(), n);
            while (!rest.empty()) {
                // A full file is closed only when more is to come, so a take that ends exactly at
                // the limit leaves no empty file behind.
                if (limit && in_file >= *limit) {
                    auto next = next_file(std::move(file), path, state.rate, static_cast<std::uint16_t>(c));
                    if (!next) return std::unexpected(std::move(next.error()));
                    file = std::move(*next);
                    files.add(path);
                    in_file = 0;
                }
                const std::size_t count =
                    limit ? static_cast<std::size_t>(std::min<std::uint64_t>(rest.size(), (*limit - in_file) * c)) : rest.size();
                if (auto written = file.write_interleaved(rest.first(count)); !written) {
                    return std::unexpected(CaptureError(written.error()));
                }
                in_file += count / c;
                frames += count / c;
                rest = rest.subspan(count);
            }
        } else if (done.load() && state.ring.len() == 0) {
            break;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(4));
        }
    }
    if (auto finished = std::move(file).finalize(); !finished) return std::unexpected(CaptureError(finished.error()));
    return frames;
}

// Watches a running take for a device that stops delivering while its stream still runs (a
// suspended or stalled device): the take waits for it, and the user is told where the take
// stands and, when it sends again, how long it sent nothing.
class SilentDevice {
public:
    using Clock = std::chrono::steady_clock;

    SilentDevice(std::string device, Clock::time_point start) : device_(std::move(device)), since_(start) {}

    // On each pass of the recording loop, with the take's length so far: what to tell, if anything.
    std::optional<std::string> check(std::uint64_t frames, std::uint64_t at_ms, Clock::time_point now) {
        if (frames != frames_) {
            frames_ = frames;
            const auto silent = now - since_;
            since_ = now;
            if (!told_) return std::nullopt;
            told_ = false;
            const auto seconds = std::chrono::round<std::chrono::seconds>(silent).count();
            return fmt::format("{} sends again after {} s; the take goes on from {}", device_, seconds,
                               vantorell_base::format_clock(stalled_at_ms_));
        }
        if (told_ || now - since_ < SILENT_DEVICE_AFTER) return std::nullopt;
        told_ = true;
        stalled_at_ms_ = at_ms;
        return fmt::format("{} has sent nothing since {}; the take waits for it", device_, vantorell_base::format_clock(at_ms));
    }

private:
    std::string device_;
    std::uint64_t frames_ = 0;
    Clock::time_point since_; // when the take last grew
    bool told_ = false;
    std::uint64_t stalled_at_ms_ = 0;
};

} // namespace

namespace testing {
void set_file_frame_limit(std::uint64_t frames) { lowered_file_limit.store(frames); }
} // namespace testing

std::string next_file_note(const std::filesystem::path& full, const std::filesystem::path& next) {
    const auto format = vantorell_audio::AudioFormat::from_path(full);
    const char* kind = format && *format == vantorell_audio::AudioFormat::Aiff ? "an AIFF" : "a WAV";
    return fmt::format("{} reached the 4 GB {} file can hold; the take goes on in {}", vantorell_base::path_text(full),
                       kind, vantorell_base::path_text(next));
}

bool being_recorded(const std::filesystem::path& path) { return vantorell_audio::write::held_for_writing(path); }

std::uint64_t length_ms(std::uint64_t frames, std::uint32_t rate) {
    return vantorell_base::saturating_mul<std::uint64_t>(frames, 1000) / std::max<std::uint32_t>(rate, 1);
}

std::optional<std::string> lost_note(const RecordStats& stats) {
    if (!stats.lost) return std::nullopt;
    const std::string at = vantorell_base::format_clock(stats.lost->at_ms);
    if (stats.lost->why == device::Loss::Moved) {
        return fmt::format("the sound server moved the recording off {} at {}; the take stops there", stats.device, at);
    }
    return fmt::format("{} went away at {}; the take stops there", stats.device, at);
}

std::string files_text(const RecordStats& stats) {
    std::string text = vantorell_base::path_text(stats.path);
    for (std::size_t i = 1; i < stats.files.size(); ++i) {
        text += " + ";
        text += vantorell_base::path_text(stats.files[i].filename());
    }
    return text;
}

std::expected<RecordStats, CaptureError> record_until(device::Host& host, const RecordOptions& options,
                                                      const StopFlag& stop, const StatusCallback& status,
                                                      const WarningCallback& warning, const NextFileCallback& next_file) {
    if (options.pair == 0) return std::unexpected(CaptureError::message("pair is 1-based: pair 1 is the first stereo input"));
    // A take that is there already is a set that cannot be played again: never write over it
    // (a device such as /dev/null may still be written to).
    const auto taken = [&] {
        return std::unexpected(CaptureError::message(
            fmt::format("{} already exists; choose another name", vantorell_base::path_text(options.path))));
    };
    if (struct stat info {}; ::stat(options.path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) return taken();

    auto dev = select_device(host, options.device);
    if (!dev) return std::unexpected(dev.error());
    const std::string name = device_name(host, *dev);

    const std::uint16_t need = static_cast<std::uint16_t>(std::min<std::uint32_t>(2u * options.pair, 65535u));
    auto config = choose_config(host, *dev, options.rate, need);
    if (!config) return std::unexpected(config.error());
    if (config->rate != 0) cue::RATE.store(config->rate);

    const std::uint16_t m = config->channels;
    std::uint16_t c = 1;
    if (m > 1) {
        if (2u * options.pair - 1u >= m) {
            return std::unexpected(
                CaptureError::message(fmt::format("{} has {} channels, so pair {} is not there", name, m, options.pair)));
        }
        c = 2;
    }
    const std::uint16_t first = m > 1 ? static_cast<std::uint16_t>(2 * options.pair - 2) : 0;

    // Everything the callback reaches exists before the stream starts: the callback itself must
    // never allocate, nor start a thread.
    cue::feed();
    cue::channel_peaks();
    bpm::ring();
    bpm::ensure_started();
    auto state = std::make_shared<TakeState>(2u * c * std::size_t{config->rate}, m, first, c, config->rate);

    // Checked above before any device was opened, and again as the file is made: one made in
    // between is refused too, never truncated.
    auto file = vantorell_audio::write::PcmFile::create(options.path, config->rate, c,
                                                        vantorell_audio::write::OnExisting::RefuseAndHold);
    if (!file) {
        const auto* open = file.error().get<vantorell_audio::AudioError::Open>();
        if (open != nullptr && open->source.code() == EEXIST) return taken();
        return std::unexpected(CaptureError(file.error()));
    }

    auto done = std::make_shared<std::atomic<bool>>(false);
    auto outcome = std::make_shared<WriterOutcome>();
    auto files = std::make_shared<NextFiles>();
    files->files.push_back(options.path);
    std::thread writer;
    try {
        writer = std::thread([file = std::move(*file), path = options.path, state, files, done, outcome]() mutable {
            pthread_setname_np(pthread_self(), "take writer");
            try {
                outcome->result = drain(std::move(file), std::move(path), *state, *files, *done);
            } catch (...) {
                // Reported as an unexpected end below.
            }
            outcome->ended.store(true);
        });
    } catch (const std::system_error& e) {
        return std::unexpected(CaptureError::message(fmt::format("could not start the disk writer: {}", e.what())));
    }
    // On every way out before the stream runs, the writer finishes the (empty) file and ends
    // before we return: a thread left running would outlive its take.
    auto abandon = [&](CaptureError error) -> std::expected<RecordStats, CaptureError> {
        done->store(true);
        writer.join();
        return std::unexpected(std::move(error));
    };

    if (!recordable(config->format)) {
        return abandon(CaptureError::message(fmt::format("{} uses sample format {}, which Vantorell does not record", name,
                                                         device::format_name(config->format))));
    }
    auto stream = host.build_input_stream(*dev, *config, callback_for(config->format, state),
                                          DeviceWarnings::collector(state->warnings));
    if (!stream) return abandon(CaptureError(stream.error()));
    if (auto played = (*stream)->play(); !played) {
        stream->reset();
        return abandon(CaptureError(played.error()));
    }

    const auto start = std::chrono::steady_clock::now();
    SilentDevice silent(name, start);
    // A writer that failed (a full disk, a pulled card) ends the take at once, and so does a
    // device that went away: the stream then hands on nothing more.
    while (!stop->load() && !outcome->ended.load() && !(*stream)->lost()) {
        const auto now = std::chrono::steady_clock::now();
        if (options.max_seconds &&
            static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - start).count()) >= *options.max_seconds) {
            break;
        }
        const float peak = vantorell_base::level_db(state->status_peak.exchange(0.0f, std::memory_order_relaxed));
        const float rms = vantorell_base::level_db(state->rms.load(std::memory_order_relaxed));
        // The take's clock is the length of what it holds: a device that starts late or stops
        // for a while never puts it ahead of the file, where marks and the clip point land.
        const std::uint64_t frames = state->kept.load(std::memory_order_relaxed) / c;
        const std::uint64_t ms = length_ms(frames, config->rate);
        if (status) status(ms, peak, rms);
        if (auto note = silent.check(frames, ms, now)) {
            state->warnings->add(device::DeviceError{device::DeviceError::Kind::StreamFailed, std::move(*note)});
        }
        state->hand_on_warnings(warning);
        files->hand_on(next_file);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    stop->store(true);
    const std::optional<device::Loss> loss = (*stream)->lost();
    stream->reset(); // no callback runs after this
    state->hand_on_warnings(warning);
    done->store(true);
    writer.join();
    files->hand_on(next_file);

    if (!outcome->result) return std::unexpected(CaptureError::message("the disk writer stopped unexpectedly"));
    if (!*outcome->result) return std::unexpected(outcome->result->error());
    RecordStats stats{name,
                      options.path,
                      **outcome->result,
                      state->dropped.load(),
                      config->rate,
                      vantorell_base::level_db(state->take_peak.load()),
                      c,
                      files->all()};
    if (loss) {
        stats.lost = LostDevice{*loss, length_ms(stats.frames, stats.rate)};
    }
    return stats;
}

std::expected<RecordStats, CaptureError> record_until(const RecordOptions& options, const StopFlag& stop,
                                                      const StatusCallback& status, const WarningCallback& warning,
                                                      const NextFileCallback& next_file) {
    return record_until(device::system_host(), options, stop, status, warning, next_file);
}

} // namespace vantorell_capture
