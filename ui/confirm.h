// A second press that a warning asked for ("Press Upload again to send it as it is."). It holds
// for the take and the list the warning was about, and only for a short while: a list edited
// since, another take opened, or a warning read long ago asks again.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>

#include "fingerprint/tracklist.h"

namespace vantorell_ui {

struct Confirmation {
    std::filesystem::path take;
    std::optional<vantorell_fingerprint::Tracklist> list;
    std::chrono::steady_clock::time_point asked_at;
};

// How long a warning waits for its second press.
inline constexpr std::chrono::seconds CONFIRMATION_HOLDS{30};

// Whether `asked` is the warning a press at `now` on `take` with `list` answers.
bool confirms(const std::optional<Confirmation>& asked, const std::filesystem::path& take,
              const std::optional<vantorell_fingerprint::Tracklist>& list,
              std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

}  // namespace vantorell_ui
