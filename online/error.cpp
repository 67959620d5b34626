#include "online/error.h"

#include <fmt/format.h>

namespace vantorell_online {

std::string OnlineError::text() const {
    if (const auto* a = as_audio()) return a->text();
    if (const auto* s = as_service()) return fmt::format("AudD: {}", s->sentence);
    return as_io()->text();
}

const vantorell_base::IoError* OnlineError::cause() const {
    if (const auto* a = as_audio()) return a->cause();
    if (as_service()) return nullptr;
    return as_io()->cause();
}

std::string OnlineError::debug() const {
    if (const auto* a = as_audio()) return fmt::format("Audio({})", a->debug());
    if (const auto* s = as_service()) return fmt::format("Service(\"{}\")", s->sentence);
    return fmt::format("Io({})", as_io()->debug());
}

} // namespace vantorell_online
