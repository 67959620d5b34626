#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <charconv>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

namespace vantorell_base {

std::expected<std::string, IoError> read_capped(const std::filesystem::path& path, std::size_t max_bytes) {
    const auto failed = [&](std::string_view why, int code) {
        return std::unexpected(IoError::with_message(fmt::format("could not read {}: {}", path_text(path), why), code));
    };
    // O_NONBLOCK: opening a FIFO does not wait for a writer (nor a device for its line).
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        const IoError error = IoError::last();
        return failed(error.text(), error.code());
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    const auto too_large = [&] { return failed(fmt::format("it holds more than {} MiB", max_bytes >> 20), 0); };
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        const IoError error = IoError::last();
        return failed(error.text(), error.code());
    }
    if (!S_ISREG(info.st_mode)) return failed("it is not a regular file", 0);
    if (static_cast<std::uint64_t>(info.st_size) > max_bytes) return too_large();
    // Room for the stated size and one byte more, to see the end without growing the buffer;
    // files that state no size (those of /proc) grow it as they go.
    std::string bytes;
    const std::size_t room = info.st_size > 0 ? static_cast<std::size_t>(info.st_size) + 1 : std::size_t{65536};
    std::size_t used = 0;
    for (;;) {
        if (used == bytes.size()) {
            if (used > max_bytes) return too_large();
            bytes.resize(std::max(room, used + std::min<std::size_t>(used, max_bytes - used + 1)));
        }
        const ssize_t n = ::read(fd, bytes.data() + used, bytes.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            const IoError error = IoError::last();
            return failed(error.text(), error.code());
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    if (used > max_bytes) return too_large();
    bytes.resize(used);
    return bytes;
}

std::filesystem::path temporary_sibling(const std::filesystem::path& target) {
    static thread_local std::mt19937_64 random{std::random_device{}()};
    auto name = fmt::format(".{}.{:016x}.tmp", target.filename().native(), random());
    return target.parent_path() / name;
}

std::filesystem::path replacement_target(const std::filesystem::path& path) {
    std::filesystem::path at = path;
    // As many links as the system itself follows before it gives up on a loop.
    for (int hop = 0; hop < 40; ++hop) {
        struct stat info {};
        if (::lstat(at.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return at;
        std::error_code error;
        const std::filesystem::path next = std::filesystem::read_symlink(at, error);
        if (error) return at;
        at = next.is_absolute() ? next : at.parent_path() / next;
    }
    return at;
}

namespace {

// Whether what stands at `path` may be renamed over: nothing, a regular file, or (when links are
// not followed, so that the link itself is what is replaced) a link. A device, a FIFO, a socket
// or a folder is never replaced, nor is a link that still leads on after as many links as the
// system follows. A path that cannot be looked at is left to the writing itself, whose error
// then says why.
bool replaceable(const std::filesystem::path& path, bool link_itself) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return true;
    return S_ISREG(info.st_mode) || (link_itself && S_ISLNK(info.st_mode));
}

IoError not_replaceable(const std::filesystem::path& asked, const std::filesystem::path& resolved) {
    if (asked == resolved) {
        return IoError::with_message(
            fmt::format("{} is not a regular file, so it was not replaced", path_text(asked)), EINVAL);
    }
    return IoError::with_message(fmt::format("{} is a link to {}, which is not a regular file, so it was not replaced",
                                             path_text(asked), path_text(resolved)),
                                 EINVAL);
}

} // namespace

std::expected<Replacement, IoError> Replacement::begin(const std::filesystem::path& target, Options options) {
    const std::filesystem::path resolved = options.follow_links ? replacement_target(target) : target;
    if (!replaceable(resolved, !options.follow_links)) return std::unexpected(not_replaceable(target, resolved));
    // A random name is taken only by a collision; a few tries settle it.
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::filesystem::path sibling = temporary_sibling(resolved);
        sibling += options.suffix;
        auto created = create(resolved, std::move(sibling), options);
        if (created || created.error().code() != EEXIST) return created;
    }
    return std::unexpected(IoError::from_errno(EEXIST));
}

std::expected<Replacement, IoError> Replacement::begin_at(const std::filesystem::path& target,
                                                          const std::filesystem::path& sibling, Options options) {
    const std::filesystem::path resolved = options.follow_links ? replacement_target(target) : target;
    if (!replaceable(resolved, !options.follow_links)) return std::unexpected(not_replaceable(target, resolved));
    return create(resolved, resolved.parent_path() / sibling.filename(), options);
}

std::expected<Replacement, IoError> Replacement::create(std::filesystem::path target, std::filesystem::path sibling,
                                                        const Options& options) {
    std::optional<unsigned> mode = options.mode;
    if (!mode) {
        struct stat info {};
        if (::stat(target.c_str(), &info) == 0) mode = info.st_mode & 07777;
        else if (errno != ENOENT) return std::unexpected(IoError::last());
    }
    // O_EXCL: never write through a link planted under the sibling's name, nor into a file that
    // someone else is filling. Owner-only until the final mode is known.
    const mode_t initial = mode ? static_cast<mode_t>(*mode | S_IRUSR | S_IWUSR) : 0666;
    const int fd = ::open(sibling.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode ? 0600 : 0666);
    if (fd < 0) return std::unexpected(IoError::last());
    Replacement replacement(std::move(target), std::move(sibling), fd, mode);
    if (mode && ::fchmod(fd, initial) != 0) return std::unexpected(IoError::last());
    return replacement;
}

Replacement::Replacement(Replacement&& other) noexcept
    : target_(std::move(other.target_)),
      sibling_(std::move(other.sibling_)),
      fd_(std::exchange(other.fd_, -1)),
      mode_(other.mode_),
      synced_(other.synced_),
      done_(std::exchange(other.done_, true)) {}

Replacement::~Replacement() {
    if (fd_ >= 0) ::close(fd_);
    if (!done_) ::unlink(sibling_.c_str());
}

std::expected<void, IoError> Replacement::sync() {
    if (done_ || fd_ < 0) return std::unexpected(IoError::from_errno(EBADF));
    if (mode_ && ::fchmod(fd_, static_cast<mode_t>(*mode_)) != 0) return std::unexpected(IoError::last());
    if (::fsync(fd_) != 0) return std::unexpected(IoError::last());
    if (::close(std::exchange(fd_, -1)) != 0 && errno != EINTR) return std::unexpected(IoError::last());
    synced_ = true;
    return {};
}

std::expected<void, IoError> Replacement::commit() {
    if (done_) return std::unexpected(IoError::from_errno(EBADF));
    if (!synced_) {
        if (auto synced = sync(); !synced) return synced;
    }
    // Looked at again: something else may have been put in the file's place while it was written.
    // A link there now is replaced itself, never what it leads to.
    if (!replaceable(target_, true)) return std::unexpected(not_replaceable(target_, target_));
    if (::rename(sibling_.c_str(), target_.c_str()) != 0) return std::unexpected(IoError::last());
    done_ = true;
    return {};
}

namespace {

std::expected<void, IoError> replace_with_mode(const std::filesystem::path& target, std::string_view bytes,
                                               std::optional<unsigned> mode) {
    auto replacement = Replacement::begin(target, {.mode = mode, .suffix = {}});
    if (!replacement) return std::unexpected(replacement.error());
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(replacement->fd(), bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(IoError::last());
        }
        done += static_cast<std::size_t>(n);
    }
    return replacement->commit();
}

} // namespace

std::expected<void, IoError> replace_file(const std::filesystem::path& target, std::string_view bytes) {
    return replace_with_mode(target, bytes, std::nullopt);
}

std::expected<void, IoError> replace_file(const std::filesystem::path& target, std::string_view bytes,
                                          unsigned mode) {
    return replace_with_mode(target, bytes, mode);
}

bool path_taken(const std::filesystem::path& path) {
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(path, ec);
    if (ec) return ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory;
    return std::filesystem::exists(status);
}

std::filesystem::path next_free_name(const std::filesystem::path& path) {
    if (!path_taken(path)) return path;
    const std::filesystem::path folder = path.parent_path();
    const std::string extension = path.extension().native();
    std::string stem = path.stem().native();
    int from = 2;
    // "set-4" counts on from 5.
    if (const auto dash = stem.rfind('-'); dash != std::string::npos && dash + 1 < stem.size()) {
        int n = 0;
        const char* first = stem.data() + dash + 1;
        const char* last = stem.data() + stem.size();
        if (auto [end, error] = std::from_chars(first, last, n); error == std::errc() && end == last && n >= 1 &&
                                                                   *first != '0') {
            stem.resize(dash);
            from = n + 1;
        }
    }
    for (int n = from; n <= 9999; ++n) {
        std::filesystem::path candidate = folder / fmt::format("{}-{}{}", stem, n, extension);
        if (!path_taken(candidate)) return candidate;
    }
    return folder / fmt::format("{}-next{}", stem, extension);
}

} // namespace vantorell_base
