// The keyboard's hand-over from the window system to the toolkit. The toolkit reads the keyboard
// as a state once per frame (which keys are down, which modifiers are held), while the window
// system reports every key as it goes. When several keys come between two frames (fast typing, a
// busy machine), handing them over at once loses what the user did: a key pressed and released
// is never seen down, ctrl released before the frame turns ctrl+a into a plain a, two taps of
// BackSpace count once, and a character typed after BackSpace is inserted before the deletion.
//
// So the keys wait in a queue, and each frame takes the longest run of them that one frame can
// show as the user made it: at most one key press (with the characters it typed), no key that
// changes twice, no modifier that changes after the key it modifies. The rest wait for the next
// frames, which the window draws at once.
#pragma once

#include <cstddef>
#include <deque>

struct ImGuiIO;

namespace vantorell_ui {

class KeyInput {
public:
    enum class Action { release, press, repeat };  // the window system's order of values

    // A key as the window system reports it (its key code; a repeat while held down).
    void key(int key, Action action);
    // A character the window system typed (after the press of the key that typed it).
    void character(unsigned int c);

    // Hands the next frame's share of the queue to the toolkit: the keys' down state, the
    // modifiers and the characters. True when more is waiting for later frames.
    bool hand_over(ImGuiIO& io);

    bool empty() const { return queue_.empty(); }
    std::size_t waiting() const { return queue_.size(); }

private:
    struct Event {
        bool is_char;
        int key;  // or the character
        Action action;
    };
    std::deque<Event> queue_;
};

} // namespace vantorell_ui
