#include "audio/format.h"

#include <array>
#include <string>

#include "base/text.h"

namespace vantorell_audio::format {
namespace {

struct Name {
    std::string_view text;
    AudioFormat::Kind kind;
};

constexpr std::array<Name, 6> names{{
    {"wav", AudioFormat::Wav},
    {"wave", AudioFormat::Wav},
    {"aif", AudioFormat::Aiff},
    {"aiff", AudioFormat::Aiff},
    {"flac", AudioFormat::Flac},
    {"mp3", AudioFormat::Mp3},
}};

// A file name split at its last dot. A name whose only dot is its first character (".wav"), and
// the name "..", have no extension.
struct SplitName {
    std::string_view stem;
    std::optional<std::string_view> extension;
};

SplitName split_name(std::string_view name) {
    if (name == "..") return {name, std::nullopt};
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {name, std::nullopt};
    return {name.substr(0, dot), name.substr(dot + 1)};
}

} // namespace

std::optional<AudioFormat> AudioFormat::parse(std::string_view text) {
    std::string_view rest = vantorell_base::trim(text);
    while (!rest.empty() && rest.front() == '.') rest.remove_prefix(1);
    if (rest.empty()) return std::nullopt;
    std::string lower(rest);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (const Name& name : names) {
        if (lower == name.text) return AudioFormat(name.kind);
    }
    return std::nullopt;
}

std::optional<AudioFormat> AudioFormat::from_path(const std::filesystem::path& path) {
    const std::string name = path.filename().native();
    const auto extension = split_name(name).extension;
    if (!extension || !vantorell_base::is_utf8(*extension)) return std::nullopt;
    return parse(*extension);
}

std::filesystem::path AudioFormat::leveled_sibling(const std::filesystem::path& path, AudioFormat format) {
    const std::string name = path.filename().native();
    const bool has_name = !name.empty() && name != "." && name != "..";
    std::string stem = "set";
    if (has_name) {
        const std::string_view own = split_name(name).stem;
        if (vantorell_base::is_utf8(own)) stem = own;
    }
    std::string leveled = stem + ".leveled.";
    leveled += format.extension();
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
    return "wav";
}

} // namespace vantorell_audio::format
