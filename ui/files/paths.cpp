/*
 * Turns the typed text into a path in a fixed order: trim, expand the home folder, anchor a
 * relative name in the output folder, then tell a folder from a file name. Only the folder case
 * goes through next_free; a file name comes back even when it is in use. The disk is consulted, so
 * equal arguments can give different paths later.
 */
#include "ui/files/paths.h"

#include <string>
#include <system_error>

#include <fmt/format.h>

#include "audio/format.h"
#include "base/file.h"
#include "base/text.h"

namespace vantorell_ui {

namespace fs = std::filesystem;
using vantorell_audio::AudioFormat;

namespace paths {

namespace {

AudioFormat raw_or_wav(std::string_view raw_format) {
    const auto format = AudioFormat::parse(raw_format).value_or(AudioFormat::Wav);
    // Only the fallback extension avoids MP3; a typed ".mp3" never gets here.
    return format == AudioFormat::Mp3 ? AudioFormat(AudioFormat::Wav) : format;
}

} // namespace

bool taken(const fs::path& path) { return vantorell_base::path_taken(path); }

fs::path take_path(std::string_view save_to, std::string_view raw_format, const fs::path& output_dir,
                   const fs::path& home) {
    const std::string text(vantorell_base::trim(save_to));
    if (text.empty()) return {};
    fs::path path;
    if (text == "~") {
        // Joining "" leaves a trailing slash, so home is handled as a folder below.
        path = home / "";
    } else if (text.starts_with("~/")) {
        // Dropping both characters matters: "/sets" would be absolute and replace home in the
        // join.
        path = home / text.substr(2);
    } else {
        path = text;
    }
    if (path.is_relative()) path = output_dir / path;

    const std::string extension(raw_or_wav(raw_format).extension());
    std::error_code ec;
    if (!path.has_filename() || fs::is_directory(path, ec)) {
        // A folder: the first free set name in it.
        const fs::path folder = path.has_filename() ? path : path.parent_path();
        return next_free(folder / fmt::format("set.{}", extension));
    }
    if (AudioFormat::from_path(path)) return path;
    // Replaces a foreign extension instead of adding to it: notes.txt becomes notes.aiff.
    path.replace_extension(extension);
    return path;
}

fs::path next_free(const fs::path& path) { return vantorell_base::next_free_name(path); }

} // namespace paths

} // namespace vantorell_ui
