/*
 * Puts audio on disk in two layers. BufferedFile owns a descriptor and gathers small writes in
 * memory, and create_buffered decides how an existing path is treated and whether the new file is
 * locked. Above that, PcmFile picks a format writer from the file name and forwards calls to it.
 * The lock taken while creating lasts until the descriptor is closed, and held_for_writing tests
 * for it from outside. Errors are returned as values, but destructors drop them, so the last flush
 * can be checked only through an explicit close or finalize.
 */
#include "audio/write.h"

#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "audio/aiff.h"
#include "audio/flac_out.h"
#include "audio/format.h"
#include "audio/wav.h"

namespace vantorell_audio::write {
namespace {

using vantorell_base::IoError;

// Writes all of `bytes` at the file's position, or at `offset` when one is given, retrying
// interrupted and partial writes. A write that makes no progress is an error, never a silent
// loss.
std::expected<void, IoError> write_all(int fd, const std::uint8_t* bytes, std::size_t size,
                                       std::optional<std::uint64_t> offset = std::nullopt) {
    while (size > 0) {
        // pwrite leaves the file position alone, so appending goes on at the end after a header
        // has been patched.
        const ssize_t n = offset ? ::pwrite(fd, bytes, size, static_cast<off_t>(*offset))
                                 : ::write(fd, bytes, size);
        if (n < 0) {
            // An interrupted call wrote nothing, so the same bytes are tried again.
            if (errno == EINTR) continue;
            return std::unexpected(IoError::last());
        }
        // A result of 0 sets no errno, so an error code is supplied here; looping on could go on
        // forever.
        if (n == 0) return std::unexpected(IoError::from_errno(EIO));
        // After a partial write the rest follows: with 4096 of 10000 bytes written, 5904 remain,
        // starting 4096 further on.
        bytes += n;
        size -= static_cast<std::size_t>(n);
        if (offset) *offset += static_cast<std::uint64_t>(n);
    }
    return {};
}

} // namespace

BufferedFile::BufferedFile(int fd) : fd_(fd), buffer_(std::make_unique<std::uint8_t[]>(buffer_size)) {}

// The source is left with descriptor -1 and nothing buffered, so just one object closes the file.
BufferedFile::BufferedFile(BufferedFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), buffer_(std::move(other.buffer_)), used_(std::exchange(other.used_, 0)) {}

BufferedFile& BufferedFile::operator=(BufferedFile&& other) noexcept {
    // Without this check a self-move would close the file it is meant to keep.
    if (this != &other) {
        (void)close();
        fd_ = std::exchange(other.fd_, -1);
        buffer_ = std::move(other.buffer_);
        used_ = std::exchange(other.used_, 0);
    }
    return *this;
}

BufferedFile::~BufferedFile() { (void)close(); }

std::expected<void, IoError> BufferedFile::write(std::span<const std::uint8_t> bytes) {
    // Tested before anything else because close and moves also take the buffer away; even an empty
    // write to a closed file is an error.
    if (fd_ < 0) return std::unexpected(IoError::from_errno(EBADF));
    // An empty span may hold a null pointer, which memcpy must not be given.
    if (bytes.empty()) return {};
    if (used_ + bytes.size() <= buffer_size) {
        std::memcpy(buffer_.get() + used_, bytes.data(), bytes.size());
        used_ += bytes.size();
        return {};
    }
    // Top up the buffer so that writes stay in whole buffers, then write the rest directly
    // when it is larger than a buffer.
    const std::size_t top_up = buffer_size - used_;
    // With a buffer of 100 bytes, 70 of them used, and 250 arriving, 30 fill it, 100 are flushed
    // and 220 go straight to the file. Had 50 arrived, the last 20 would stay in the buffer.
    std::memcpy(buffer_.get() + used_, bytes.data(), top_up);
    used_ = buffer_size;
    bytes = bytes.subspan(top_up);
    if (auto flushed = flush(); !flushed) return flushed;
    // The flush has emptied the buffer, so writing past it keeps the bytes in order.
    if (bytes.size() >= buffer_size) return write_all(fd_, bytes.data(), bytes.size());
    std::memcpy(buffer_.get(), bytes.data(), bytes.size());
    used_ = bytes.size();
    return {};
}

std::expected<void, IoError> BufferedFile::flush() {
    if (fd_ < 0) return std::unexpected(IoError::from_errno(EBADF));
    // Emptied before the write, even if that fails: part of the bytes may already be in the file,
    // and the flush in close would otherwise send them twice.
    const std::size_t size = std::exchange(used_, 0);
    return write_all(fd_, buffer_.get(), size);
}

std::expected<void, IoError> BufferedFile::write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    // The range to patch may still be in the buffer, as a fresh header is; flushed later, it would
    // overwrite the patch. This also means each patch costs a flush.
    if (auto flushed = flush(); !flushed) return flushed;
    return write_all(fd_, bytes.data(), bytes.size(), offset);
}

std::expected<void, IoError> BufferedFile::close() {
    // Closing again, or closing a moved-from object, succeeds and does nothing.
    if (fd_ < 0) return {};
    auto flushed = flush();
    // Given up before the system call, so a failed close is not repeated on a number that may by
    // then belong to another file.
    const int fd = std::exchange(fd_, -1);
    buffer_.reset();
    // A flush error takes precedence over one from closing. An interrupted close is not treated as
    // a failure.
    if (::close(fd) != 0 && flushed && errno != EINTR) return std::unexpected(IoError::last());
    return flushed;
}

