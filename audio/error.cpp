/*
 * Turns the alternative held in an AudioError's variant into text: text() as a plain sentence,
 * debug() as a dump of its fields. Both dispatch through a local visitor with one overload per
 * alternative, so adding an alternative means extending both.
 */
#include "audio/error.h"

#include <fmt/format.h>

namespace vantorell_audio {

using vantorell_base::path_text;

std::string AudioError::text() const {
    struct Visitor {
        std::string operator()(const Open& e) const { return fmt::format("could not open {}: {}", path_text(e.path), e.source.text()); }
        std::string operator()(const Decode& e) const { return fmt::format("could not decode {}: {}", path_text(e.path), e.reason); }
        std::string operator()(const Write& e) const { return fmt::format("could not write {}: {}", path_text(e.path), e.reason); }
        std::string operator()(const Message& e) const { return e.text; }
    };
    return std::visit(Visitor{}, value_);
}

// The pointer leads into this object's own variant, so it is valid only while the error lives
// unchanged. Decode, Write and Message give null.
const vantorell_base::IoError* AudioError::cause() const {
    if (const auto* open = std::get_if<Open>(&value_)) return &open->source;
    return nullptr;
}

std::string AudioError::debug() const {
    struct Visitor {
        // Doubled braces print as single ones, giving for example: Decode { path: "a.wav", reason:
        // "bad" }.
        std::string operator()(const Open& e) const { return fmt::format("Open {{ path: \"{}\", source: {} }}", path_text(e.path), e.source.debug()); }
        std::string operator()(const Decode& e) const { return fmt::format("Decode {{ path: \"{}\", reason: \"{}\" }}", path_text(e.path), e.reason); }
        std::string operator()(const Write& e) const { return fmt::format("Write {{ path: \"{}\", reason: \"{}\" }}", path_text(e.path), e.reason); }
        std::string operator()(const Message& e) const { return fmt::format("Message(\"{}\")", e.text); }
    };
    return std::visit(Visitor{}, value_);
}

} // namespace vantorell_audio
