// The library file as both readers take it: the Index, which loads a file into its own tables,
// and the IndexView, which reads its own copy of the file in place. One reader and one reading
// of the magic, the texts, the track records and the hash records' heads, so that a damaged file
// fails alike in both. Internal to the component.
#pragma once

#include <array>
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/file.h"
#include "base/text.h"
#include "fingerprint/error.h"
#include "fingerprint/file_copy.h"
#include "fingerprint/index.h"

namespace vantorell_fingerprint::index_format {

static_assert(std::endian::native == std::endian::little, "the library file is little-endian");

inline constexpr std::array<char, 8> kMagic = {'D', 'U', 'N', 'R', 'I', 'F', '0', '2'};
inline constexpr std::uint32_t kVersion = 2;
inline constexpr std::uint32_t kMaxText = 1'000'000;

// The smallest records the file can hold, to bound what a count in the file may reserve.
inline constexpr std::uint64_t kMinTrackRecord = 4 + 4 + 8 + 8 + 4 * 4;
inline constexpr std::uint64_t kMinHashRecord = 4 + 4;
inline constexpr std::uint64_t kPostingRecord = 12;

inline constexpr const char* kTooLong = "string in the library file is unreasonably long";
inline constexpr const char* kNotUtf8 = "library file contains invalid utf-8";
inline constexpr const char* kEndOfFile = "{} is damaged: it ends before the records it announces; run index again";
inline constexpr const char* kChangedWhileRead = "{} changed while it was read; try again";

// A posting record is a Posting's own bytes: records copy straight into one.
static_assert(sizeof(Posting) == kPostingRecord && offsetof(Posting, track) == 0 && offsetof(Posting, t_ms) == 4 &&
              offsetof(Posting, band) == 8 && offsetof(Posting, span) == 10);

// Reads a file from start to end through one buffer, or out of a copy of the whole file.
class FileReader {
public:
    static constexpr std::size_t kBufferSize = std::size_t{256} << 10;

    FileReader() = default;
    ~FileReader();
    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;

    // Opens without waiting, so that a FIFO or a device in the library's place is refused at once:
    // only a regular file (links followed) is read. Every error from here on names the file.
    std::expected<void, FingerprintError> open(const std::filesystem::path& path);
    // Reads the whole file, as long as it was when it was opened, into a copy of its own before
    // anything else is read; every read after this one takes its bytes from the copy. Fails as
    // unchanged() does when the file changed while it was copied.
    std::expected<FileCopy, FingerprintError> copy_whole_file(const std::filesystem::path& path);

    // Fails with kChangedWhileRead (naming `path`) when the file's length or modification time is
    // no longer what it was when it was opened: what was read may then mix old and new content.
    // Once the file is copied, the copy is what is read, and nothing can change it.
    std::expected<void, FingerprintError> unchanged(const std::filesystem::path& path) const;

    // Whether a read stopped at the end of the file.
    bool at_end() const { return at_end_; }
    // What the rest of the file can still hold, in bytes (0 when its length is unknown).
    std::uint64_t remaining() const { return size_ > position_ ? size_ - position_ : 0; }
    // Bytes taken so far.
    std::uint64_t position() const { return position_; }

    // Fills `out` completely; a file that ends first is damaged (kEndOfFile), and so is a
    // failed read.
    std::expected<void, FingerprintError> read_exact(char* out, std::size_t count) { return take(out, count); }

    template <class T>
    std::expected<T, FingerprintError> read() {
        T value{};
        if (auto ok = take(reinterpret_cast<char*>(&value), sizeof value); !ok) return std::unexpected(ok.error());
        return value;
    }

    // Passes over `count` bytes; a file that ends first is an error.
    std::expected<void, FingerprintError> skip(std::uint64_t count) { return take(nullptr, count); }

private:
    // Takes `count` bytes, copying them to `out` unless it is null.
    std::expected<void, FingerprintError> take(char* out, std::uint64_t count);
    std::expected<void, FingerprintError> fill();
    // A failed system call on the file: "could not read {path}: {why}".
    FingerprintError failed(const vantorell_base::IoError& why) const;

