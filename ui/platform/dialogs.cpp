/*
 * Runs zenity as a child process and collects the path it prints. start spawns it with its
 * standard output on a pipe and keeps the process id and the read end; poll, called repeatedly,
 * drains the pipe and reports once the child has exited. A positive pid_ means a dialog is open,
 * and poll resets it so that start can be used again.
 */
#include "ui/platform/dialogs.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/error.h"

extern "C" char** environ;

namespace vantorell_ui {

std::string start_failure(std::string_view purpose, std::string_view program, int error) {
    if (error == ENOENT) return fmt::format("{} needs {}, which is not installed.", purpose, program);
    return fmt::format("{} could not start {}: {}", purpose, program, vantorell_base::IoError::from_errno(error).text());
}

std::vector<std::string> zenity_arguments(const DialogRequest& request, std::uint64_t parent_window) {
    std::vector<std::string> args = {"--file-selection", "--modal"};
    if (parent_window != 0) args.push_back(fmt::format("--attach={}", parent_window));
    switch (request.kind) {
    case DialogRequest::Kind::Save:
        args.push_back("--save");
        // A name with a folder before it opens the dialog in that folder.
        if (!request.start_folder.empty()) {
            // With an empty suggested name the join ends in a slash, which still names the folder.
            args.push_back("--filename=" + (request.start_folder / request.suggested_name).native());
        } else if (!request.suggested_name.empty()) {
            args.push_back("--filename=" + request.suggested_name);
        }
        break;
    case DialogRequest::Kind::Folder:
        args.push_back("--directory");
        break;
    case DialogRequest::Kind::OpenFile:
        break;
    }
    for (const FileFilter& filter : request.filters) {
        // A filter "Audio" with wav and mp3 becomes "Audio | *.wav *.mp3".
        std::string text = filter.name + " |";
        for (const std::string& extension : filter.extensions) text += " *." + extension;
        args.push_back("--file-filter=" + text);
    }
    return args;
}

ZenityDialog::~ZenityDialog() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        // Waiting after the signal reaps the child, so no zombie process remains.
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    if (out_ >= 0) ::close(out_);
}

std::expected<void, std::string> ZenityDialog::start(const DialogRequest& request, std::uint64_t parent_window) {
    constexpr std::string_view purpose = "The file dialog";
    if (pid_ > 0) return std::unexpected("A file dialog is open already.");
    int pipe_fds[2];
    // Close-on-exec keeps both ends out of other programs started meanwhile; the copy made on
    // descriptor 1 below does not carry the flag, so zenity keeps its output.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(start_failure(purpose, "zenity", errno));
    std::vector<std::string> args = zenity_arguments(request, parent_window);
    args.insert(args.begin(), "zenity");
    std::vector<char*> argv;
    // These pointers refer to the strings in args, which must stay unchanged until the spawn
    // returns.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    // The error number is the return value here, not errno.
    const int spawned = posix_spawnp(&pid, "zenity", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    if (spawned != 0) {
        ::close(pipe_fds[0]);
        return std::unexpected(start_failure(purpose, "zenity", spawned));
    }
    ::fcntl(pipe_fds[0], F_SETFL, O_NONBLOCK);
    // Members are set only after a successful spawn, so a failed start leaves the object closed.
    pid_ = pid;
    out_ = pipe_fds[0];
    output_.clear();
    return {};
}

void ZenityDialog::read_available() {
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(out_, buffer, sizeof buffer);
        if (n > 0) {
            output_.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return;  // nothing more for now, or the end
    }
}

std::optional<std::optional<std::filesystem::path>> ZenityDialog::poll() {
    if (pid_ <= 0) return std::nullopt;
    // Draining on every call keeps the child from blocking on a full pipe.
    read_available();
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return std::nullopt;
    // Output written between the first read and the exit is still in the pipe, so it is read again
    // before closing.
    read_available();
    ::close(out_);
    out_ = -1;
    pid_ = -1;
    std::string chosen = std::move(output_);
    output_.clear();
    // Only the newline that ends zenity's output is dropped; one belonging to the file name stays.
    if (!chosen.empty() && chosen.back() == '\n') chosen.pop_back();
    // A death by signal, a nonzero exit code and empty output all count as cancelled: the outer
    // optional is set and the inner one is empty.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || chosen.empty()) {
        return std::optional<std::filesystem::path>();
    }
    return std::optional<std::filesystem::path>(std::filesystem::path(chosen));
}

} // namespace vantorell_ui
