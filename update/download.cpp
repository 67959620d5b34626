#include "update/download.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "base/error.h"
#include "base/file.h"
#include "base/text.h"
#include "online/http.h"
#include "update/release.h"

extern char** environ;

namespace vantorell_update {
namespace {

using vantorell_base::IoError;
using vantorell_base::path_text;

constexpr const char* helper_path = VANTORELL_HELPER;
constexpr const char* desktop_program = VANTORELL_DESKTOP_PROGRAM;
constexpr std::size_t kept_error_bytes = 64 * 1024;

const char* const not_ours = "the update file is not the one Vantorell downloaded";
const char* const not_verified = "The update could not be verified, so it was not installed.";

// Closes a descriptor on every way out.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

struct Finished {
    int exit_code = -1;  // -1: ended by a signal
    std::string said;    // the start of what it wrote to the kept stream
};

enum class Keep { Err, Out, Nothing };

// Runs a program with an argument vector (no shell), standard input on /dev/null, and collects
// the start of its standard error or of its standard output, the other going to /dev/null (or
// both: a program that leaves a process behind must not hold the pipe open).
std::expected<Finished, std::string> run(const std::vector<std::string>& argv, Keep keep = Keep::Err) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(IoError::last().text());
    Fd read_end(pipe_fds[0]), write_end(pipe_fds[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    for (const int stream : {1, 2}) {
        if ((stream == 1 && keep == Keep::Out) || (stream == 2 && keep == Keep::Err)) {
            posix_spawn_file_actions_adddup2(&actions, write_end.get(), stream);
        } else {
            posix_spawn_file_actions_addopen(&actions, stream, "/dev/null", O_WRONLY, 0);
        }
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int started = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (started != 0) {
        return std::unexpected(fmt::format("could not start {}: {}", argv[0], IoError::from_errno(started).text()));
    }
    write_end.reset();

    Finished done;
    std::array<char, 4096> buffer;
    for (;;) {
        const ssize_t n = ::read(read_end.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        const std::size_t keep = std::min<std::size_t>(static_cast<std::size_t>(n), kept_error_bytes - std::min(kept_error_bytes, done.said.size()));
        done.said.append(buffer.data(), keep);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    done.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return done;
}

// The part of the address after its last slash, or none when that is not a usable file name.
std::optional<std::string> file_name(std::string_view address) {
    const std::size_t slash = address.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? address : address.substr(slash + 1);
    if (name.empty() || name == "." || name.find('\\') != std::string_view::npos) return std::nullopt;
    return std::string(name);
}

bool inside(const std::filesystem::path& file, const std::filesystem::path& folder) {
    auto f = file.begin();
    for (auto d = folder.begin(); d != folder.end(); ++d, ++f) {
        if (d->empty()) continue;  // a trailing separator
        if (f == file.end() || *f != *d) return false;
    }
    return f != file.end();
}

// The media types a release host serves a .deb as.
bool is_package_type(std::string_view content_type) {
    const std::string type = vantorell_base::ascii_lower(vantorell_base::trim(content_type.substr(0, content_type.find(';'))));
    return type == "application/vnd.debian.binary-package" || type == "application/x-debian-package" ||
           type == "application/x-deb" || type == "application/octet-stream";
}

// Removes what downloads killed midway left in the folder: their private ".{name}.{random}.tmp"
// files. The caller holds the folder's lock, so no download of this user is running.
void remove_leftovers(int folder) {
    const int listing = ::dup(folder);
    if (listing < 0) return;
    DIR* dir = ::fdopendir(listing);
    if (dir == nullptr) {
        ::close(listing);
        return;
    }
    ::rewinddir(dir);
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name.size() > 5 && name.starts_with('.') && name.ends_with(".tmp")) ::unlinkat(folder, entry->d_name, 0);
    }
    ::closedir(dir);
}

bool is_deb(const std::filesystem::path& file) {
    const std::string name = file.filename().native();  // the views of its parts point into it
    const auto extension = vantorell_base::split_name(name).extension;
    return extension && vantorell_base::ascii_iequal(*extension, "deb");
}

// A signed package may still be the wrong one: another of the maker's packages, or an older
// release, which would take the user back to what the update was meant to replace.
std::expected<void, std::string> package_fits(const std::filesystem::path& file, std::string_view current) {
    const auto fields = run({"dpkg-deb", "--show", "--showformat=${Package}\\n${Version}\\n", file.string()}, Keep::Out);
    if (!fields || fields->exit_code != 0) return std::unexpected(std::string(not_verified));
    const std::string& text = fields->said;
    const std::size_t line = text.find('\n');
    const std::string package = text.substr(0, line);
    const std::string version(vantorell_base::trim(line == std::string::npos ? std::string_view() : std::string_view(text).substr(line + 1)));
    if (package != "vantorell") return std::unexpected(std::string("The update is not a Vantorell package, so it was not installed."));
    const auto newer = run({"dpkg", "--compare-versions", version, "gt", std::string(current)}, Keep::Nothing);
    if (!newer) return std::unexpected(newer.error());
    if (version.empty() || newer->exit_code != 0) {
        return std::unexpected(fmt::format("The update is Vantorell {}, not newer than this one ({}), so it was not installed.",
                                           vantorell_base::one_line(version, 40), current));
    }
    return {};
}

}  // namespace

std::filesystem::path update_folder() {
    std::filesystem::path cache;
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && *xdg == '/') {
        cache = xdg;
    } else {
        const char* home = std::getenv("HOME");
        cache = std::filesystem::path(home != nullptr && *home != '\0' ? home : ".") / ".cache";
    }
    return cache / "vantorell" / "update";
}

std::expected<void, std::string> prepare_folder(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder.parent_path(), ec);
    if (ec) return std::unexpected(fmt::format("could not create {}: {}", path_text(folder.parent_path()), ec.message()));
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return std::unexpected(fmt::format("could not create {}: {}", path_text(folder), IoError::last().text()));
    }
    struct stat st{};
    if (::lstat(folder.c_str(), &st) != 0) {
        return std::unexpected(fmt::format("could not open {}: {}", path_text(folder), IoError::last().text()));
    }
    if (S_ISLNK(st.st_mode)) return std::unexpected(fmt::format("the update folder {} is a link", path_text(folder)));
    if (!S_ISDIR(st.st_mode)) return std::unexpected(fmt::format("the update folder {} is not a folder", path_text(folder)));
    if (st.st_uid != ::geteuid()) {
        return std::unexpected(fmt::format("the update folder {} belongs to another user", path_text(folder)));
    }
    if ((st.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) {
        return std::unexpected(fmt::format("could not protect {}: {}", path_text(folder), IoError::last().text()));
    }
    return {};
}

std::expected<std::filesystem::path, std::string> download_installer(std::string_view address,
                                                                      const DownloadOptions& options) {
    if (!download_is_allowed(address, options.host)) {
        return std::unexpected(fmt::format("the update is not on {}", options.host));
    }
    const auto name = file_name(address);
    if (!name) return std::unexpected(std::string("the update link has no file name"));
    if (auto ready = prepare_folder(options.folder); !ready) return std::unexpected(ready.error());
    // One download at a time per user, across processes: the lock goes with the process, so a
    // download killed midway leaves only its file, which the next one removes.
    const Fd folder(::open(options.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    if (folder.get() < 0) return std::unexpected(fmt::format("could not open {}: {}", path_text(options.folder), IoError::last().text()));
    while (::flock(folder.get(), LOCK_EX) != 0) {
        if (errno != EINTR) return std::unexpected(fmt::format("could not lock {}: {}", path_text(options.folder), IoError::last().text()));
    }
    remove_leftovers(folder.get());

    // Private until complete: an exclusive 0600 file under a name nobody can guess, renamed over
    // the final name only once the whole package is on disk. The folder is ours alone, so a link
    // found under the final name is replaced itself, never followed out of the folder.
    const auto target = options.folder / *name;
    auto file = vantorell_base::Replacement::begin(target, {.mode = 0600u, .suffix = {}, .follow_links = false});
    if (!file) return std::unexpected(fmt::format("could not create a file in {}: {}", path_text(options.folder), file.error().text()));

    namespace http = vantorell_online::http;
    http::Request request;
    request.url = std::string(address);
    // The cap bounds the size; the time depends on the line, so a stalled transfer ends it.
    request.timeout = std::chrono::milliseconds(0);
    request.connect_timeout = std::chrono::seconds(30);
    request.stall = http::StallLimit{1024, std::chrono::seconds(60)};
    request.sized = options.whole;
    request.ca_file = options.ca_file;
    request.into = http::FileSink{file->fd(), options.max_bytes};
    // Every way out before the commit removes the unfinished file.
    auto reply = http::send(request);
    if (!reply) return std::unexpected(reply.error().text);
    // Only the package itself, whole: not a redirect, an empty answer or a web page.
    if (reply->status != 200) return std::unexpected(fmt::format("{}: status code {}", address, reply->status));
    if (!is_package_type(reply->content_type)) {
        return std::unexpected(reply->content_type.empty()
                                   ? fmt::format("{}: the server did not say what it sent", address)
                                   : fmt::format("{}: the server sent {} instead of a package", address,
                                                 vantorell_base::one_line(reply->content_type, 80)));
    }
    if (!reply->end_marked) {
        return std::unexpected(fmt::format("{}: the server did not say where the package ends, so it may be cut short", address));
    }
    if (auto saved = file->commit(); !saved) {
        return std::unexpected(fmt::format("could not save {}: {}", path_text(target), saved.error().text()));
    }
    return target;
}

bool signature_is_valid(const std::filesystem::path& package, const VerifyFolders& folders) {
    std::vector<std::string> argv{"debsig-verify", "--quiet"};
    if (!folders.policies.empty()) argv.insert(argv.end(), {"--policies-dir", folders.policies.string()});
    if (!folders.keyrings.empty()) argv.insert(argv.end(), {"--keyrings-dir", folders.keyrings.string()});
    argv.push_back(package.string());
    const auto done = run(argv);
    return done && done->exit_code == 0;
}

std::vector<std::string> relaunch_command(pid_t pid, const std::filesystem::path& program) {
    // -f: setsid forks, so its own process ends at once and the shell belongs to no one here.
    return {"setsid", "-f", "sh", "-c",
            "while kill -0 \"$1\" 2>/dev/null; do sleep 0.2; done; sleep 0.4; exec \"$2\"",
            "sh", std::to_string(pid), program.string()};
}

std::expected<void, std::string> start_relaunch(pid_t pid, const std::filesystem::path& program) {
    const auto done = run(relaunch_command(pid, program), Keep::Nothing);
    if (!done) return std::unexpected(done.error());
    if (done->exit_code != 0) return std::unexpected(std::string("could not start the shell that reopens Vantorell"));
    return {};
}

std::expected<void, std::string> install_update(const std::filesystem::path& package, const InstallOptions& options) {
    std::error_code ec1, ec2;
    const auto file = std::filesystem::canonical(package, ec1);
    const auto folder = std::filesystem::canonical(options.folder, ec2);
    if (ec1 || ec2 || !inside(file, folder) || !is_deb(file)) return std::unexpected(std::string(not_ours));

    // Checked here before any password is asked for; the helper checks its own copy again.
    if (!signature_is_valid(file, options.verify)) return std::unexpected(std::string(not_verified));
    if (auto fit = package_fits(file, options.current.empty() ? current_version() : options.current); !fit) {
        return std::unexpected(std::move(fit.error()));
    }

    const std::string helper = options.helper.empty() ? std::string(helper_path) : options.helper.string();
    const auto done = run({options.pkexec, helper, file.string()});
    if (!done) return std::unexpected(done.error());
    if (done->exit_code == 126) return std::unexpected(std::string("The update was cancelled."));
    if (done->exit_code != 0) {
        const std::string text = vantorell_base::lossy_utf8(done->said);
        const std::string_view said = vantorell_base::trim(text);
        return std::unexpected(said.empty() ? std::string("The update did not install.")
                                            : fmt::format("The update did not install. {}", vantorell_base::one_line(said)));
    }
    const auto program = options.program.empty() ? std::filesystem::path(desktop_program) : options.program;
    return start_relaunch(options.pid, program);
}

}  // namespace vantorell_update
