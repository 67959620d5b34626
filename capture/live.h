// A take on a thread of its own, for a caller that must not block (the desktop window): the
// take's running status, a stop flag and a poll that hands over the result once the take has
// ended. Destroying the handle stops the take and waits until its file is finished.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "capture/device.h"
#include "capture/error.h"
#include "capture/record.h"

namespace vantorell_capture::live {

// The running take's status, stored by the take thread about every 50 ms. Independent atomics:
// a reader may see a new peak with an older elapsed time.
struct Shared {
    // The take's clock: the length of what it holds so far (see StatusCallback).
    std::atomic<std::uint64_t> elapsed_ms{0};
    // The recorded pair's highest peak since the take started, dBFS: what the take's summary
    // will say, and at -0.1 dBFS or above a clip.
    std::atomic<float> peak_db{-120.0f};
    std::atomic<float> rms_db{-120.0f};
};

class LiveTake {
public:
    using Result = std::expected<RecordStats, CaptureError>;

    // Starts the take thread and returns at once; failures of the take itself arrive via poll.
    // An empty path fails here.
    static std::expected<LiveTake, CaptureError> start(RecordOptions options);
    static std::expected<LiveTake, CaptureError> start(device::Host& host, RecordOptions options);

    LiveTake(LiveTake&&) noexcept = default;
    LiveTake& operator=(LiveTake&& other) noexcept;
    LiveTake(const LiveTake&) = delete;
    LiveTake& operator=(const LiveTake&) = delete;
    // Stops the take and waits for its file.
    ~LiveTake();

    // Nothing while the take runs; its result once, as soon as the thread has ended; nothing
    // after that. Never blocks.
    std::optional<Result> poll();
    // Asks the take to end; the result then comes through poll.
    void stop();

    // The warnings the device reported since the previous call (the window's status line shows
    // them; they are not written anywhere else).
    std::vector<device::DeviceError> warnings();
    // What the user is told of each file the take went on in since the previous call
    // (next_file_note: a WAV or AIFF file reached 4 GB).
    std::vector<std::string> next_files();

    const Shared& shared() const { return *shared_; }
    const StopFlag& stop_flag() const { return stop_; }

private:
    struct Outcome {
        std::optional<Result> result; // empty when the thread ended by an unexpected failure
        std::atomic<bool> ended{false};
        std::mutex warnings_mutex;
        std::vector<device::DeviceError> warnings;
        std::vector<std::string> next_files;
    };

    LiveTake(StopFlag stop, std::shared_ptr<Shared> shared, std::shared_ptr<Outcome> outcome, std::thread thread);
    void finish();

    StopFlag stop_;
    std::shared_ptr<Shared> shared_;
    std::shared_ptr<Outcome> outcome_;
    std::thread thread_;
};

} // namespace vantorell_capture::live
