/*
 * Turns the stored alternative of a capture error into user text, a debugging form or an
 * underlying I/O cause, picking the branch by visiting the variant.
 */
#include "capture/error.h"

#include <fmt/format.h>

namespace vantorell_capture {

std::string CaptureError::text() const {
    struct Visitor {
        std::string operator()(const Audio& e) const { return e.error.text(); }
        std::string operator()(const Device& e) const { return e.error.text(); }
        std::string operator()(const Message& e) const { return e.text; }
    };
    return std::visit(Visitor{}, value_);
}

const vantorell_base::IoError* CaptureError::cause() const {
    if (const auto* audio = std::get_if<Audio>(&value_)) return audio->error.cause();
    return nullptr;
}

// Wraps the inner text in the alternative's name, so an audio failure and a plain sentence with
// the same words stay distinguishable. Quotes inside the text are not escaped.
std::string CaptureError::debug() const {
    struct Visitor {
        std::string operator()(const Audio& e) const { return fmt::format("Audio({})", e.error.debug()); }
        std::string operator()(const Device& e) const { return fmt::format("Device(\"{}\")", e.error.text()); }
        std::string operator()(const Message& e) const { return fmt::format("Message(\"{}\")", e.text); }
    };
    return std::visit(Visitor{}, value_);
}

} // namespace vantorell_capture
