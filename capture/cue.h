// The headphone cue: one input pair of the mixer played on the computer's own output (the
// headphones) while the levels show or a take records. Input samples of the cued pair travel from
// whichever input callback runs through a process-wide feed to an output stream on another
// device, whose callback resamples them to the output's rate; the cue never plays into the box
// its input comes from.
//
// The process-wide state is shared without locks by the input callbacks, the cue output and the
// window: the cue feed (stereo frames of the cued pair), its routing and phase, and the recorded
// pair's and every input channel's latest block peaks (linear, 1.0 = full scale).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "capture/device.h"
#include "capture/error.h"
#include "capture/levels.h"
#include "capture/ring.h"
#include "capture/warnings.h"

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
// Bumped by every flush of the feed (an arm, a change of pair): tells the output that what it
// still holds belongs to the old feed.
extern std::atomic<std::uint64_t> FLUSHES;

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

// What the cue output keeps from one render call to the next: the frame it plays until the feed
// hands it a newer one. Owned by the output callback alone.
struct Held {
    float left = 0.0f;
    float right = 0.0f;
    bool dry = false;           // the feed ran dry in the previous call
    std::uint64_t flushes = 0;  // FLUSHES as last seen
};

// The feed's consumer side, from the output callback: trims the feed to this buffer plus about
// 20 ms, then fills `out` (interleaved, `channels` per frame) from the feed resampled from RATE
// to `out_rate` by holding each input frame until the next is due. A mono output gets the mean
// of left and right; channels past the second get silence. Real-time safe once feed() exists.
void fill_output(std::span<float> out, std::size_t channels, double out_rate, Held& held);

// Whether two device names are one box: equal, or the shorter (of at least 6 bytes) inside the
// longer, white space around and ASCII case ignored. "Monitor of X" and "X" are one box.
bool same_box(std::string_view a, std::string_view b);
// An output device's display name; empty when the device layer gives none.
std::string output_name(device::Host& host, const device::Device& device);
// The configuration the cue opens an output with: 32-bit float before 16-bit integer, then at
// least two channels, then the rate nearest RATE.
std::expected<device::StreamConfig, CaptureError> choose_output(device::Host& host, const device::Device& device);
// Opens and starts the cue output: the default output unless it is the input's own box, else
// the first output that is not. What the output reports while it plays goes into `warnings`.
std::expected<std::unique_ptr<device::OutputStream>, CaptureError> open_output(device::Host& host,
                                                                               std::string_view input_name,
                                                                               std::shared_ptr<DeviceWarnings> warnings);

// The cue the desktop keeps. Destroying it stops the input callbacks feeding it (unless a newer
// arm took the feed over), then closes its output, then its metering stream.
class Cue {
public:
    // Meters the input a query names at `rate`, cues `pair` (1-based) from it and plays it on an
    // output that is not `input_name`'s box. Metering errors come back before anything is armed.
    static std::expected<Cue, CaptureError> listen(std::string_view query, std::string_view input_name,
                                                   std::uint32_t rate, std::uint16_t pair);
    static std::expected<Cue, CaptureError> listen(device::Host& host, std::string_view query,
                                                   std::string_view input_name, std::uint32_t rate, std::uint16_t pair);
    // A cue whose samples come from a running take's callback: the caller armed the feed (its
    // generation) and opened the output itself, with `output_warnings` for its reports.
    static Cue attached(std::unique_ptr<device::OutputStream> output, std::shared_ptr<DeviceWarnings> output_warnings,
                        std::uint64_t generation, std::uint32_t rate);

    Cue(Cue&& other) noexcept;
    Cue& operator=(Cue&& other) noexcept;
    Cue(const Cue&) = delete;
    Cue& operator=(const Cue&) = delete;
    ~Cue();

    // select_pair.
    void set_pair(std::uint16_t pair);

    const std::string& query() const { return query_; }
    std::uint64_t generation() const { return generation_; }
    // Rate of the samples fed to the cue, Hz.
    std::uint32_t rate() const { return rate_; }
    // The cue's own meters; empty for a cue attached to a take.
    const std::shared_ptr<live::LevelTable>& levels() const { return levels_; }
    // Pairs of the metered input; 0 for a cue attached to a take.
    std::uint16_t pairs() const { return pairs_; }
    const device::OutputStream* output() const { return output_.get(); }
    // What the metering input and the output reported since the previous call (the caller shows
    // them); none from an input for a cue attached to a take, whose take reports its own.
    std::vector<device::DeviceError> input_warnings();
    std::vector<device::DeviceError> output_warnings();
    // Set once the metering input's device, or the output's, went away (or the sound server moved
    // the stream off it): that side has stopped, and the caller closes the cue.
    std::optional<device::Loss> input_lost() const { return input_ ? input_->lost() : std::nullopt; }
    std::optional<device::Loss> output_lost() const { return output_ ? output_->lost() : std::nullopt; }

private:
    Cue() = default;
    void release();

    std::string query_;
    std::unique_ptr<device::InputStream> input_;
    std::unique_ptr<device::OutputStream> output_;
    std::shared_ptr<DeviceWarnings> input_warnings_;
    std::shared_ptr<DeviceWarnings> output_warnings_;
    std::shared_ptr<live::LevelTable> levels_;
    std::uint64_t generation_ = 0; // 0: holds nothing (moved from)
    std::uint32_t rate_ = 0;
    std::uint16_t pairs_ = 0;
};

} // namespace vantorell_capture::cue
