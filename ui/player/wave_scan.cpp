/*
 * Reduces an audio file to a short list of peaks in two steps: decoded frames are folded into 50
 * ms bins, and the bins into columns once their number is known. The direct and the background
 * scan share one reading loop and differ in the stop question they pass to it. The background scan
 * first looks in a small process-wide store and starts a worker only on a miss. That worker fills
 * the store for later calls, so a mutex guards it.
 */
#include "ui/player/wave_scan.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <mutex>
#include <system_error>

#include "audio/decode.h"
#include "base/worker.h"

namespace vantorell_ui::play {

namespace fs = std::filesystem;

namespace {

// Sets how often a scan can be stopped: at 44.1 kHz one chunk is about 93 ms of audio.
constexpr std::size_t CHUNK_FRAMES = 4096;

// Reads the file, asking `stop` after every chunk; nullopt when it said stop.
std::optional<ScanResult> scan_until(const fs::path& path, const std::function<bool()>& stop) {
    auto reader = vantorell_audio::decode::Reader::open(path);
    if (!reader) return std::unexpected(reader.error().text());
    // At least 1, because the duration is divided by it. The bin length needs its own floor too:
    // below 20 Hz, rate / 20 is 0.
    const std::uint64_t rate = std::max<std::uint32_t>(reader->sample_rate, 1);
    const std::uint64_t bin_frames = std::max<std::uint64_t>(rate / 20, 1);  // 50 ms

    // Two floats per bin: about 576 kB for an hour.
    std::vector<std::pair<float, float>> bins;
    // Only saves reallocations; the loop counts the frames it really gets. The extra one is for a
    // partial last bin.
    if (reader->frames) bins.reserve(static_cast<std::size_t>(*reader->frames / bin_frames + 1));
    float low = 0.0f, high = 0.0f;
    std::uint64_t in_bin = 0, total = 0;
    while (true) {
        auto chunk = reader->read_chunk(CHUNK_FRAMES);
        // Three outcomes: an error ends the scan with its text, an empty value is the end of the
        // file, and anything else is interleaved samples.
        if (!chunk) return std::unexpected(chunk.error().text());
        if (!*chunk) break;
        const std::vector<float>& samples = **chunk;
        const std::size_t channels = std::max<std::uint16_t>(reader->channels, 1);
        const std::size_t frames = samples.size() / channels;
        for (std::size_t f = 0; f < frames; ++f) {
            const float* frame = samples.data() + f * channels;
            float peak = 0.0f;
            for (std::size_t c = 0; c < channels; ++c) {
                const float magnitude = std::fabs(frame[c]);
                if (magnitude > peak) peak = magnitude;  // false for NaN: ignored
            }
            low = std::min(low, -peak);
            high = std::max(high, peak);
            if (++in_bin == bin_frames) {
                bins.emplace_back(low, high);
                low = high = 0.0f;
                in_bin = 0;
            }
        }
        total += frames;
        if (stop && stop()) return std::nullopt;
    }
    // The frames left over get a bin of their own: 1.01 s at 48 kHz is 48480 frames, so 20 full
    // bins of 2400 and one of 480.
    if (in_bin > 0) bins.emplace_back(low, high);

    Wave wave;
    wave.duration_ms = total * 1000 / rate;
    const std::size_t n = bins.size();
    if (n == 0) {
        wave.peaks.emplace_back(0.0f, 0.0f);
        return wave;
    }
    const std::size_t columns = std::min(n, WAVE_COLUMNS);
    wave.peaks.reserve(columns);
    for (std::size_t j = 0; j < columns; ++j) {
        // Multiplying before dividing spreads the remainder over the columns. With 1000 bins in
        // 900 columns, column 7 takes bin 7, column 8 takes bins 8 and 9, and column 9 starts at
        // 10, so no bin is skipped or used twice.
        const std::size_t first = j * n / columns;
        const std::size_t last = std::min(std::max((j + 1) * n / columns, first + 1), n);
        float column_low = 0.0f, column_high = 0.0f;
        for (std::size_t b = first; b < last; ++b) {
            column_low = std::min(column_low, bins[b].first);
            column_high = std::max(column_high, bins[b].second);
        }
        wave.peaks.emplace_back(column_low, column_high);
    }
    return wave;
}

// The last two waves, by path, size and modification time: hearing the raw take and its levelled
// copy in turn answers at once instead of reading an hour of audio again.
struct Known {
    fs::path path;
    std::uintmax_t size = 0;
    fs::file_time_type written;
    Wave wave;
};

struct FileKey {
    std::uintmax_t size = 0;
    fs::file_time_type written;
    bool operator==(const FileKey&) const = default;
};

// Uses the overloads that report through an error code, so a missing file gives nullopt instead of
// throwing. `scan` then goes to the worker, whose attempt to open the file supplies the error
// text.
std::optional<FileKey> key_of(const fs::path& path) {
    std::error_code error;
    const auto size = fs::file_size(path, error);
    if (error) return std::nullopt;
    const auto written = fs::last_write_time(path, error);
    if (error) return std::nullopt;
    return FileKey{size, written};
}

class Recent {
public:
    // Returns a copy made under the lock, since a later `keep` may erase the entry. A hit does not
    // change the order: the wave kept longest ago goes first, however recently it was found.
    std::optional<Wave> find(const fs::path& path, const FileKey& key) {
        std::lock_guard lock(mutex_);
        for (const Known& known : known_) {
            if (known.path == path && known.size == key.size && known.written == key.written) return known.wave;
        }
        return std::nullopt;
    }

    void keep(const fs::path& path, const FileKey& key, const Wave& wave) {
        std::lock_guard lock(mutex_);
        // Removing this path's old entry first means that a changed file replaces itself and does
        // not push out the other wave.
        std::erase_if(known_, [&](const Known& known) { return known.path == path; });
        if (known_.size() == 2) known_.erase(known_.begin());
        known_.push_back(Known{path, key.size, key.written, wave});
    }

private:
    std::mutex mutex_;
    std::vector<Known> known_;  // oldest first
};

Recent& recent() {
    static Recent waves;
    return waves;
}

} // namespace

// With no stop question the loop never returns nullopt, so the dereference is sound.
ScanResult scan_file(const fs::path& path) { return *scan_until(path, nullptr); }

vantorell_base::Channel<ScanResult>::Receiver scan(const fs::path& path) {
    // Taken before the reading starts, so that a file changed during the scan no longer matches
    // afterwards.
    const std::optional<FileKey> key = key_of(path);
    if (key) {
        if (auto wave = recent().find(path, *key)) {
            auto [sender, receiver] = vantorell_base::Channel<ScanResult>::make();
            // Sent before the receiver is returned, so the caller's first look already finds the
            // answer.
            sender.send(std::move(*wave));
            return std::move(receiver);
        }
    }
    return vantorell_base::start_worker<ScanResult>(
        [path, key](const vantorell_base::Channel<ScanResult>::Sender& sender) {
            // Path and key are captured by value because the worker can outlive the caller's
            // arguments.
            auto result = scan_until(path, [&] { return sender.closed(); });
            if (!result) return;  // nobody waits for it any more
            // Kept only when the file is still the one that was read.
            if (*result && key && key_of(path) == key) recent().keep(path, *key, **result);
            // Comes after keeping, because the move gives the result away; whoever receives it can
            // also count on the store being up to date.
            sender.send(std::move(*result));
        },
        [](std::string sentence) { return ScanResult(std::unexpected(std::move(sentence))); });
}

} // namespace vantorell_ui::play
