// The four file formats the system writes, how user text and file extensions name them, and the
// name of a take's levelled copy.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace vantorell_audio::format {

class AudioFormat {
public:
    enum Kind : std::uint8_t { Wav, Aiff, Flac, Mp3 };

    constexpr AudioFormat(Kind kind) : kind_(kind) {}
    constexpr operator Kind() const { return kind_; }

    // "wav"/"wave", "aif"/"aiff", "flac" or "mp3", ASCII case-insensitive, after trimming white
    // space and dropping leading dots (so " .WAV " and "..aif" are accepted).
    static std::optional<AudioFormat> parse(std::string_view text);
    // The format written under a file extension as it stands (without its dot, ASCII
    // case-insensitive, nothing trimmed): "WAVE" gives Wav, " wav" and "ogg" nothing.
    static std::optional<AudioFormat> from_extension(std::string_view extension);
    // The format named by the extension of the path's last component; none for "take", ".flac"
    // or a name whose extension is not text.
    static std::optional<AudioFormat> from_path(const std::filesystem::path& path);
    // The levelled copy of `path` in `format`, in the same folder: /rec/set-3.wav and Flac give
    // /rec/set-3.leveled.flac.
    static std::filesystem::path leveled_sibling(const std::filesystem::path& path, AudioFormat format);

    // "wav", "aiff", "flac" or "mp3".
    std::string_view extension() const;

private:
    Kind kind_;
};

// Whether a file extension (without its dot, ASCII case-insensitive) names an audio file that
// Vantorell reads: the formats it writes and "alac", "m4a", "aac" and "ogg".
bool is_audio_extension(std::string_view extension);

} // namespace vantorell_audio::format

namespace vantorell_audio {
using format::AudioFormat;
} // namespace vantorell_audio
