/*
 * Turns the typed save location into a path for the recording. take_path expands a leading home
 * sign, puts a relative path under the output folder and, when the result is a folder, asks
 * next_free for a set name inside it; next_free tests its candidates with taken. The disk is
 * looked at but nothing is created.
 */
#include "ui/paths.h"

#include <charconv>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "audio/format.h"
#include "base/text.h"
#include "ui/app.h"

namespace vantorell_ui {

namespace fs = std::filesystem;
using vantorell_audio::AudioFormat;

namespace paths {

namespace {

AudioFormat raw_or_wav(std::string_view raw_format) {
    // An unknown format name and MP3 both end up as WAV.
    const auto format = AudioFormat::parse(raw_format).value_or(AudioFormat::Wav);
    return format == AudioFormat::Mp3 ? AudioFormat(AudioFormat::Wav) : format;
}

} // namespace

bool taken(const fs::path& path) {
    std::error_code ec;
    // Links are not followed, so a dangling link still counts as taken, and so does a path that
    // cannot be examined, for instance for lack of permission.
    const auto status = fs::symlink_status(path, ec);
    if (ec) return ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory;
    return fs::exists(status);
}

fs::path take_path(std::string_view save_to, std::string_view raw_format, const fs::path& output_dir,
                   const fs::path& home) {
    const std::string text(vantorell_base::trim(save_to));
    if (text.empty()) return {};
    fs::path path;
    if (text == "~") {
        // The empty part adds a trailing slash, so the path has no file name and takes the folder
        // branch.
        path = home / "";
    } else if (text.starts_with("~/")) {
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
    // A typed file name is returned even if it exists; only the folder case searches for a free
    // one.
    if (AudioFormat::from_path(path)) return path;
    path.replace_extension(extension);
    return path;
}

fs::path next_free(const fs::path& path) {
    if (!taken(path)) return path;
    const fs::path folder = path.parent_path();
    const std::string extension = path.extension().native();
    std::string stem = path.stem().native();
    int from = 2;
    // "set-4" counts on from 5.
    if (const auto dash = stem.rfind('-'); dash != std::string::npos && dash + 1 < stem.size()) {
        int n = 0;
        const char* first = stem.data() + dash + 1;
        const char* last = stem.data() + stem.size();
        // "set-04" and "set-4b" fail this test and keep their whole stem, giving "set-04-2" and
        // "set-4b-2".
        if (auto [end, error] = std::from_chars(first, last, n); error == std::errc() && end == last && n >= 1 &&
                                                                   *first != '0') {
            stem.resize(dash);
            from = n + 1;
        }
    }
    for (int n = from; n <= 9999; ++n) {
        fs::path candidate = folder / fmt::format("{}-{}{}", stem, n, extension);
        if (!taken(candidate)) return candidate;
    }
    return folder / fmt::format("{}-next{}", stem, extension);
}

} // namespace paths

fs::path VantorellApp::recording_path() const {
    return paths::take_path(save_to, prefs.raw_format, prefs.output_dir, prefs::user_home());
}

} // namespace vantorell_ui
