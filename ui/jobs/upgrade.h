// The release check and the update, on threads of their own: the check fetches the manifest once
// at start-up and answers once; the upgrade thread downloads the package, checks and installs it
// and starts the relaunch shell, reporting through UpgradeEvent messages. The window polls both
// without waiting (frame steps 8 and 9).
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "base/channel.h"
#include "update/release.h"

namespace vantorell_ui {

struct UpgradeEvent {
    struct Failed {
        std::string text;  // the whole status-line text
    };
    struct Installing {};
    struct Done {};
    std::variant<Failed, Installing, Done> value;
};

using ReleaseAnswer = std::optional<vantorell_update::Release>;

// Starts the detached check thread: one answer, a newer release or none (every failure is none).
vantorell_base::Channel<ReleaseAnswer>::Receiver spawn_update_check(std::string address);

// Starts the detached upgrade thread for the package at `address`.
vantorell_base::Channel<UpgradeEvent>::Receiver begin_upgrade(std::string address);

}  // namespace vantorell_ui
