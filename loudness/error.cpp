#include "loudness/error.h"

#include <fmt/format.h>

namespace vantorell_loudness {

std::string LoudnessError::text() const {
    if (const auto* audio = get<Audio>()) return audio->error.text();
    return get<Message>()->text;
}

const vantorell_base::IoError* LoudnessError::cause() const {
    if (const auto* audio = get<Audio>()) return audio->error.cause();
    return nullptr;
}

std::string LoudnessError::debug() const {
    if (const auto* audio = get<Audio>()) return fmt::format("Audio({})", audio->error.debug());
    return fmt::format("Message(\"{}\")", get<Message>()->text);
}

} // namespace vantorell_loudness
