#include "library/read_whole.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include <fmt/format.h>

namespace vantorell_library {

std::expected<std::string, vantorell_base::IoError> read_capped(const std::filesystem::path& path,
                                                                std::size_t max_bytes) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(vantorell_base::IoError::last());
    const auto fail = [fd](vantorell_base::IoError error) {
        ::close(fd);
        return std::unexpected(std::move(error));
    };
    const auto too_large = [&] {
        return fail(vantorell_base::IoError::with_message(fmt::format("it holds more than {} MiB", max_bytes >> 20)));
    };
    // A regular file is read into room for its stated size (one byte more, to see the end): no
    // growing and copying of the buffer. Devices and pipes state no size and grow it as they go.
    struct stat info {};
    std::size_t room = 65536;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        if (static_cast<std::uint64_t>(info.st_size) > max_bytes) return too_large();
        room = static_cast<std::size_t>(info.st_size) + 1;
    }
    std::string bytes;
    std::size_t used = 0;
    for (;;) {
        if (used == bytes.size()) {
            if (used > max_bytes) return too_large();
            bytes.resize(std::max(room, used + std::min<std::size_t>(used, max_bytes - used + 1)));
        }
        const ssize_t n = ::read(fd, bytes.data() + used, bytes.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(vantorell_base::IoError::last());
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (used > max_bytes) return std::unexpected(vantorell_base::IoError::with_message(
        fmt::format("it holds more than {} MiB", max_bytes >> 20)));
    bytes.resize(used);
    return bytes;
}

std::optional<std::string> read_whole(const std::filesystem::path& path) {
    auto bytes = read_capped(path);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

} // namespace vantorell_library
