/*
 * Runs external programs for tests and builds the file, quoting and audio helpers on top. A
 * command goes from shell() to run(), which starts it through spawn() and drains both of its
 * output pipes before reaping it. Failures of the harness itself are turned into exit code 127
 * with a sentence in the error text, so callers can tell them from an ordinary answer. must() and
 * sox_true_peak() report failures to the current test and then carry on.
 */
#include "testing/testing.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

// Handed to each spawned program, so changes made with setenv before run() reach it.
extern char** environ;

namespace vantorell_testing {

TempDir::TempDir() {
    // mkdtemp overwrites the six X characters in place, so it needs a writable string, which then
    // holds the real name.
    std::string pattern = (std::filesystem::temp_directory_path() / "vantorell-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    // The overload with an error code does not throw on a failed removal, which in a destructor
    // would end the process.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

namespace {

std::string system_text(int code) { return std::error_code(code, std::generic_category()).message(); }

// Starts `argv` with its output and errors into the pipes' write ends. A busy machine may refuse
// a new process for a moment (EAGAIN, ENOMEM): that is retried for a while, not taken for the
// program's failure.
int spawn(const std::vector<std::string>& argv, int out, int err, pid_t& pid) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // The copies made by dup2 lose the close-on-exec flag, so the program keeps 1 and 2 while the
    // original pipe ends close when it starts.
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    posix_spawn_file_actions_adddup2(&actions, err, 2);
    std::vector<char*> args;
    // These pointers borrow the strings in `argv`, which must stay unchanged until the spawn
    // returns.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int spawned = 0;
    // At most 50 tries, 100 ms apart, make about five seconds. Other errors, such as a missing
    // program, leave the loop at once.
    for (int attempt = 0; attempt < 50; ++attempt) {
        // posix_spawnp returns the error number instead of setting errno, so that value is what
        // the caller gets.
        spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
        if (spawned != EAGAIN && spawned != ENOMEM) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    posix_spawn_file_actions_destroy(&actions);
    return spawned;
}

} // namespace

CommandResult run(const std::vector<std::string>& argv) {
    CommandResult result;
    // Holds for every early return below; it is replaced once the program has run and been reaped.
    result.exit_code = 127;
    int out_pipe[2], err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
        result.err = "could not start " + argv[0] + ": no pipe: " + system_text(errno);
        return result;
    }
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
        result.err = "could not start " + argv[0] + ": no pipe: " + system_text(errno);
        ::close(out_pipe[0]);
        ::close(out_pipe[1]);
        return result;
    }
    pid_t pid = 0;
    // This process must close its own write ends after the spawn: while one stays open, the reads
    // below never meet the end of the output.
    const int spawned = spawn(argv, out_pipe[1], err_pipe[1], pid);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (spawned != 0) {
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        result.err = "could not start " + argv[0] + ": " + system_text(spawned);
        return result;
    }
    // Both pipes are watched together. Reading one to its end first could hang, with the program
    // blocked on the other, full pipe.
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_count = 2;
    char buffer[65536];
    std::string lost;
    // Shared by poll and read over the whole run: 499 waits of 10 ms, about five seconds, before
    // the output is given up.
    int refusals = 0;
    while (open_count > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            // Short of kernel memory on a loaded machine: wait a moment and watch again.
            if ((errno == ENOMEM || errno == EAGAIN) && ++refusals < 500) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            lost = "the output could not be watched: " + system_text(errno);
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // A finished pipe has descriptor -1, which poll skips. POLLHUP counts as readable
            // because a closed pipe may report only that, and the read then returns 0.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n < 0 && (errno == EAGAIN || errno == ENOMEM) && ++refusals < 500) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            } else if (n == 0 || errno != EINTR) {
                if (n < 0) lost = "the output could not be read: " + system_text(errno);
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    // Pipes are still open here only after a failed poll. Closing them before waitpid keeps the
    // program from blocking forever on a full pipe that nobody reads.
    for (const pollfd& fd : fds) {
        if (fd.fd >= 0) ::close(fd.fd);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (WIFSIGNALED(status)) {
        const int signal = WTERMSIG(status);
        result.err += "\n" + argv[0] + " was ended by signal " + std::to_string(signal) + " (" + ::strsignal(signal) + ")";
    }
    // A lost output is the harness's failure, not the program's answer: never report it as one.
    if (!lost.empty()) {
        result.exit_code = 127;
        result.err += "\n" + argv[0] + ": " + lost;
    }
    return result;
}

CommandResult shell(const std::string& command) { return run({"/bin/sh", "-c", command}); }

// Inside single quotes the shell takes everything literally except the quote itself, so that one
// closes the string, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
std::string quote(const std::string& value) {
    std::string out = "'";
    for (char c : value) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

void must(const std::string& command) {
    const auto result = shell(command);
    if (result.exit_code != 0) {
        ADD_FAILURE() << "command failed (" << result.exit_code << "): " << command << "\n" << result.err;
    }
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool have_program(const std::string& program) {
    return shell("command -v " + quote(program) + " >/dev/null 2>&1").exit_code == 0;
}

double sox_true_peak(const std::filesystem::path& path) {
    const auto rate = run({"sox", "--i", "-r", path.string()});
    EXPECT_EQ(rate.exit_code, 0) << rate.err;
    const auto result = run({"sox", "-R", path.string(), "-n", "gain", "-6", "rate", "-v",
                             std::to_string(4 * std::stol(rate.out)), "stat"});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    // Looks in the error text because sox's stat effect prints there. A missing key gives NaN, not
    // a zero that would pass for silence.
    const auto value = [&](const std::string& key) {
        const auto at = result.err.find(key);
        return at == std::string::npos ? std::nan("") : std::stod(result.err.substr(at + key.size()));
    };
    // The lowest sample is usually negative, so magnitudes are compared, then the 6 dB are given
    // back: extremes of 0.5 and -0.6 give 0.6 × 1.995, about 1.197.
    return std::max(std::fabs(value("Maximum amplitude:")), std::fabs(value("Minimum amplitude:"))) *
           std::pow(10.0, 6.0 / 20.0);
}

} // namespace vantorell_testing
