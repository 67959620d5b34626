/*
 * Turns user text, file extensions and paths into one of the writable formats, and builds the file
 * names of levelled copies. One table drives the lookups: from_path hands its extension to parse,
 * parse cleans the text and hands it to from_extension, and that matches it against the table.
 * is_audio_extension searches the same table but also accepts the rows without a writable format.
 */
#include "audio/format.h"

#include <algorithm>
#include <array>
#include <string>

#include "base/text.h"

namespace vantorell_audio::format {
namespace {

// Every audio extension Vantorell knows, with the format it writes under that name, if any.
struct Extension {
    std::string_view text;
    std::optional<AudioFormat::Kind> writes;
};

constexpr std::array<Extension, 10> extensions{{
    {"wav", AudioFormat::Wav},
    {"wave", AudioFormat::Wav},
    {"aif", AudioFormat::Aiff},
    {"aiff", AudioFormat::Aiff},
    {"flac", AudioFormat::Flac},
    {"mp3", AudioFormat::Mp3},
    {"alac", std::nullopt},
    {"m4a", std::nullopt},
    {"aac", std::nullopt},
    {"ogg", std::nullopt},
}};

} // namespace

std::optional<AudioFormat> AudioFormat::parse(std::string_view text) {
    std::string_view rest = vantorell_base::trim(text);
    while (!rest.empty() && rest.front() == '.') rest.remove_prefix(1);
    return from_extension(rest);
}

std::optional<AudioFormat> AudioFormat::from_extension(std::string_view extension) {
    for (const Extension& known : extensions) {
        if (known.writes && vantorell_base::ascii_iequal(extension, known.text)) return AudioFormat(*known.writes);
    }
    return std::nullopt;
}

std::optional<AudioFormat> AudioFormat::from_path(const std::filesystem::path& path) {
    const std::string name = path.filename().native();
    if (name == "..") return std::nullopt;
    const auto extension = vantorell_base::split_name(name).extension;
    // File names can hold arbitrary bytes; an extension that is not UTF-8 names no format.
    if (!extension || !vantorell_base::is_utf8(*extension)) return std::nullopt;
    return parse(*extension);
}

std::filesystem::path AudioFormat::leveled_sibling(const std::filesystem::path& path, AudioFormat format) {
    const std::string name = path.filename().native();
    const bool has_name = !name.empty() && name != "." && name != "..";
    // Stands in when the path has no usable name or its stem is not UTF-8.
    std::string stem = "set";
    if (has_name) {
        const std::string_view own = vantorell_base::split_name(name).stem;
        if (vantorell_base::is_utf8(own)) stem = own;
    }
    std::string leveled = stem + ".leveled.";
    leveled += format.extension();
    // Appending stays in the folder meant: "/rec/.." gives "/rec/../set.leveled.wav", where
    // replace_filename would drop the ".." and land in /rec.
    if (!has_name) return path / leveled;
    std::filesystem::path sibling = path;
    sibling.replace_filename(leveled);
    return sibling;
}

std::string_view AudioFormat::extension() const {
    switch (kind_) {
    case Wav: return "wav";
    case Aiff: return "aiff";
    case Flac: return "flac";
    case Mp3: return "mp3";
    }
    // Reached only if kind_ holds a value outside the enumerators.
    return "wav";
}

bool is_audio_extension(std::string_view extension) {
    return std::ranges::any_of(extensions,
                               [&](const Extension& known) { return vantorell_base::ascii_iequal(extension, known.text); });
}

} // namespace vantorell_audio::format
