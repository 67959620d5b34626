// The audio component's error: a file that could not be opened, decoded or written, or a sentence.
#pragma once

#include <filesystem>
#include <string>
#include <variant>

#include "base/error.h"

namespace vantorell_audio {

class AudioError {
public:
    // "could not open {path}: {source}"; hands on `source` as its cause.
    struct Open {
        std::filesystem::path path;
        vantorell_base::IoError source;
    };
    // "could not decode {path}: {reason}"
    struct Decode {
        std::filesystem::path path;
        std::string reason;
    };
    // "could not write {path}: {reason}"
    struct Write {
        std::filesystem::path path;
        std::string reason;
    };
    // The sentence alone.
    struct Message {
        std::string text;
    };

    AudioError(Open v) : value_(std::move(v)) {}
    AudioError(Decode v) : value_(std::move(v)) {}
    AudioError(Write v) : value_(std::move(v)) {}
    AudioError(Message v) : value_(std::move(v)) {}

    static AudioError open(std::filesystem::path path, vantorell_base::IoError source) {
        return Open{std::move(path), std::move(source)};
    }
    static AudioError decode(std::filesystem::path path, std::string reason) {
        return Decode{std::move(path), std::move(reason)};
    }
    static AudioError write(std::filesystem::path path, std::string reason) {
        return Write{std::move(path), std::move(reason)};
    }
    static AudioError message(std::string text) { return Message{std::move(text)}; }

    template <class V>
    const V* get() const { return std::get_if<V>(&value_); }

    std::string text() const;
    const vantorell_base::IoError* cause() const;
    std::string debug() const;

private:
    std::variant<Open, Decode, Write, Message> value_;
};

} // namespace vantorell_audio
