#include "fingerprint/index_format.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "base/error.h"

namespace vantorell_fingerprint::index_format {

using vantorell_base::IoError;

FileReader::~FileReader() {
    if (fd_ >= 0) ::close(fd_);
}

FingerprintError FileReader::failed(const IoError& why) const {
    return IoError::with_message(fmt::format("could not read {}: {}", vantorell_base::path_text(path_), why.text()),
                                 why.code());
}

std::expected<void, FingerprintError> FileReader::open(const std::filesystem::path& path) {
    path_ = path;
    // O_NONBLOCK: opening a FIFO does not wait for a writer (nor a device for its line); reads of
    // a regular file are not changed by it.
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd_ < 0) return std::unexpected(failed(IoError::last()));
    struct stat info {};
    if (::fstat(fd_, &info) != 0) return std::unexpected(failed(IoError::last()));
    if (!S_ISREG(info.st_mode)) {
        return std::unexpected(FingerprintError::index(fmt::format(
            "{} is not a regular file, so it was not read as a library", vantorell_base::path_text(path))));
    }
    size_ = static_cast<std::uint64_t>(std::max<off_t>(info.st_size, 0));
    modified_s_ = info.st_mtim.tv_sec;
    modified_ns_ = info.st_mtim.tv_nsec;
    buffer_.resize(kBufferSize);
    data_ = buffer_.data();
    return {};
}

std::expected<FileCopy, FingerprintError> FileReader::copy_whole_file(const std::filesystem::path& path) {
    if (size_ > std::numeric_limits<std::size_t>::max()) return std::unexpected(failed(IoError::from_errno(EFBIG)));
    auto copy = FileCopy::allocate(static_cast<std::size_t>(size_));
    if (!copy) return copy;
    // Straight into the copy, with no buffer between; a file cut short since it was opened
    // leaves the rest unread, and reads then meet its end.
    std::size_t got = 0;
    while (got < copy->size()) {
        const ssize_t n = ::read(fd_, copy->data() + got, copy->size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(failed(IoError::last()));
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    // Whatever happens to the file from here on, what is read is the copy: it only has to be
    // one version of the file.
    if (auto same = unchanged(path); !same) return std::unexpected(same.error());
    buffer_ = {};
    data_ = copy->data();
    begin_ = 0;
    end_ = got;
    copied_ = true;
    return copy;
}

std::expected<void, FingerprintError> FileReader::unchanged(const std::filesystem::path& path) const {
    if (copied_) return {};
    struct stat info {};
    if (::fstat(fd_, &info) != 0) return std::unexpected(failed(IoError::last()));
    if (static_cast<std::uint64_t>(std::max<off_t>(info.st_size, 0)) == size_ && info.st_mtim.tv_sec == modified_s_ &&
        info.st_mtim.tv_nsec == modified_ns_) {
        return {};
    }
    return std::unexpected(FingerprintError::index(fmt::format(fmt::runtime(kChangedWhileRead), vantorell_base::path_text(path))));
}

std::expected<void, FingerprintError> FileReader::take(char* out, std::uint64_t count) {
    while (count > 0) {
        if (begin_ == end_) {
            if (auto filled = fill(); !filled) return filled;
            if (begin_ == end_) {
                at_end_ = true;
                return std::unexpected(
                    FingerprintError::index(fmt::format(fmt::runtime(kEndOfFile), vantorell_base::path_text(path_))));
            }
        }
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count, end_ - begin_));
        if (out != nullptr) {
            std::memcpy(out, data_ + begin_, n);
            out += n;
        }
        begin_ += n;
        position_ += n;
        count -= n;
    }
    return {};
}

std::expected<void, FingerprintError> FileReader::fill() {
    if (copied_) {  // the copy holds all there is
        begin_ = end_;
        return {};
    }
    for (;;) {
        const ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(failed(IoError::last()));
        begin_ = 0;
        end_ = static_cast<std::size_t>(n);
        return {};
    }
}

} // namespace vantorell_fingerprint::index_format
