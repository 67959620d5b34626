// The playback panel at the top of the Tracks tab (VantorellApp::playback_panel, drawn by the
// tab): transport, tone sliders and the waveform with the segment boundaries.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "fingerprint/tracklist.h"
#include "ui/wave_strip.h"

namespace vantorell_ui {

// The boundaries the waveform shows: every segment that does not start at 0, as (its index, its
// start), in list order.
std::vector<play::WaveMark> boundary_marks(const std::optional<vantorell_fingerprint::Tracklist>& tracklist);

// A tone gain in dB as the panel shows it, to one decimal: "-6.0", "0.0" (never "-0.0").
std::string gain_number(float db);

} // namespace vantorell_ui
