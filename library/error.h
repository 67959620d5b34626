// The library component's error: a wrapped audio, fingerprint or operating-system error, or a
// sentence of its own ("no library at ... — index a folder of your music first").
#pragma once

#include <string>
#include <variant>

#include "audio/error.h"
#include "base/error.h"
#include "fingerprint/error.h"

namespace vantorell_library {

class LibraryError {
public:
    // The sentence alone; hands on no cause.
    struct Message {
        std::string text;
    };
    // A recording that could not be read for matching: shows the audio error's text, which
    // already holds the system's reason, and hands on no cause, so that the reason is not told
    // twice.
    struct Unreadable {
        vantorell_audio::AudioError audio;
    };

    // Audio, Fingerprint and Io are see-through: they show the wrapped error's text and hand on
    // the wrapped error's cause, adding nothing of their own to the chain.
    LibraryError(vantorell_audio::AudioError audio) : value_(std::move(audio)) {}
    LibraryError(vantorell_fingerprint::FingerprintError fingerprint) : value_(std::move(fingerprint)) {}
    LibraryError(vantorell_base::IoError io) : value_(std::move(io)) {}
    LibraryError(Message message) : value_(std::move(message)) {}
    LibraryError(Unreadable unreadable) : value_(std::move(unreadable)) {}

    static LibraryError message(std::string text) { return Message{std::move(text)}; }

    // The variant's payload when it holds one of type V (AudioError, FingerprintError, IoError,
    // Message or Unreadable), else null.
    template <class V>
    const V* get() const { return std::get_if<V>(&value_); }

    std::string text() const;
    const vantorell_base::IoError* cause() const;
    std::string debug() const;

private:
    std::variant<vantorell_audio::AudioError, vantorell_fingerprint::FingerprintError, vantorell_base::IoError, Message,
                 Unreadable>
        value_;
};

} // namespace vantorell_library
