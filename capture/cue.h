// Process-wide state of the headphone cue and the input meters, shared without locks by the
// input callbacks, the cue output and the window: the cue feed (stereo frames of the cued pair),
// its routing and phase, and the recorded pair's and every input channel's latest block peaks
// (linear, 1.0 = full scale).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

#include "capture/ring.h"

namespace vantorell_capture::cue {

using Feed = ring::Ring;

inline constexpr std::size_t FEED_SAMPLES = 131072;
inline constexpr std::size_t METERED_CHANNELS = 32;

// The 1-based input pair the cue plays.
extern std::atomic<std::uint16_t> PAIR;
// Sample rate of the samples fed to the cue, Hz.
extern std::atomic<std::uint32_t> RATE;
// Bumped by every arm; the newest arm owns the feed.
extern std::atomic<std::uint64_t> GENERATION;
// The cue output's resampling phase.
extern std::atomic<double> FRAC;
// Latest block peaks of the recorded pair (equal for a mono take).
extern std::atomic<float> LEFT;
extern std::atomic<float> RIGHT;
// Whether the input callbacks copy the cued pair into the feed.
extern std::atomic<bool> ARMED;

// Latest block peak of every input channel (entry c is channel c, 0-based); created on first use.
std::array<std::atomic<float>, METERED_CHANNELS>& channel_peaks();
// The cue feed; its 131072 slots are allocated on first use, so reach it once before any audio
// callback can.
Feed& feed();

// Flushes the feed, resets the phase, advances the generation and sets ARMED. Returns the new
// generation.
std::uint64_t arm();
// Stores max(pair, 1); a change flushes the feed and resets the phase.
void select_pair(std::uint16_t pair);
// The feed's producer side, from an input callback: one channel is duplicated to both sides,
// two go in as they are. Does nothing unless ARMED. Real-time safe once feed() exists.
void push_recorded(std::span<const float> samples, std::size_t channels);

} // namespace vantorell_capture::cue
