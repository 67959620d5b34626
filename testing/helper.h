// Helper processes for tests: a server, a sound server, a display, a keyring, the program itself.
// A Helper starts one with its standard output and error kept in files, and waits for it by a
// signal that cannot be read half-written: a file it renames into place, a whole line of its
// output, a line down a pipe, or a condition the test polls. Every wait has a deadline long
// enough for a machine that is busy building, and stops early when the helper dies; failure()
// then says what happened and what the helper printed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "testing/testing.h"

namespace vantorell_testing {

// How long a helper may take to become ready, or to finish, on a busy machine.
inline constexpr std::chrono::seconds ready_timeout{60};

// Polls `done` every 20 ms until it holds or `limit` has passed.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = ready_timeout) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

struct HelperOptions {
    std::vector<std::string> argv;  // argv[0] is looked up on PATH
    // Changes to the inherited environment: "NAME=value" sets a variable, "NAME" alone removes it.
    std::vector<std::string> env;
    // When not -1, the helper gets the write end of a pipe as this descriptor, and
    // wait_for_pipe_line() reads what it writes there (e.g. `Xvfb -displayfd 3`).
    int ready_fd = -1;
    // What the helper reads on its standard input (a password, say), then the end; nothing
    // (/dev/null) when empty. At most a pipe's buffer (64 KiB).
    std::string input;
};

class Helper {
public:
    Helper() = default;
    explicit Helper(const HelperOptions& options) { start(options); }
    ~Helper() { stop(); }
    Helper(const Helper&) = delete;
    Helper& operator=(const Helper&) = delete;

    // Starts the helper; false (see failure()) when it could not be started.
    bool start(const HelperOptions& options);

    // Polls `ready` until it holds. False when the helper exits first or the deadline passes.
    bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds timeout = ready_timeout);
    // The content of a file that the helper writes under another name and renames into place.
    std::optional<std::string> wait_for_file(const std::filesystem::path& file,
                                             std::chrono::milliseconds timeout = ready_timeout);
    // The first whole line (ended by a newline) of its standard output or error that contains `text`.
    std::optional<std::string> wait_for_line(std::string_view text, std::chrono::milliseconds timeout = ready_timeout);
    // The first line the helper writes down the ready pipe (without its newline).
    std::optional<std::string> wait_for_pipe_line(std::chrono::milliseconds timeout = ready_timeout);
    // Waits for the helper to end: its exit status, -1 when a signal ended it, nothing when it
    // is still running at the deadline.
    std::optional<int> wait_for_exit(std::chrono::milliseconds timeout = ready_timeout);

    // Sends a signal while the helper runs.
    void signal(int number) const;
    // Ends the helper and the programs it started in its process group: SIGTERM, then SIGKILL
    // when it has not ended within `grace`.
    void stop(std::chrono::milliseconds grace = std::chrono::seconds(10));

    // Started and not yet ended (as far as the last wait saw).
    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    std::string out() const { return read_file(dir_ / "stdout"); }
    std::string err() const { return read_file(dir_ / "stderr"); }
    // Why the last start or wait failed, with everything the helper printed.
    const std::string& failure() const { return failure_; }

private:
    // Reaps the helper when it has ended; true while it runs.
    bool alive();
    void fail(const std::string& why);

    TempDir dir_;
    std::string name_;
    pid_t pid_ = -1;
    int ready_read_ = -1;
    std::string ready_buffer_;
    std::optional<int> status_;  // exit status once reaped (-1 for a signal)
    std::string failure_;
};

} // namespace vantorell_testing
