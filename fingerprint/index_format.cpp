#include "fingerprint/index_format.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/error.h"

namespace vantorell_fingerprint::index_format {

using vantorell_base::IoError;

FileReader::~FileReader() {
    if (fd_ >= 0) ::close(fd_);
}

std::expected<void, FingerprintError> FileReader::open(const std::filesystem::path& path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return std::unexpected(IoError::last());
    struct stat info {};
    if (::fstat(fd_, &info) != 0) return std::unexpected(IoError::last());
    size_ = static_cast<std::uint64_t>(std::max<off_t>(info.st_size, 0));
    buffer_.resize(kBufferSize);
    return {};
}

std::expected<void, FingerprintError> FileReader::take(char* out, std::uint64_t count) {
    while (count > 0) {
        if (begin_ == end_) {
            if (auto filled = fill(); !filled) return filled;
            if (begin_ == end_) {
                at_end_ = true;
                return std::unexpected(IoError::with_message(kEndOfFile));
            }
        }
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count, end_ - begin_));
        if (out != nullptr) {
            std::memcpy(out, buffer_.data() + begin_, n);
            out += n;
        }
        begin_ += n;
        position_ += n;
        count -= n;
    }
    return {};
}

std::expected<void, FingerprintError> FileReader::fill() {
    for (;;) {
        const ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(IoError::last());
        begin_ = 0;
        end_ = static_cast<std::size_t>(n);
        return {};
    }
}

} // namespace vantorell_fingerprint::index_format
