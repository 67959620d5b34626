// Hearing a record from its start, and hearing the blend into it (the 16 seconds around the
// hand-over, looped): the player commands that the Tracks tab's Hear and Blend send. Defined with
// the tab itself, VantorellApp::tracklist_section (tracks_tab.cpp).
#pragma once

#include <cstdint>
#include <vector>

#include "ui/player/play.h"

namespace vantorell_ui {

// Loop cleared, seek to `ms`, play.
std::vector<play::Command> hear_commands(std::uint64_t ms);
// Loop from `ms` − 8 s (floored at 0) to `ms` + 8 s (saturating), seek to the loop's start, play.
std::vector<play::Command> blend_commands(std::uint64_t ms);

} // namespace vantorell_ui
