/*
 * Answers for whichever alternative the variant holds, asking get for one type after another. An
 * Audio error is passed on to the methods of the error it wraps; the others give a sentence of
 * their own and have no cause.
 */
#include "loudness/error.h"

#include <fmt/format.h>

namespace vantorell_loudness {

std::string LoudnessError::text() const {
    if (const auto* audio = get<Audio>()) return audio->error.text();
    if (get<NotFinite>()) return "the leveling settings have to be finite numbers";
    if (get<NoGainRange>()) return "the maximum boost cannot be less than minus the maximum cut";
    // The other three alternatives are ruled out by now, so get is not null; a new alternative
    // needs its own test above.
    return get<Message>()->text;
}

const vantorell_base::IoError* LoudnessError::cause() const {
    if (const auto* audio = get<Audio>()) return audio->error.cause();
    return nullptr;
}

std::string LoudnessError::debug() const {
    if (const auto* audio = get<Audio>()) return fmt::format("Audio({})", audio->error.debug());
    if (const auto* setting = get<NotFinite>()) {
        return fmt::format("NotFinite({}, {})", static_cast<int>(setting->setting), setting->value);
    }
    if (const auto* limits = get<NoGainRange>()) return fmt::format("NoGainRange({}, {})", limits->max_boost, limits->max_cut);
    return fmt::format("Message(\"{}\")", get<Message>()->text);
}

} // namespace vantorell_loudness
