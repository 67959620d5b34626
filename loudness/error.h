// The loudness component's error: a failure of the audio files it reads or writes, or a sentence.
#pragma once

#include <string>
#include <variant>

#include "audio/error.h"
#include "base/error.h"

namespace vantorell_loudness {

class LoudnessError {
public:
    // Reading the input or writing the output failed: shows the audio error's text and hands on
    // its cause.
    struct Audio {
        vantorell_audio::AudioError error;
    };
    // A ready sentence, with no cause.
    struct Message {
        std::string text;
    };

    LoudnessError(vantorell_audio::AudioError error) : value_(Audio{std::move(error)}) {}
    LoudnessError(Message message) : value_(std::move(message)) {}
    static LoudnessError message(std::string text) { return Message{std::move(text)}; }

    template <class V>
    const V* get() const { return std::get_if<V>(&value_); }

    std::string text() const;
    const vantorell_base::IoError* cause() const;
    std::string debug() const;

private:
    std::variant<Audio, Message> value_;
};

} // namespace vantorell_loudness
