/*
 * Renders the error as text, cause and debug form by asking for the audio and service alternatives
 * in turn and falling through to the I/O one.
 */
#include "online/error.h"

#include <fmt/format.h>

namespace vantorell_online {

std::string OnlineError::text() const {
    if (const auto* a = get<vantorell_audio::AudioError>()) return a->text();
    if (const auto* s = get<Service>()) return fmt::format("AudD: {}", s->sentence);
    // With the other two ruled out, get is dereferenced unchecked; a fourth alternative would need
    // its own branch above.
    return get<vantorell_base::IoError>()->text();
}

const vantorell_base::IoError* OnlineError::cause() const {
    if (const auto* a = get<vantorell_audio::AudioError>()) return a->cause();
    if (get<Service>()) return nullptr;
    return get<vantorell_base::IoError>()->cause();
}

std::string OnlineError::debug() const {
    if (const auto* a = get<vantorell_audio::AudioError>()) return fmt::format("Audio({})", a->debug());
    if (const auto* s = get<Service>()) return fmt::format("Service(\"{}\")", s->sentence);
    return fmt::format("Io({})", get<vantorell_base::IoError>()->debug());
}

} // namespace vantorell_online