    std::filesystem::path path_;
    int fd_ = -1;
    std::uint64_t size_ = 0;
    std::int64_t modified_s_ = 0;
    std::int64_t modified_ns_ = 0;
    std::uint64_t position_ = 0;
    std::vector<char> buffer_;
    const char* data_ = nullptr;  // the buffer, or the whole file's copy
    bool copied_ = false;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    bool at_end_ = false;
};

// The first 8 bytes; anything else, also a file too short to hold them, is no library.
inline std::expected<void, FingerprintError> read_magic(FileReader& in, const std::filesystem::path& path) {
    std::array<char, 8> magic{};
    if (auto ok = in.read_exact(magic.data(), magic.size()); !ok && !in.at_end()) return std::unexpected(ok.error());
    if (magic != kMagic) {
        return std::unexpected(FingerprintError::index(fmt::format(
            "{} is not a Vantorell library (or it was written by a different version); run index again",
            vantorell_base::path_text(path))));
    }
    return {};
}

// The bytes of one text of the library file, before their encoding is checked.
inline std::expected<std::string, FingerprintError> read_text_bytes(FileReader& in) {
    const auto length = in.read<std::uint32_t>();
    if (!length) return std::unexpected(length.error());
    if (*length > kMaxText) return std::unexpected(FingerprintError::index(kTooLong));
    std::string bytes(*length, '\0');
    if (auto ok = in.read_exact(bytes.data(), bytes.size()); !ok) return std::unexpected(ok.error());
    return bytes;
}

// One text of the library file: at most kMaxText bytes of UTF-8.
inline std::expected<std::string, FingerprintError> read_str(FileReader& in) {
    auto bytes = read_text_bytes(in);
    if (bytes && !vantorell_base::is_utf8(*bytes)) return std::unexpected(FingerprintError::index(kNotUtf8));
    return bytes;
}

// One track record.
inline std::expected<Track, FingerprintError> read_track(FileReader& in) {
#define TRY_READ(name, expr)                                       \
    auto name = (expr);                                            \
    if (!name) return std::unexpected(std::move(name).error())
    TRY_READ(id, in.read<std::uint32_t>());
    TRY_READ(duration_ms, in.read<std::uint32_t>());
    TRY_READ(modified_ms, in.read<std::uint64_t>());
    TRY_READ(size, in.read<std::uint64_t>());
    TRY_READ(track_path, read_str(in));
    TRY_READ(artist, read_str(in));
    TRY_READ(title, read_str(in));
    // Older writers could store a release that is not UTF-8: such a release reads as empty.
    // A release that cannot be read at all ends the load like any other field.
    TRY_READ(release, read_text_bytes(in));
#undef TRY_READ
    Track track;
    track.id = *id;
    track.duration_ms = *duration_ms;
    track.modified_ms = *modified_ms;
    track.size = *size;
    track.path = std::move(*track_path);
    track.artist = std::move(*artist);
    track.title = std::move(*title);
    if (vantorell_base::is_utf8(*release)) track.release = std::move(*release);
    return track;
}

// The records of a library file, as read_library reads them, without the check for a change.
template <class Sink>
std::expected<void, FingerprintError> read_records(FileReader& in, const std::filesystem::path& path, Sink& sink) {
#define TRY_READ(name, expr)                                       \
    auto name = (expr);                                            \
    if (!name) return std::unexpected(std::move(name).error())
    if (auto ok = read_magic(in, path); !ok) return ok;
    TRY_READ(version, in.read<std::uint32_t>());
    (void)version;

    TRY_READ(track_count, in.read<std::uint32_t>());
    sink.expect_tracks(std::min<std::uint64_t>(*track_count, in.remaining() / kMinTrackRecord));
    for (std::uint32_t i = 0; i < *track_count; ++i) {
        TRY_READ(track, read_track(in));
        sink.track(std::move(*track));
    }

    TRY_READ(hash_count, in.read<std::uint32_t>());
    sink.expect_lists(std::min<std::uint64_t>(*hash_count, in.remaining() / kMinHashRecord));
    for (std::uint32_t i = 0; i < *hash_count; ++i) {
        TRY_READ(hash, in.read<std::uint32_t>());
        TRY_READ(count, in.read<std::uint32_t>());
        if (auto ok = sink.list(in, *hash, *count); !ok) return ok;
    }
#undef TRY_READ
    return {};
}

// Reads a whole library file: the magic, the version (not checked), the track records and the
// hash records. `sink` is told how many track records and hash records the file may hold (the
// counts it states, bounded by what the rest of the file can hold), gets each track through
// `track(Track)`, and takes or passes over each hash record's postings in `list(in, hash, count)`.
//
// Another program may write the file while it is read: whatever was read then, the file's change
// is the error.
template <class Sink>
std::expected<void, FingerprintError> read_library(FileReader& in, const std::filesystem::path& path, Sink& sink) {
    auto read = read_records(in, path, sink);
    if (auto same = in.unchanged(path); !same) return same;
    return read;
}

} // namespace vantorell_fingerprint::index_format
