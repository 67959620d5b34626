// Writing takes and levelled files. PcmFile picks the WAV, AIFF or FLAC writer from the output
// path's extension and always writes 24-bit samples; MP3 is never written this way (it is encoded
// from the finished levelled file, see mp3_out.h). create_buffered opens the file that a writer
// fills, creating missing folders on the way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>

#include "audio/error.h"
#include "base/error.h"

namespace vantorell_audio::write {

// A file open for writing behind an 8192-byte buffer. Dropping it flushes (ignoring failures)
// and closes it; a moved-from file is closed.
class BufferedFile {
public:
    static constexpr std::size_t buffer_size = 8192;

    BufferedFile() = default;
    explicit BufferedFile(int fd);
    BufferedFile(BufferedFile&& other) noexcept;
    BufferedFile& operator=(BufferedFile&& other) noexcept;
    ~BufferedFile();

    bool is_open() const { return fd_ >= 0; }

    // Appends bytes; large writes bypass the buffer.
    std::expected<void, vantorell_base::IoError> write(std::span<const std::uint8_t> bytes);
    std::expected<void, vantorell_base::IoError> flush();
    // Flushes, then writes `bytes` at `offset` from the start of the file (header patches);
    // appending continues at the end of the file.
    std::expected<void, vantorell_base::IoError> write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes);
    // Flushes and closes; the file is closed even when the flush fails.
    std::expected<void, vantorell_base::IoError> close();

private:
    int fd_ = -1;
    std::unique_ptr<std::uint8_t[]> buffer_;
    std::size_t used_ = 0;
};

// What creating a file does with a file already at its path.
enum class OnExisting : std::uint8_t {
    Replace = 0,  // truncate it
    Refuse = 1,   // fail with EEXIST, leaving it untouched; a device or pipe is still opened
    // As Refuse, and the file made is held for writing until it is closed (a take being
    // recorded): every program that asks held_for_writing is told so.
    RefuseAndHold = 2,
};

// Whether a writer holds the file at `path` (created with OnExisting::RefuseAndHold and not
// closed yet), in this process or another. The hold is an advisory lock on the writer's open file
// (flock), which goes with the writer's descriptor: a writer that crashed, or was killed, holds
// nothing. A file that cannot be opened, or a file system without locks, counts as not held.
bool held_for_writing(const std::filesystem::path& path);

struct CreatedFile {
    BufferedFile file;
    std::filesystem::path path; // kept for the writer's messages
};

// Creates the missing folders above `path` (0777 before the umask) and the file itself (0666
// before the umask), truncating an existing one or, with OnExisting::Refuse, failing when a
// regular file (or a link, even one leading nowhere) is there: the check and the creation are one
// step, so a file made by someone else in between is never truncated. Fails with AudioError::Open
// naming the parent folder or the file; folders already created stay.
std::expected<CreatedFile, AudioError> create_buffered(const std::filesystem::path& path,
                                                       OnExisting existing = OnExisting::Replace);

// The writer of one take or levelled file: WAV for .wav/.wave, AIFF for .aif/.aiff, FLAC for
// .flac, 24 bits per sample. Used by one thread at a time; may be moved to another thread.
// Dropped without finalize, it still flushes what it buffered: a WAV or AIFF file gets a header
// that states the frames written so far, a FLAC file keeps its provisional stream header and loses
// the samples of its unfinished last block.
class PcmFile {
public:
    static std::expected<PcmFile, AudioError> create(const std::filesystem::path& path,
                                                     std::uint32_t sample_rate, std::uint16_t channels,
                                                     OnExisting existing = OnExisting::Replace);

    PcmFile(PcmFile&&) noexcept;
    PcmFile& operator=(PcmFile&&) noexcept;
    ~PcmFile();

    // Interleaved samples, nominally in [-1, 1]; louder ones are clamped, NaN is written as 0.
    std::expected<void, AudioError> write_interleaved(std::span<const float> samples);
    // Writes the final header and closes the file. Call once: std::move(file).finalize().
    std::expected<void, AudioError> finalize() &&;

    // The most frames the file's header can state: WAV and AIFF sizes are 32-bit, so about 4 GB
    // of samples; none for FLAC, whose limit no take reaches.
    std::optional<std::uint64_t> largest_frames() const;

private:
    struct Writer;
    explicit PcmFile(std::unique_ptr<Writer> writer);
    std::unique_ptr<Writer> writer_;
};

} // namespace vantorell_audio::write

namespace vantorell_audio {
using write::PcmFile;
} // namespace vantorell_audio
