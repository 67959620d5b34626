// When the next frame is due without input. Frames cost a core's worth of drawing on a software
// renderer, so the window only paints at the display's pace while something shown moves.
#pragma once

#include <chrono>
#include <optional>

namespace vantorell_ui {

struct RepaintNeeds {
    bool moving_on_screen = false;  // meters or the take clock on the Record tab, playback
    bool job = false;               // a job's progress bar is shown
    bool take_live = false;         // a take runs (its end and now-playing line must be seen)
    bool iconified = false;         // nothing of the window is visible
    bool awaiting_answer = false;   // a background answer or a microphone decision is due
};

// 16 ms while something shown moves; 100 ms for a job's bar; 250 ms for a take off-tab or any
// work while iconified; 500 ms while only an answer is awaited; otherwise nothing (input only).
std::optional<std::chrono::milliseconds> repaint_within(const RepaintNeeds& needs);

// The shortest interval between two frames: at most 60 frames a second, however fast input comes.
inline constexpr std::chrono::microseconds MIN_FRAME_INTERVAL{16'667};

} // namespace vantorell_ui
