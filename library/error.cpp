/*
 * Answers text(), cause() and debug() by visiting the variant that holds the error's payload.
 * Every method has its own local visitor with one overload per alternative, so a type added to the
 * variant needs an overload in all three.
 */
#include "library/error.h"

#include <fmt/format.h>

namespace vantorell_library {

std::string LibraryError::text() const {
    struct Visitor {
        std::string operator()(const vantorell_audio::AudioError& e) const { return e.text(); }
        std::string operator()(const vantorell_fingerprint::FingerprintError& e) const { return e.text(); }
        std::string operator()(const vantorell_base::IoError& e) const { return e.text(); }
        std::string operator()(const Message& e) const { return e.text; }
        std::string operator()(const Unreadable& e) const { return e.audio.text(); }
    };
    return std::visit(Visitor{}, value_);
}

const vantorell_base::IoError* LibraryError::cause() const {
    struct Visitor {
        const vantorell_base::IoError* operator()(const vantorell_audio::AudioError& e) const { return e.cause(); }
        const vantorell_base::IoError* operator()(const vantorell_fingerprint::FingerprintError& e) const { return e.cause(); }
        // Hands on what lies behind the IoError, not the IoError itself: its text is already this
        // error's text, and returning &e would put it in the chain twice.
        const vantorell_base::IoError* operator()(const vantorell_base::IoError& e) const { return e.cause(); }
        const vantorell_base::IoError* operator()(const Message&) const { return nullptr; }
        // The audio error may still have a cause, as after a failed open; get<Unreadable>() gives
        // access to it.
        const vantorell_base::IoError* operator()(const Unreadable&) const { return nullptr; }
    };
    return std::visit(Visitor{}, value_);
}

std::string LibraryError::debug() const {
    struct Visitor {
        // The prefix tells the alternatives apart where text() cannot: Audio(...) and
        // Unreadable(...) can wrap the same audio error.
        std::string operator()(const vantorell_audio::AudioError& e) const { return fmt::format("Audio({})", e.debug()); }
        std::string operator()(const vantorell_fingerprint::FingerprintError& e) const {
            return fmt::format("Fingerprint({})", e.debug());
        }
        std::string operator()(const vantorell_base::IoError& e) const { return fmt::format("Io({})", e.debug()); }
        std::string operator()(const Message& e) const { return fmt::format("Message(\"{}\")", e.text); }
        std::string operator()(const Unreadable& e) const { return fmt::format("Unreadable({})", e.audio.debug()); }
    };
    return std::visit(Visitor{}, value_);
}

} // namespace vantorell_library
