/*
 * Turns blocks of input samples into a tempo to display. Input callbacks average each frame to
 * mono and push it into a ring; one detached thread pops it in batches, and a Tracker sums the
 * rises in magnitude over 10 ms steps into an onset curve. Autocorrelation of that curve picks the
 * beat period, and a candidate tempo that differs from the last one must repeat before it replaces
 * the published tempo. The two sides meet in the ring and in atomics, and the ring has to exist
 * before an audio callback needs it, because creating it allocates.
 */
#include "capture/bpm.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "base/numeric.h"

namespace vantorell_capture::bpm {

std::atomic<std::uint32_t> RATE{48000};
std::atomic<std::uint16_t> WATCH{1};
std::atomic<float> BPM_BITS{0.0f};
// Cleared without touching BPM_BITS, so the last tempo stays there through a silence while label()
// gives a dash.
std::atomic<bool> CONFIDENT{false};

namespace {

constexpr std::size_t history_limit = 800; // 8 s of onset values
// 3 s of curve; even the longest lag of 86 then leaves 300 - 86 = 214 products to average.
constexpr std::size_t history_needed = 300;
constexpr int shortest_lag = 33; // 181.8 BPM
constexpr int longest_lag = 86;  // 69.8 BPM

} // namespace

ring::Ring& ring() {
    // Never freed: the detached tempo thread reads it until the process is gone.
    static ring::Ring* const the_ring = new ring::Ring(RING_SAMPLES);
    return *the_ring;
}

void ensure_started() {
    static std::once_flag started;
    std::call_once(started, [] {
        ring(); // the thread's ring exists before anyone pushes through it
        try {
            std::thread(&analyze).detach();
        } catch (const std::system_error&) {
            // No thread, no tempo: nothing else depends on it, and it is not tried again.
        }
    });
}

void push_interleaved(std::span<const float> samples, std::size_t channels, std::uint32_t rate) {
    if (samples.empty() || channels == 0) return;
    if (rate != 0) RATE.store(rate, std::memory_order_relaxed);
    ensure_started();
    if (samples.size() < channels) return;
    ring::Ring& r = ring();
    const std::size_t frames = samples.size() / channels;
    const float scale = static_cast<float>(channels);
    float block[512];
    for (std::size_t start = 0; start < frames; start += 512) {
        const std::size_t n = std::min<std::size_t>(512, frames - start);
        for (std::size_t i = 0; i < n; ++i) {
            const float* frame = samples.data() + (start + i) * channels;
            float sum = 0.0f;
            for (std::size_t c = 0; c < channels; ++c) sum += frame[c];
            block[i] = sum / scale;
        }
        r.push(std::span<const float>(block, n));
    }
}

void analyze() {
    pthread_setname_np(pthread_self(), "tempo");
    Tracker tracker;
    std::optional<std::chrono::steady_clock::time_point> last;
    float batch[2048];
    for (;;) {
        const std::size_t n = ring().pop(batch);
        if (n == 0) {
            // Idle (no input, or between blocks): eight wake-ups a second. The ring holds
            // over a second of audio at 48 kHz, so nothing is lost in the wait, and the tempo
            // shown changes only every 400 ms anyway.
            std::this_thread::sleep_for(IDLE_WAIT);
        } else {
            tracker.feed(std::span<const float>(batch, n), RATE.load(std::memory_order_relaxed));
        }
        const auto now = std::chrono::steady_clock::now();
        // Samples are still popped and fed between analyses; only the analysis is held back, so
        // the ring keeps draining.
        if (last && now - *last < std::chrono::milliseconds(400)) continue;
        last = now;
        tracker.analyse(BPM_BITS, CONFIDENT);
    }
}

std::string label_of(float bpm, bool confident) {
    // The range is tested before rounding, so lag 86 (69.77 BPM) gives a dash and not 70.
    if (!confident || std::isnan(bpm) || bpm < 70.0f || bpm > 180.0f) return "\u2014";
    return fmt::format("{}", vantorell_base::round_to<int>(bpm));
}

std::string label() { return label_of(BPM_BITS.load(), CONFIDENT.load()); }

void Tracker::feed(std::span<const float> samples, std::uint32_t rate) {
    // The floor keeps hop_ at 80 or more, so the division by it below cannot be by zero. rate_
    // starts at 0, so the first feed always sets hop_ here.
    rate = std::max<std::uint32_t>(rate, 8000);
    if (rate != rate_) {
        rate_ = rate;
        hop_ = rate / 100;
        history_.clear();
        previous_magnitude_ = 0.0f;
        published_ = 0.0f;
        hop_sum_ = 0.0f;
        hop_count_ = 0;
    }
    for (const float x : samples) {
        const float m = std::fabs(x);
        // Only rises count: magnitudes 0.2, 0.9, 0.4 add 0.7 and then nothing for the fall.
        hop_sum_ += std::max(m - previous_magnitude_, 0.0f);
        previous_magnitude_ = m;
        if (++hop_count_ >= hop_) {
            history_.push_back(hop_sum_ / static_cast<float>(hop_));
            if (history_.size() > history_limit) history_.erase(history_.begin(), history_.end() - history_limit);
            hop_sum_ = 0.0f;
            hop_count_ = 0;
        }
    }
}

double Tracker::correlation(int lag, float mean) const {
    const std::size_t n = history_.size();
    const std::size_t l = static_cast<std::size_t>(lag);
    if (n <= l) return 0.0;
    double sum = 0.0;
    for (std::size_t i = 0; i + l < n; ++i) sum += (double(history_[i]) - mean) * (double(history_[i + l]) - mean);
    // Averaged over the n - lag products, so that a long lag, which has fewer of them, is not put
    // at a disadvantage.
    return sum / static_cast<double>(n - l);
}

void Tracker::analyse(std::atomic<float>& bpm, std::atomic<bool>& confident) {
    last_lag_ = 0;
    const std::size_t n = history_.size();
    if (n < history_needed) {
        confident.store(false);
        return;
    }
    double sum = 0.0;
    for (const float v : history_) sum += v;
    const float mean = static_cast<float>(sum / static_cast<double>(n));
    double spread = 0.0;
    for (const float v : history_) spread += (double(v) - mean) * (double(v) - mean);
    if (spread / static_cast<double>(n) < 1e-8) {
        confident.store(false);
        return;
    }

    int lag = shortest_lag;
    double best = std::numeric_limits<float>::lowest();
    for (int l = shortest_lag; l <= longest_lag; ++l) {
        const double r = correlation(l, mean);
        if (r > best) {
            best = r;
            lag = l;
        }
    }
    if (best <= 0.0) {
        confident.store(false);
        return;
    }
    // A slow beat whose half lag is nearly as strong is taken at the half lag (the faster
    // tempo); the octave snap below brings it back when the slower one is published.
    if (lag >= 66) {
        // From 66 up, the half lag is at least 33 and stays in the searched range; 85 gives 42.
        const int half = lag / 2;
        if (correlation(half, mean) > 0.72 * best) lag = half;
    }
    last_lag_ = lag;

    // 100 values a second times 60 s: a lag of 50 gives 120 BPM.
    float candidate = 6000.0f / static_cast<float>(lag);
    if (published_ > 0.0f) {
        if (2.0f * candidate <= 180.0f && std::fabs(2.0f * candidate - published_) < 4.0f) {
            candidate *= 2.0f;
        } else if (candidate / 2.0f >= 70.0f && std::fabs(candidate / 2.0f - published_) < 4.0f) {
            candidate /= 2.0f;
        }
    }

    if (published_ == 0.0f) {
        published_ = candidate;
        bpm.store(candidate);
        confident.store(true);
        previous_candidate_ = candidate;
    } else if (std::fabs(candidate - previous_candidate_) < 1.0f) {
        // Lags 80 and 81 give 75.0 and 74.1 BPM, near enough to agree, and a published 75.0 stays;
        // lags 50 and 51 give 120 and 117.6 and do not agree.
        if (std::fabs(candidate - published_) >= 1.0f) published_ = candidate;
        bpm.store(published_);
        confident.store(true);
        previous_candidate_ = candidate;
    } else {
        // A lone outlier is only remembered; tempo and flag stay as they were until the next
        // analysis agrees with it.
        previous_candidate_ = candidate;
    }
}

} // namespace vantorell_capture::bpm
