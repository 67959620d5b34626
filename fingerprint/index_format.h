// The library file's fields as both readers take them: the Index, which loads a file into its
// own tables, and the IndexView, which reads a mapped file in place. One reading of the magic,
// the texts and the track records, so that a damaged file fails alike in both. Internal to the
// component.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "base/file.h"
#include "base/text.h"
#include "fingerprint/error.h"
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
inline constexpr const char* kEndOfFile = "unexpected end of file";

// A posting record is a Posting's own bytes: records copy straight into one.
static_assert(sizeof(Posting) == kPostingRecord && offsetof(Posting, track) == 0 && offsetof(Posting, t_ms) == 4 &&
              offsetof(Posting, band) == 8 && offsetof(Posting, span) == 10);

// Readers give `read_exact(char*, count)` (a file that ends first fails with kEndOfFile and sets
// `at_end()`), `read<T>()` and `remaining()`.

// The first 8 bytes; anything else, also a file too short to hold them, is no library.
template <class Reader>
std::expected<void, FingerprintError> read_magic(Reader& in, const std::filesystem::path& path) {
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
template <class Reader>
std::expected<std::string, FingerprintError> read_text_bytes(Reader& in) {
    const auto length = in.template read<std::uint32_t>();
    if (!length) return std::unexpected(length.error());
    if (*length > kMaxText) return std::unexpected(FingerprintError::index(kTooLong));
    std::string bytes(*length, '\0');
    if (auto ok = in.read_exact(bytes.data(), bytes.size()); !ok) return std::unexpected(ok.error());
    return bytes;
}

// One text of the library file: at most kMaxText bytes of UTF-8.
template <class Reader>
std::expected<std::string, FingerprintError> read_str(Reader& in) {
    auto bytes = read_text_bytes(in);
    if (bytes && !vantorell_base::is_utf8(*bytes)) return std::unexpected(FingerprintError::index(kNotUtf8));
    return bytes;
}

// One track record.
template <class Reader>
std::expected<Track, FingerprintError> read_track(Reader& in) {
#define TRY_READ(name, expr)                                       \
    auto name = (expr);                                            \
    if (!name) return std::unexpected(std::move(name).error())
    TRY_READ(id, in.template read<std::uint32_t>());
    TRY_READ(duration_ms, in.template read<std::uint32_t>());
    TRY_READ(modified_ms, in.template read<std::uint64_t>());
    TRY_READ(size, in.template read<std::uint64_t>());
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

} // namespace vantorell_fingerprint::index_format
