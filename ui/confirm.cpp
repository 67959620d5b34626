/*
 * Compares a press with the stored warning: path, list and age must all agree, and no warning
 * means no.
 */
#include "ui/confirm.h"

namespace vantorell_ui {

bool confirms(const std::optional<Confirmation>& asked, const std::filesystem::path& take,
              const std::optional<vantorell_fingerprint::Tracklist>& list, std::chrono::steady_clock::time_point now) {
    if (!asked || asked->take != take || asked->list != list) return false;
    // Both ends count: a press exactly 30 s later still confirms.
    return now >= asked->asked_at && now - asked->asked_at <= CONFIRMATION_HOLDS;
}

}  // namespace vantorell_ui
