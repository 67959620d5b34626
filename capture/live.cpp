/*
 * Runs the blocking recorder on a thread of its own and links it to the caller's handle through
 * three shared objects: a stop flag, a set of status atomics and an outcome. The recorder's
 * callbacks fill the status and, under a mutex, the lists of warnings and file notes. The thread
 * stores its result before it raises `ended`, and poll reads the result only after seeing that
 * flag and joining. Assigning to a handle or destroying it stops and joins its take first.
 */
#include "capture/live.h"

#include <pthread.h>

#include <system_error>

#include <fmt/format.h>

namespace vantorell_capture::live {

LiveTake::LiveTake(StopFlag stop, std::shared_ptr<Shared> shared, std::shared_ptr<Outcome> outcome, std::thread thread)
    : stop_(std::move(stop)), shared_(std::move(shared)), outcome_(std::move(outcome)), thread_(std::move(thread)) {}

std::expected<LiveTake, CaptureError> LiveTake::start(RecordOptions options) {
    return start(device::system_host(), std::move(options));
}

std::expected<LiveTake, CaptureError> LiveTake::start(device::Host& host, RecordOptions options) {
    if (options.path.empty()) return std::unexpected(CaptureError::message("choose where the recording should be saved"));
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto shared = std::make_shared<Shared>();
    auto outcome = std::make_shared<Outcome>();
    try {
        // The host is captured by reference and must outlive the take. The shared pointers are
        // copied, so moving the handle does not disturb the running thread.
        std::thread thread([&host, options = std::move(options), stop, shared, outcome] {
            pthread_setname_np(pthread_self(), "take");
            try {
                outcome->result = record_until(
                    host, options, stop,
                    [&shared](std::uint64_t ms, float peak, float rms) {
                        // Each status holds the peak since the one before it, so their highest
                        // is the take's. Only this thread writes it.
                        if (peak > shared->peak_db.load()) shared->peak_db.store(peak);
                        shared->rms_db.store(rms);
                        // Stored last, so a reader that sees a new time also sees the levels
                        // stored with it, or later ones.
                        shared->elapsed_ms.store(ms);
                    },
                    [&outcome](const device::DeviceError& warning) {
                        std::lock_guard lock(outcome->warnings_mutex);
                        outcome->warnings.push_back(warning);
                    },
                    [&outcome](const std::filesystem::path& full, const std::filesystem::path& next) {
                        std::lock_guard lock(outcome->warnings_mutex);
                        outcome->next_files.push_back(next_file_note(full, next));
                    });
            } catch (...) {
                // Reported by poll as an unexpected end.
            }
            // Must come after the result is stored, and must also run after an exception, or poll
            // would wait forever.
            outcome->ended.store(true);
        });
        return LiveTake(std::move(stop), std::move(shared), std::move(outcome), std::move(thread));
    } catch (const std::system_error& e) {
        return std::unexpected(CaptureError::message(fmt::format("could not start the recording thread: {}", e.what())));
    }
}

LiveTake& LiveTake::operator=(LiveTake&& other) noexcept {
    if (this != &other) {
        // Assigning over a std::thread that is still joinable terminates the program, so the old
        // take is ended first. This blocks until its file is finished.
        finish();
        stop_ = std::move(other.stop_);
        shared_ = std::move(other.shared_);
        outcome_ = std::move(other.outcome_);
        thread_ = std::move(other.thread_);
    }
    return *this;
}

LiveTake::~LiveTake() { finish(); }

void LiveTake::finish() {
    // A moved-from handle has no flag and no joinable thread, so both steps are skipped. The same
    // goes for the join once poll has done it.
    if (stop_) stop_->store(true);
    if (thread_.joinable()) thread_.join();
}

void LiveTake::stop() {
    if (stop_) stop_->store(true);
}

std::optional<LiveTake::Result> LiveTake::poll() {
    // The thread is tested first because a moved-from handle has no outcome to read. After the
    // join it is no longer joinable, which is what limits the result to one call.
    if (!thread_.joinable() || !outcome_->ended.load()) return std::nullopt;
    thread_.join();
    if (!outcome_->result) return Result(std::unexpected(CaptureError::message("the recording thread stopped unexpectedly")));
    return std::move(*outcome_->result);
}

std::vector<device::DeviceError> LiveTake::warnings() {
    std::vector<device::DeviceError> taken;
    if (!outcome_) return taken;
    std::lock_guard lock(outcome_->warnings_mutex);
    // Swapping with an empty list takes and clears in one step, so a warning added meanwhile is
    // neither lost nor given twice.
    taken.swap(outcome_->warnings);
    return taken;
}

std::vector<std::string> LiveTake::next_files() {
    std::vector<std::string> taken;
    if (!outcome_) return taken;
    std::lock_guard lock(outcome_->warnings_mutex);
    taken.swap(outcome_->next_files);
    return taken;
}

} // namespace vantorell_capture::live
