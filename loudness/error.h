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
    // The levelling settings, by name.
    enum class Setting { TargetLufs, MaxBoost, MaxCut, Tau, TruePeak };
    // A setting that is not a finite number: "the leveling settings have to be finite numbers".
    struct NotFinite {
        Setting setting;
        float value;
    };
    // A boost limit below minus the cut limit leaves no gain to choose: "the maximum boost cannot
    // be less than minus the maximum cut".
    struct NoGainRange {
        float max_boost;
        float max_cut;
    };

    LoudnessError(vantorell_audio::AudioError error) : value_(Audio{std::move(error)}) {}
    LoudnessError(Message message) : value_(std::move(message)) {}
    LoudnessError(NotFinite setting) : value_(setting) {}
    LoudnessError(NoGainRange limits) : value_(limits) {}
    static LoudnessError message(std::string text) { return Message{std::move(text)}; }

    // The variant's payload when it holds one of type V, else null.
    template <class V>
    const V* get() const { return std::get_if<V>(&value_); }

    std::string text() const;
    const vantorell_base::IoError* cause() const;
    std::string debug() const;

private:
    std::variant<Audio, Message, NotFinite, NoGainRange> value_;
};

} // namespace vantorell_loudness
