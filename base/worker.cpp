#include "base/worker.h"

#include <system_error>
#include <thread>

#include <fmt/format.h>

namespace vantorell_base {

void launch_detached(std::function<void()> run) { std::thread(std::move(run)).detach(); }

std::string stopped_text(const std::exception* cause) {
    if (cause == nullptr) return std::string(WORKER_STOPPED);
    return fmt::format("{}: {}", WORKER_STOPPED, cause->what());
}

std::string refused_text(const std::exception* cause) {
    constexpr std::string_view refused = "could not start a background task";
    if (cause == nullptr) return std::string(refused);
    // A refused thread's own text may add the call that failed; its reason is the code's message.
    if (const auto* system = dynamic_cast<const std::system_error*>(cause)) {
        return fmt::format("{}: {}", refused, system->code().message());
    }
    return fmt::format("{}: {}", refused, cause->what());
}

} // namespace vantorell_base
