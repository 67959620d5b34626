/*
 * Runs one child program at a time for a test and waits for signs that it is ready. start() sends
 * its output to two files and can give it a ready pipe; the wait functions then poll a condition,
 * those files or that pipe until a deadline. alive() is where an ended child is normally reaped,
 * and it sets the pid_ and status_ that the other methods go by. A wait that gives up leaves its
 * reason, with the child's output, in failure_, except wait_for_exit, which just returns empty.
 * stop() ends the child and closes the pipe.
 */
#include "testing/helper.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace vantorell_testing {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto poll_interval = std::chrono::milliseconds(20);

// The inherited environment with `changes` applied.
std::vector<std::string> environment(const std::vector<std::string>& changes) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    for (const std::string& change : changes) {
        // A change without '=' is taken whole as a name and only removes the variable: "LANG=C"
        // replaces LANG, "LANG" unsets it.
        const std::string name = change.substr(0, change.find('='));
        // The '=' is part of the comparison, so changing LANG leaves LANGUAGE alone.
        std::erase_if(env, [&](const std::string& entry) { return entry.starts_with(name + "="); });
        if (change.find('=') != std::string::npos) env.push_back(change);
    }
    return env;
}

// The first whole line of `text` that holds `needle`.
std::optional<std::string> find_line(const std::string& text, std::string_view needle) {
    std::size_t start = 0;
    // Text after the last newline is not searched, so a line still being written is not returned
    // half finished; a later poll finds it whole.
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string_view line(text.data() + start, end - start);
        if (line.find(needle) != std::string_view::npos) return std::string(line);
    }
    return std::nullopt;
}

} // namespace

