// The running tempo of the input: the input callbacks push one pair, mixed to mono, into a
// process-wide ring; a background thread, started once per process, turns it into an onset
// curve at 100 values a second, finds its strongest periodicity every 400 ms and publishes a
// tempo in beats per minute with a flag that says whether it is current.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "capture/ring.h"

namespace vantorell_capture::bpm {

inline constexpr std::size_t RING_SAMPLES = 65536;
// How long the tempo thread sleeps when the ring is empty.
inline constexpr std::chrono::milliseconds IDLE_WAIT{125};

// Sample rate of the ring's samples, Hz.
extern std::atomic<std::uint32_t> RATE;
// The 1-based input pair the metering stream feeds to the tempo ring (0 counts as 1).
extern std::atomic<std::uint16_t> WATCH;
// The published tempo, BPM.
extern std::atomic<float> BPM_BITS;
extern std::atomic<bool> CONFIDENT;

// The tempo ring; allocated on first use, so reach it once before any audio callback can.
ring::Ring& ring();
// Starts the tempo thread the first time it is called in the process.
void ensure_started();

// Producer side, from an input callback: mixes whole frames to mono and pushes them; what does
// not fit is dropped. Real-time safe once ring() exists and the thread has started.
void push_interleaved(std::span<const float> samples, std::size_t channels, std::uint32_t rate);

// The tempo thread's body; never returns.
[[noreturn]] void analyze();

// "128", or an em dash unless the published tempo is current and within 70 to 180 BPM.
std::string label();
std::string label_of(float bpm, bool confident);

// The onset curve and the periodicity search of the tempo thread, apart from its clock and ring.
class Tracker {
public:
    // Samples as taken from the ring, at `rate` (values below 8000 count as 8000). A change of
    // rate starts the curve afresh and forgets the published tempo.
    void feed(std::span<const float> samples, std::uint32_t rate);
    // One analysis; publishes into `bpm` and `confident` as the tempo thread does.
    void analyse(std::atomic<float>& bpm, std::atomic<bool>& confident);

    // Tempo published since the start or the last rate change (0 when none) and the lag the last
    // analysis chose (0 when it chose none).
    float published() const { return published_; }
    int last_lag() const { return last_lag_; }
    std::size_t history_size() const { return history_.size(); }

private:
    double correlation(int lag, float mean) const;

    std::uint32_t rate_ = 0;
    std::uint32_t hop_ = 0;
    float hop_sum_ = 0.0f;
    std::uint32_t hop_count_ = 0;
    float previous_magnitude_ = 0.0f;
    std::vector<float> history_;
    float published_ = 0.0f;
    float previous_candidate_ = 0.0f;
    int last_lag_ = 0;
};

} // namespace vantorell_capture::bpm
