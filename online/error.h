// The online component's error: reading the recording or writing a clip failed, the remote
// service failed or refused, or the operating system failed a local step.
#pragma once

#include <string>
#include <variant>

#include "audio/error.h"
#include "base/error.h"

namespace vantorell_online {

class OnlineError {
public:
    // A sentence about the remote service; shows as "AudD: {sentence}" and has no cause.
    struct Service {
        std::string sentence;
    };

    OnlineError(vantorell_audio::AudioError audio) : value_(std::move(audio)) {}
    OnlineError(Service service) : value_(std::move(service)) {}
    OnlineError(vantorell_base::IoError io) : value_(std::move(io)) {}
    static OnlineError service(std::string sentence) { return Service{std::move(sentence)}; }

    // The variant V (`vantorell_audio::AudioError`, `Service` or `vantorell_base::IoError`), or
    // null when the error is another.
    template <class V>
    const V* get() const { return std::get_if<V>(&value_); }

    // The wrapped audio or I/O error's own text, or "AudD: {sentence}".
    std::string text() const;
    const vantorell_base::IoError* cause() const;
    std::string debug() const;

private:
    std::variant<vantorell_audio::AudioError, Service, vantorell_base::IoError> value_;
};

} // namespace vantorell_online