bool Helper::start(const HelperOptions& options) {
    // Ends an earlier child and closes its ready pipe before the state below is reset, so one
    // Helper can be started again.
    stop();
    failure_.clear();
    status_.reset();
    ready_buffer_.clear();
    name_ = options.argv.empty() ? "helper" : options.argv.front();
    if (options.argv.empty()) {
        fail("no program to start");
        return false;
    }

    int ready_pipe[2] = {-1, -1};
    if (options.ready_fd >= 0) {
        if (::pipe2(ready_pipe, O_CLOEXEC) != 0) {
            fail(std::string("could not make the ready pipe: ") + std::strerror(errno));
            return false;
        }
        // dup2 onto the same number would keep close-on-exec set: move the write end away first.
        if (ready_pipe[1] == options.ready_fd) {
            const int moved = ::fcntl(ready_pipe[1], F_DUPFD_CLOEXEC, options.ready_fd + 1);
            ::close(ready_pipe[1]);
            ready_pipe[1] = moved;
        }
    }

    // The input waits in the pipe before the helper starts, so that writing it can neither block
    // nor meet a helper that has already gone.
    int input_pipe[2] = {-1, -1};
    if (!options.input.empty()) {
        if (::pipe2(input_pipe, O_CLOEXEC) != 0) {
            fail(std::string("could not make the input pipe: ") + std::strerror(errno));
            return false;
        }
        ::fcntl(input_pipe[1], F_SETFL, O_NONBLOCK);
        // The pipe is non-blocking, so input larger than its capacity gives a short count or -1
        // instead of hanging. Closing the write end afterwards lets the child see end of file
        // after the last byte.
        const ssize_t written = ::write(input_pipe[1], options.input.data(), options.input.size());
        ::close(input_pipe[1]);
        if (written != static_cast<ssize_t>(options.input.size())) {
            ::close(input_pipe[0]);
            if (ready_pipe[0] >= 0) ::close(ready_pipe[0]);
            if (ready_pipe[1] >= 0) ::close(ready_pipe[1]);
            fail("its input does not fit in a pipe");
            return false;
        }
    }

    std::vector<std::string> args = options.argv;
    std::vector<char*> argv;
    // These pointers lead into the strings of args, as envp's do into env, so neither vector may
    // change before the spawn call.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = environment(options.env);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    const std::string out = (dir_ / "stdout").string();
    const std::string err = (dir_ / "stderr").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (input_pipe[0] >= 0) {
        posix_spawn_file_actions_adddup2(&actions, input_pipe[0], 0);
    } else {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    // Truncating gives each run empty files, so a wait cannot match a line printed by an earlier
    // run.
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    // The duplicate has no close-on-exec flag and so survives into the program, while both
    // original pipe ends close there.
    if (options.ready_fd >= 0) posix_spawn_file_actions_adddup2(&actions, ready_pipe[1], options.ready_fd);
    // Its own process group, so that a terminal's ctrl-c reaches the test and not the helper.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    // Zero makes the child's own pid its group id, which stop() relies on when it signals -pid_.
    posix_spawnattr_setpgroup(&attributes, 0);
    const int spawned = ::posix_spawnp(&pid_, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its copy of the write end, or reading would never reach end of file
    // once the child has gone.
    if (ready_pipe[1] >= 0) ::close(ready_pipe[1]);
    if (input_pipe[0] >= 0) ::close(input_pipe[0]);
    ready_read_ = ready_pipe[0];
    // posix_spawnp returns the error number itself, so the message is made from that and not from
    // errno.
    if (spawned != 0) {
        pid_ = -1;
        fail(std::string("could not start it: ") + std::strerror(spawned));
        return false;
    }
    return true;
}

// Also collects the exit status. After the child is reaped pid_ becomes -1, so no later signal can
// hit a process that was given the same number. An exit with 3 stores 3; death by a signal stores
// -1.
bool Helper::alive() {
    if (pid_ <= 0) return false;
    int status = 0;
    const pid_t reaped = ::waitpid(pid_, &status, WNOHANG);
    if (reaped == 0 || (reaped < 0 && errno == EINTR)) return true;
    status_ = reaped == pid_ && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    pid_ = -1;
    return false;
}

void Helper::fail(const std::string& why) {
    failure_ = name_ + ": " + why;
    const std::string printed_out = out();
    const std::string printed_err = err();
    if (!printed_out.empty()) failure_ += "\n--- its standard output:\n" + printed_out;
    if (!printed_err.empty()) failure_ += "\n--- its standard error:\n" + printed_err;
}

bool Helper::wait_until(const std::function<bool()>& ready, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        // Asked before alive(), so a condition that already holds counts even if the child has
        // ended, and is tried once even with a zero timeout.
        if (ready()) return true;
        if (!alive()) {
            // Without a status no child was ever reaped since start(), as after a failed spawn.
            fail(status_ ? "ended with status " + std::to_string(*status_) + " before it was ready"
                         : "is not running");
            return false;
        }
        if (Clock::now() >= deadline) {
            // Whole seconds only: 1500 ms is reported as 1 s.
            fail("not ready after " + std::to_string(timeout.count() / 1000) + " s");
            return false;
        }
        std::this_thread::sleep_for(poll_interval);
    }
}

std::optional<std::string> Helper::wait_for_file(const std::filesystem::path& file, std::chrono::milliseconds timeout) {
    if (!wait_until([&] { return std::filesystem::exists(file); }, timeout)) return std::nullopt;
    return read_file(file);
}

std::optional<std::string> Helper::wait_for_line(std::string_view text, std::chrono::milliseconds timeout) {
    std::optional<std::string> line;
    const auto found = [&] {
        line = find_line(err(), text);
        if (!line) line = find_line(out(), text);
        return line.has_value();
    };
    if (!wait_until(found, timeout) && !found()) return std::nullopt;  // it may print and exit at once
    // When the last look found the line, wait_until had already recorded a failure.
    failure_.clear();
    return line;
}

std::optional<std::string> Helper::wait_for_pipe_line(std::chrono::milliseconds timeout) {
    if (ready_read_ < 0) {
        fail("has no ready pipe");
        return std::nullopt;
    }
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        // The buffer comes first because one read may bring several lines. After "a\nb\n" this
        // call returns "a" and the next returns "b" without touching the pipe.
        if (const auto end = ready_buffer_.find('\n'); end != std::string::npos) {
            std::string line = ready_buffer_.substr(0, end);
            ready_buffer_.erase(0, end + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            fail("wrote no line down its ready pipe within " + std::to_string(timeout.count() / 1000) + " s");
            return std::nullopt;
        }
        pollfd fd{ready_read_, POLLIN, 0};
        // Waits at most 200 ms at a time, which also keeps the value within int; the loop then
        // checks the deadline again.
        const int polled = ::poll(&fd, 1, static_cast<int>(std::min<long long>(left.count(), 200)));
        if (polled < 0 && errno != EINTR) {
            fail(std::string("could not read its ready pipe: ") + std::strerror(errno));
            return std::nullopt;
        }
        if (polled <= 0) continue;
        char buffer[256];
        const ssize_t n = ::read(ready_read_, buffer, sizeof buffer);
        if (n > 0) {
            ready_buffer_.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            // Every writer closed the pipe: the helper ended, or it will never write.
            wait_for_exit(std::chrono::seconds(5));
            // The status is added only if the child ended during the wait above.
            fail("closed its ready pipe without a whole line" +
                 (status_ ? " and ended with status " + std::to_string(*status_) : std::string()));
            return std::nullopt;
        }
    }
}

// An empty result means the child still runs at the deadline, or that none was started. A child
// killed by a signal gives -1.
std::optional<int> Helper::wait_for_exit(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (alive()) {
        if (Clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(poll_interval);
    }
    return status_;
}

void Helper::signal(int number) const {
    // The guard matters because kill() treats 0 and -1 as many processes. Unlike stop(), this
    // reaches the child alone, not its group.
    if (pid_ > 0) ::kill(pid_, number);
}

void Helper::stop(std::chrono::milliseconds grace) {
    // The whole process group, so that the programs of a shell pipeline end with it.
    const auto send = [this](int number) {
        // A negative pid addresses the group; if that fails, the child alone is signalled.
        if (::kill(-pid_, number) != 0) ::kill(pid_, number);
    };
    if (alive()) {
        send(SIGTERM);
        // Tests whether there is a status, not its value, so an exit with 0 also spares the child
        // the SIGKILL.
        if (!wait_for_exit(grace)) {
            send(SIGKILL);
            int status = 0;
            // Blocks until the killed child is reaped, trying again when a signal interrupts the
            // wait.
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
            status_ = -1;
            pid_ = -1;
        }
    }
    // Done even when the child had already ended or never started, since start() keeps the read
    // end in both cases.
    if (ready_read_ >= 0) {
        ::close(ready_read_);
        ready_read_ = -1;
    }
}

} // namespace vantorell_testing
