#include "library/read_whole.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

namespace vantorell_library {

std::expected<std::string, vantorell_base::IoError> read_capped(const std::filesystem::path& path,
                                                                std::size_t max_bytes) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(vantorell_base::IoError::last());
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            const auto error = vantorell_base::IoError::last();
            ::close(fd);
            return std::unexpected(error);
        }
        if (n == 0) break;
        if (static_cast<std::size_t>(n) > max_bytes - bytes.size()) {
            ::close(fd);
            return std::unexpected(vantorell_base::IoError::with_message(
                fmt::format("it holds more than {} MiB", max_bytes >> 20)));
        }
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return bytes;
}

std::optional<std::string> read_whole(const std::filesystem::path& path) {
    auto bytes = read_capped(path);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

} // namespace vantorell_library
