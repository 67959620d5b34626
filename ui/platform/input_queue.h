// The input's hand-over from the window system to the toolkit. The toolkit reads the keyboard and
// the mouse as a state once per frame (which keys and buttons are down, where the pointer is),
// while the window system reports every event as it goes. When several events come between two
// frames (fast typing, a quick click or drag, a busy machine), handing over only the state at the
// frame loses what the user did: a key pressed and released is never seen down, ctrl released
// before the frame turns ctrl+a into a plain a, two taps of BackSpace count once, a character
// typed after BackSpace is inserted before the deletion, a press made on a slider and released
// further along is taken as a press where the pointer ended, and a click that takes the cursor out
// of a field lands before the field has the characters typed ahead of it.
//
// So every event waits in one queue, in the order it happened, and each frame takes the longest
// run of it that one frame can show as the user made it: at most one key press (with the
// characters it typed), no key that changes twice, no modifier that changes after the key it
// modifies; a change of a mouse button alone in its frame, with the pointer where it was at that
// change; pointer moves and wheel steps only where no button change or key press lies between
// them and the frame's start. The rest waits for the next frames, which the window draws at once.
#pragma once

#include <array>
#include <cstddef>
#include <deque>

#include <imgui.h>

namespace vantorell_ui {

class InputQueue {
public:
    enum class Action { release, press, repeat };  // the window system's order of values

    // A key as the window system reports it (its key code; a repeat while held down).
    void key(int key, Action action);
    // A character the window system typed (after the press of the key that typed it).
    void character(unsigned int c);
    // The pointer moved to (x, y) in the window's coordinates.
    void pointer(float x, float y);
    // The pointer left the window (while no button is held: a drag keeps its last place).
    void pointer_left();
    // A mouse button went down or up.
    void button(int button, bool down);
    // The wheel turned (steps across and down).
    void wheel(float across, float down);

    // Hands the next frame's share of the queue to the toolkit: the keys' down state, the
    // modifiers, the characters, the pointer, the buttons and the wheel. True when more is
    // waiting for later frames.
    bool hand_over(ImGuiIO& io);

    bool empty() const { return queue_.empty(); }
    std::size_t waiting() const { return queue_.size(); }

private:
    enum class Kind { key, character, pointer, left, button, wheel };
    struct Event {
        Kind kind;
        int code = 0;  // the key, the character or the button
        Action action = Action::press;
        float x = 0, y = 0;  // the pointer's place, or the wheel's steps
    };
    std::deque<Event> queue_;
    ImVec2 pointer_{-FLT_MAX, -FLT_MAX};
    std::array<bool, 5> buttons_{};
};

} // namespace vantorell_ui
