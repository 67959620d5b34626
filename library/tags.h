// Reading the artist, title and release of a music file from the primary tag of its format:
// ID3v2 for MP3, ADTS, WAV and AIFF, Vorbis comments for FLAC and Ogg, the item list for MP4.
// Other tags in the same file (ID3v1, RIFF INFO, AIFF text chunks, APE) are never consulted.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vantorell_library {

// The first text value of each kind, trimmed of white space; empty when the kind is absent, not
// text, or only white space.
struct TagTexts {
    std::string artist;
    std::string title;
    std::string release;
};

// The primary tag's texts; all empty when the file has no primary tag. None when the file cannot
// be read as any known format. Never throws.
std::optional<TagTexts> read_primary_tag(const std::filesystem::path& path);

}  // namespace vantorell_library
