// The capture component's error: a failure of the take's file, of the audio device layer, or a
// sentence for the user.
#pragma once

#include <string>
#include <variant>

#include "audio/error.h"
#include "base/error.h"
#include "capture/device.h"

namespace vantorell_capture {

class CaptureError {
public:
    // See-through: shows the audio error's text and hands on its cause.
    struct Audio {
        vantorell_audio::AudioError error;
    };
    // The device layer's message, or its kind's text; no cause.
    struct Device {
        device::DeviceError error;
    };
    // The sentence alone.
    struct Message {
        std::string text;
    };

    CaptureError(Audio v) : value_(std::move(v)) {}
    CaptureError(Device v) : value_(std::move(v)) {}
    CaptureError(Message v) : value_(std::move(v)) {}
    CaptureError(vantorell_audio::AudioError e) : value_(Audio{std::move(e)}) {}
    CaptureError(device::DeviceError e) : value_(Device{std::move(e)}) {}

    static CaptureError message(std::string text) { return Message{std::move(text)}; }

    template <class V>
    const V* get() const { return std::get_if<V>(&value_); }

    std::string text() const;
    const vantorell_base::IoError* cause() const;
    std::string debug() const;

private:
    std::variant<Audio, Device, Message> value_;
};

} // namespace vantorell_capture
