#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <system_error>

#include <fmt/format.h>

namespace vantorell_base {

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

std::expected<void, IoError> keep_mode(int fd, const std::filesystem::path& target) {
    struct stat info {};
    if (::stat(target.c_str(), &info) != 0) {
        if (errno == ENOENT) return {};
        return std::unexpected(IoError::last());
    }
    if (::fchmod(fd, info.st_mode & 07777) != 0) return std::unexpected(IoError::last());
    return {};
}

namespace {

std::expected<void, IoError> replace_with_mode(const std::filesystem::path& link, std::string_view bytes,
                                               std::optional<unsigned> mode) {
    const std::filesystem::path target = replacement_target(link);
    std::filesystem::path temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        temporary = temporary_sibling(target);
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) return std::unexpected(IoError::last());
    }
    if (fd < 0) return std::unexpected(IoError::from_errno(EEXIST));

    const auto fail = [&](int code) {
        ::close(fd);
        ::unlink(temporary.c_str());
        return std::unexpected(IoError::from_errno(code));
    };
    if (auto kept = mode ? (::fchmod(fd, static_cast<mode_t>(*mode)) == 0
                                ? std::expected<void, IoError>()
                                : std::expected<void, IoError>(std::unexpected(IoError::last())))
                         : keep_mode(fd, target);
        !kept) {
        ::close(fd);
        ::unlink(temporary.c_str());
        return std::unexpected(kept.error());
    }
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) return fail(errno);
    if (::close(fd) != 0) {
        const int code = errno;
        ::unlink(temporary.c_str());
        return std::unexpected(IoError::from_errno(code));
    }
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        const int code = errno;
        ::unlink(temporary.c_str());
        return std::unexpected(IoError::from_errno(code));
    }
    return {};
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
