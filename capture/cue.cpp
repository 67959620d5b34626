#include "capture/cue.h"

#include <algorithm>

namespace vantorell_capture::cue {

std::atomic<std::uint16_t> PAIR{1};
std::atomic<std::uint32_t> RATE{48000};
std::atomic<std::uint64_t> GENERATION{0};
std::atomic<double> FRAC{0.0};
std::atomic<float> LEFT{0.0f};
std::atomic<float> RIGHT{0.0f};
std::atomic<bool> ARMED{false};

std::array<std::atomic<float>, METERED_CHANNELS>& channel_peaks() {
    // Zero-initialised static storage; nothing to create.
    static std::array<std::atomic<float>, METERED_CHANNELS> peaks{};
    return peaks;
}

Feed& feed() {
    // Never freed: audio callbacks of other threads may reach it until the process is gone.
    static Feed* const the_feed = new Feed(FEED_SAMPLES);
    return *the_feed;
}

std::uint64_t arm() {
    feed().flush();
    FRAC.store(0.0);
    const std::uint64_t generation = GENERATION.fetch_add(1) + 1;
    ARMED.store(true);
    return generation;
}

void select_pair(std::uint16_t pair) {
    const std::uint16_t wanted = std::max<std::uint16_t>(pair, 1);
    if (PAIR.exchange(wanted) != wanted) {
        feed().flush();
        FRAC.store(0.0);
    }
}

void push_recorded(std::span<const float> samples, std::size_t channels) {
    if (channels == 0 || samples.empty() || !ARMED.load(std::memory_order_relaxed)) return;
    Feed& f = feed();
    if (channels == 2) {
        f.push(samples);
        return;
    }
    // The first channel of each frame, doubled to left and right, 512 frames at a time.
    float block[1024];
    const std::size_t frames = samples.size() / channels;
    for (std::size_t start = 0; start < frames; start += 512) {
        const std::size_t n = std::min<std::size_t>(512, frames - start);
        for (std::size_t i = 0; i < n; ++i) {
            const float v = samples[(start + i) * channels];
            block[2 * i] = v;
            block[2 * i + 1] = v;
        }
        f.push(std::span<const float>(block, 2 * n));
    }
}

} // namespace vantorell_capture::cue
