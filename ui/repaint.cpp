/*
 * Turns the needs of the moment into one delay: each need that holds proposes its own and the
 * shortest wins.
 */
#include "ui/repaint.h"

#include <algorithm>

namespace vantorell_ui {

using std::chrono::milliseconds;

std::optional<milliseconds> repaint_within(const RepaintNeeds& needs) {
    std::optional<milliseconds> within;
    // With nothing to compare yet, the first proposal stands; later ones can only shorten it.
    const auto ask = [&](milliseconds delay) { within = within ? std::min(*within, delay) : delay; };
    if (needs.iconified) {
        if (needs.take_live || needs.job || needs.moving_on_screen) ask(milliseconds(250));
    } else {
        if (needs.moving_on_screen) ask(milliseconds(16));
        if (needs.job) ask(milliseconds(100));
        if (needs.take_live) ask(milliseconds(250));
    }
    if (needs.awaiting_answer) ask(milliseconds(500));
    return within;
}

} // namespace vantorell_ui
