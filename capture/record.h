// Recording a take: one stereo input pair (or a mono input) into a 24-bit WAV, AIFF or FLAC
// file. A WAV or AIFF file that reaches the 4 GB its header can state is finished and the take
// goes on, without losing a sample, in the next free name beside it (set.wav, then set-2.wav).
// The device's real-time callback pushes the pair into a sample ring, a disk-writer thread
// drains the ring into the file, and the calling thread reports the levels every 50 ms until the
// stop flag is set or the time limit is reached; then the stream is closed, the writer drains the
// ring and finishes the file, and the take's figures are returned.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/device.h"
#include "capture/error.h"

namespace vantorell_capture {

struct RecordOptions {
    std::optional<std::uint64_t> max_seconds; // stop after this many whole seconds
    std::filesystem::path path;                // the extension picks WAV, AIFF or FLAC
    std::optional<std::string> device;         // a device query; none or blank: the default input
    std::uint32_t rate = 48000;                // preferred sample rate, Hz
    std::uint16_t pair = 1;                    // 1-based: pair p is input channels 2p-1 and 2p
};

// A take that ended because its device went away, or because the sound server moved its stream
// to another device: the file holds what the device gave up to `at_ms` and nothing after.
struct LostDevice {
    device::Loss why = device::Loss::Gone;
    std::uint64_t at_ms = 0; // the take's length when it ended
};

struct RecordStats {
    std::string device;          // display name of the device used
    std::filesystem::path path;  // the take's first file
    std::uint64_t frames = 0;    // frames written to the take's files together
    std::uint64_t dropped = 0;   // samples (not frames) the full ring refused
    std::uint32_t rate = 0;      // the stream's rate, also the file's, Hz
    float peak_db = -120.0f;     // highest peak of the recorded pair over the take, dBFS
    std::uint16_t channels = 0;  // 1 for a mono input, else 2
    // Every file of the take in order, `path` first; more than one only when a WAV or AIFF file
    // reached its 4 GB limit.
    std::vector<std::filesystem::path> files{};
    // Set when the take ended because it lost its device rather than by a stop.
    std::optional<LostDevice> lost{};
};

// What the user is told of a take that lost its device, or nothing: "Monitor of Party_Mixer went
// away at 00:01:43; the take stops there".
std::optional<std::string> lost_note(const RecordStats& stats);

// Whether a take is being recorded into `path` now, by this program or any other (the console
// tool, another window): the take writer holds each file of a take while it writes it, until the
// file is finished. A take whose recorder died is not being recorded: it is a finished take, cut
// short where its recorder stopped. Asks the file system, without waiting: not for every frame.
bool being_recorded(const std::filesystem::path& path);

// frames × 1000 / rate milliseconds, saturating; a rate of 0 counts as 1.
std::uint64_t length_ms(std::uint64_t frames, std::uint32_t rate);

// How long a running stream may deliver nothing before the take says so. A device delivers
// every few milliseconds; a sound server's virtual device that nobody listened to may hold back
// a new stream for up to two seconds at its start, which is no fault.
inline constexpr std::chrono::milliseconds SILENT_DEVICE_AFTER{3000};

// Shared by the caller and the take; any thread may set it to end the take.
using StopFlag = std::shared_ptr<std::atomic<bool>>;

// Called on the recording thread about every 50 ms with the take's clock, the recorded pair's
// peak since the previous call and the latest block's RMS, both in dBFS (-120 for silence). The
// clock is the length of what the take holds so far, in milliseconds: a Mark or a clip point
// taken from it is a place in the file, even when the device starts late or stops for a while.
using StatusCallback = std::function<void(std::uint64_t elapsed_ms, float peak_db, float rms_db)>;

// Called on the recording thread with each warning the device reported (an overrun, a device
// that went away), and when the device sent nothing for SILENT_DEVICE_AFTER while its stream
// still ran ("Mixer has sent nothing since 00:41:12; the take waits for it") and when it sends
// again ("Mixer sends again after 12 s; the take goes on from 00:41:12"): the caller decides
// how to show it.
using WarningCallback = std::function<void(const device::DeviceError& warning)>;

// Called on the recording thread when a file of the take reached its format's 4 GB limit and the
// take went on in `next`.
using NextFileCallback = std::function<void(const std::filesystem::path& full, const std::filesystem::path& next)>;

// What the user is told when a take goes on in its next file: "set.wav reached the 4 GB a WAV
// file can hold; the take goes on in set-2.wav".
std::string next_file_note(const std::filesystem::path& full, const std::filesystem::path& next);

// The take's files for a summary: the first one's path, then " + " and the name of each further
// file ("/rec/set.wav + set-2.wav").
std::string files_text(const RecordStats& stats);

std::expected<RecordStats, CaptureError> record_until(device::Host& host, const RecordOptions& options,
                                                      const StopFlag& stop, const StatusCallback& status,
                                                      const WarningCallback& warning = {},
                                                      const NextFileCallback& next_file = {});
std::expected<RecordStats, CaptureError> record_until(const RecordOptions& options, const StopFlag& stop,
                                                      const StatusCallback& status, const WarningCallback& warning = {},
                                                      const NextFileCallback& next_file = {});

} // namespace vantorell_capture
