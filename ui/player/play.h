// The player: plays one audio file at a time through the default output, with seeking, a looped
// span and the three-band tone. The window owns the Player and only sends it commands; a playback
// thread decodes, filters and fills a lock-free ring; the output's render callback drains the
// ring at the device's rate. Failures come back as texts on `errors`.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "capture/device.h"
#include "ui/player/tone.h"

namespace vantorell_ui::play {

// What the window tells the playback thread; handled in the order sent.
struct Command {
    // Open a file for playback at `at_ms` (its start when the file is shorter); a file that
    // cannot be opened leaves the previous one loaded. Another version of the same mix (the raw
    // take, its levelled copy) is loaded at the time being heard, so one passage can be compared.
    struct Load {
        std::filesystem::path path;
        std::uint64_t at_ms = 0;
    };
    // Move the play position, in milliseconds from the file's start.
    struct Seek {
        std::uint64_t ms = 0;
    };
    // Play (true) or pause (false). A file played to its end plays again from its start.
    struct Play {
        bool on = false;
    };
    // Set (from_ms, to_ms) or clear the looped span.
    struct Loop {
        std::optional<std::pair<std::uint64_t, std::uint64_t>> span;
    };
    // Gains in dB of the tone's low, mid and high bands.
    struct Tone {
        float low = 0.0f;
        float mid = 0.0f;
        float high = 0.0f;
    };

    std::variant<Load, Seek, Play, Loop, Tone> value;
};

inline constexpr std::size_t RING_SAMPLES = 131072; // interleaved stereo: 65536 frames

// The state shared by the window, the playback thread and the render callback, without locks.
// The ring holds interleaved stereo at the loaded file's rate; sample i lives at i & mask.
//
// Only the render callback moves `read` and writes `phase`. The playback thread flushes by
// publishing `flush_mark` (its `write` at the flush); the callback applies a new mark before it
// takes anything (read moves up to it, phase and the held frame go to 0), and the producer counts
// what is buffered from max(read, mark), so nothing can move `read` back behind a flush.
struct Shared {
    static constexpr std::uint64_t mask = RING_SAMPLES - 1;

    std::array<std::atomic<float>, RING_SAMPLES> buffer{};
    std::atomic<std::uint64_t> write{0};      // samples ever written; only grows
    std::atomic<std::uint64_t> read{0};       // samples ever consumed
    std::atomic<std::uint64_t> flush_mark{0}; // `write` at the last flush
    std::atomic<double> phase{0.0};           // output position between two file frames
    std::atomic<std::uint64_t> position_ms{0};
    std::atomic<std::uint32_t> rate{48000};   // of the loaded file
    std::atomic<bool> playing{false};
    // Times the ring ran dry while playing (counted once per dry spell).
    std::atomic<std::uint64_t> underruns{0};
    // The last output buffer ended in silence with nothing left to play: the ring was dry and the
    // held frame had faded to 0. Written by the render callback, stored before `read`.
    std::atomic<bool> quiet{false};

    // The render callback's own memory between buffers; nobody else touches it.
    struct Render {
        float left = 0.0f, right = 0.0f;  // the held frame
        std::uint64_t applied_mark = 0;
        bool starving = false;
        std::uint64_t starved_frames = 0; // output frames since the ring ran dry
    } render;

    // Producer side (the playback thread).
    std::uint64_t buffered_samples() const;
    std::uint64_t free_samples() const; // rounded down to whole frames
    void flush();
};

// Fills one output buffer of `channels` interleaved channels at `device_rate` from the ring: a
// zero-order hold from the file's rate to the device's. Left and right go to the first two
// channels (their mean to a one-channel device), 0 to any further one. Samples are clamped to
// [-1, 1] and a non-finite one becomes 0. When the ring runs dry the last frame is held for one
// buffer's length and then faded to silence within 5 ms, so a paused or finished player leaves
// no offset on the speakers. Real-time safe.
void fill(Shared& shared, std::span<float> out, std::uint16_t channels, double device_rate);
// The same for 16-bit output: clamp, scale by 32767 and truncate toward zero.
void fill(Shared& shared, std::span<std::int16_t> out, std::uint16_t channels, double device_rate);

// A mono chunk as stereo: every sample twice.
std::vector<float> to_stereo(std::span<const float> mono);

// The playback output: the stream, what it was opened with, and the device's name.
struct Output {
    std::unique_ptr<vantorell_capture::device::OutputStream> stream;
    vantorell_capture::device::StreamConfig config;
    std::string device;
};

// Opens and starts the default output of `host` feeding from `shared`, at `rate` when the device
// lists it, else at the device's default rate, in 32-bit float when offered, else 16-bit. The
// stream stays on that device: when it goes away, fails or the sound server moves the stream,
// the stream plays silence and says so (OutputStream::lost), and the playback thread ends
// playback with a text that names the device ("{device} went away; playback stops", "the sound
// server moved playback off {device}; playback stops"). Errors are texts for the user.
std::expected<Output, std::string> open_player_output(vantorell_capture::device::Host& host,
                                                      const std::shared_ptr<Shared>& shared, std::uint32_t rate);

// How long the output stays open after it fell quiet with nothing to play before the playback
// thread closes it. A stream kept running renders silence a few hundred times a second; a closed
// one costs nothing. The next Play or Load opens the default output again.
inline constexpr std::chrono::milliseconds OUTPUT_REST_AFTER{5000};

class Player {
public:
    // Starts the playback thread on the system's default output.
    static Player create();
    // The same on another device host (tests).
    static Player create(vantorell_capture::device::Host& host);

    Player(Player&&) noexcept = default;
    Player& operator=(Player&&) noexcept;
    // Closes the command channel; the playback thread ends at its next pass, and this waits for it.
    ~Player();

    // Sends a command; a failed send is dropped.
    void send(Command command) const;

    std::optional<vantorell_base::Channel<Command>::Sender> commands;
    std::optional<vantorell_base::Channel<std::string>::Receiver> errors;
    std::shared_ptr<Shared> shared;

private:
    Player() = default;
    void stop();
    std::thread thread_;
};

// The body of the playback thread: runs until the command channel closes.
void play_thread(vantorell_base::Channel<Command>::Receiver commands, vantorell_base::Channel<std::string>::Sender errors,
                 std::shared_ptr<Shared> shared, vantorell_capture::device::Host& host);

} // namespace vantorell_ui::play