std::expected<CreatedFile, AudioError> create_buffered(const std::filesystem::path& path, OnExisting existing) {
    const std::filesystem::path parent = path.parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(parent, ec);
        if (ec) return std::unexpected(AudioError::open(parent, IoError::from_errno(ec.value())));
    }
    if (existing == OnExisting::Replace) {
        // Replace empties a file that is already there, at once and without taking a lock.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) return std::unexpected(AudioError::open(path, IoError::last()));
        return CreatedFile{BufferedFile(fd), path};
    }
    // O_EXCL makes the test for existence and the creation one step, so two callers can't both get
    // the same new file.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
        // Waits only while someone asks held_for_writing, a moment. A file system without locks
        // still records: its takes are not seen as held.
        if (existing == OnExisting::RefuseAndHold) {
            while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
            }
        }
        return CreatedFile{BufferedFile(fd), path};
    }
    if (errno != EEXIST) return std::unexpected(AudioError::open(path, IoError::last()));
    // Something is there: a device or a pipe is written to as it is; anything else, or a link
    // that leads nowhere, stays untouched. Opened without truncating, then looked at.
    const int other = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    // Reports that something exists and not why this second open failed; for a link that leads
    // nowhere, that would be a misleading "not found".
    if (other < 0) return std::unexpected(AudioError::open(path, IoError::from_errno(EEXIST)));
    struct stat info {};
    // Asks about the open descriptor, not the path, so what was checked is also what gets written.
    if (::fstat(other, &info) != 0 || S_ISREG(info.st_mode) || S_ISDIR(info.st_mode)) {
        ::close(other);
        return std::unexpected(AudioError::open(path, IoError::from_errno(EEXIST)));
    }
    return CreatedFile{BufferedFile(other), path};
}

bool held_for_writing(const std::filesystem::path& path) {
    // Without waiting: a FIFO in the take's place must not hold up the caller.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return false;
    int locked = 0;
    // A shared lock conflicts with the writer's exclusive one but not with other callers asking
    // the same question. LOCK_NB turns the conflict into EWOULDBLOCK instead of a wait.
    while ((locked = ::flock(fd, LOCK_SH | LOCK_NB)) != 0 && errno == EINTR) {
    }
    // Worked out before close, which may change errno. Any other failure, such as missing lock
    // support, counts as not held.
    const bool held = locked != 0 && errno == EWOULDBLOCK;
    ::close(fd);  // lets go of the shared lock taken, if any
    return held;
}

// Defined here because wav.h itself includes write.h. The channel count is kept beside the variant
// for largest_frames.
struct PcmFile::Writer {
    std::variant<wav::WavWriter, aiff::AiffWriter, flac_out::FlacWriter> writer;
    std::uint16_t channels = 0;
};

PcmFile::PcmFile(std::unique_ptr<Writer> writer) : writer_(std::move(writer)) {}
// These are defaulted after Writer is defined, since unique_ptr needs the complete type to delete
// it.
PcmFile::PcmFile(PcmFile&&) noexcept = default;
PcmFile& PcmFile::operator=(PcmFile&&) noexcept = default;
PcmFile::~PcmFile() = default;

std::expected<PcmFile, AudioError> PcmFile::create(const std::filesystem::path& path,
                                                   std::uint32_t sample_rate, std::uint16_t channels,
                                                   OnExisting existing) {
    if (sample_rate == 0 || channels == 0) {
        return std::unexpected(AudioError::write(path, "sample rate and channel count must be non-zero"));
    }
    const auto format = AudioFormat::from_path(path);
    if (!format) {
        return std::unexpected(
            AudioError::write(path, "use a .wav, .aiff, .aif, or .flac name. MP3 is written from the leveled file."));
    }
    // Turns the result of any of the format writers into a PcmFile, passing its error on
    // unchanged.
    const auto wrap = [channels](auto&& created) -> std::expected<PcmFile, AudioError> {
        if (!created) return std::unexpected(std::move(created.error()));
        return PcmFile(std::make_unique<Writer>(Writer{std::move(*created), channels}));
    };
    switch (*format) {
    case AudioFormat::Wav: return wrap(wav::WavWriter::create(path, sample_rate, channels, existing));
    case AudioFormat::Aiff: return wrap(aiff::AiffWriter::create(path, sample_rate, channels, existing));
    case AudioFormat::Flac: return wrap(flac_out::FlacWriter::create(path, sample_rate, channels, existing));
    // MP3 is a known name but has no writer here, so it falls to the error below without a file
    // being created.
    case AudioFormat::Mp3: break;
    }
    return std::unexpected(AudioError::write(path, "MP3 is encoded from the leveled file, not written as the take."));
}

std::expected<void, AudioError> PcmFile::write_interleaved(std::span<const float> samples) {
    return std::visit([&](auto& writer) { return writer.write_interleaved(samples); }, writer_->writer);
}

std::expected<void, AudioError> PcmFile::finalize() && {
    // Taking the writer out means it is destroyed on return, whether finalizing worked or not. The
    // PcmFile is empty afterwards, and its other methods must not be called.
    auto writer = std::move(writer_);
    return std::visit([](auto& inner) { return std::move(inner).finalize(); }, writer->writer);
}

std::optional<std::uint64_t> PcmFile::largest_frames() const {
    const std::uint16_t channels = writer_->channels;
    return std::visit(
        [channels](const auto& writer) -> std::optional<std::uint64_t> {
            using W = std::decay_t<decltype(writer)>;
            // Stereo gives 4,294,967,232 / 6 = 715,827,872 frames. create has ruled out zero
            // channels, so the division is defined; FLAC falls through to nullopt, no limit
            // stated.
            if constexpr (std::is_same_v<W, wav::WavWriter>) return wav::largest_data_bytes(channels) / (channels * 3u);
            if constexpr (std::is_same_v<W, aiff::AiffWriter>) return aiff::largest_frames(channels);
            return std::nullopt;
        },
        writer_->writer);
}

} // namespace vantorell_audio::write
