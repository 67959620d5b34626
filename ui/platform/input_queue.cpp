#include "ui/platform/input_queue.h"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <algorithm>

namespace vantorell_ui {

namespace {

bool is_modifier(int key) { return key >= GLFW_KEY_LEFT_SHIFT && key <= GLFW_KEY_RIGHT_SUPER; }

bool in_range(const ImGuiIO& io, int key) {
    return key >= 0 && key < static_cast<int>(sizeof(io.KeysDown) / sizeof(io.KeysDown[0]));
}

} // namespace

void InputQueue::key(int key, Action action) { queue_.push_back({Kind::key, key, action}); }

void InputQueue::character(unsigned int c) { queue_.push_back({Kind::character, static_cast<int>(c)}); }

void InputQueue::pointer(float x, float y) { queue_.push_back({Kind::pointer, 0, Action::press, x, y}); }

void InputQueue::pointer_left() { queue_.push_back({Kind::left}); }

void InputQueue::button(int button, bool down) {
    queue_.push_back({Kind::button, button, down ? Action::press : Action::release});
}

void InputQueue::wheel(float across, float down) { queue_.push_back({Kind::wheel, 0, Action::press, across, down}); }

bool InputQueue::hand_over(ImGuiIO& io) {
    std::array<bool, GLFW_KEY_LAST + 1> changed{};
    bool pressed = false;  // a key other than a modifier went down (or repeated) in this frame
    bool taken = false;    // anything was taken in this frame
    bool wheeled = false;  // the wheel turned in this frame
    while (!queue_.empty()) {
        const Event e = queue_.front();
        if (e.kind == Kind::button) {
            // A button changes alone in its frame: the pointer is where it was at the change, and
            // every key typed before it is in the toolkit already.
            if (taken) break;
            queue_.pop_front();
            if (e.code >= 0 && e.code < static_cast<int>(buttons_.size())) {
                buttons_[static_cast<std::size_t>(e.code)] = e.action == Action::press;
            }
            break;
        }
        if (e.kind == Kind::pointer || e.kind == Kind::left) {
            // The frame's pointer is where its wheel steps were made.
            if (wheeled) break;
            const bool held = std::any_of(buttons_.begin(), buttons_.end(), [](bool down) { return down; });
            if (e.kind == Kind::pointer) {
                pointer_ = ImVec2(e.x, e.y);
            } else if (!held) {
                pointer_ = ImVec2(-FLT_MAX, -FLT_MAX);
            }
            taken = true;
            queue_.pop_front();
            continue;
        }
        if (e.kind == Kind::wheel) {
            if (pressed) break;
            io.MouseWheelH += e.x;
            io.MouseWheel += e.y;
            wheeled = taken = true;
            queue_.pop_front();
            continue;
        }
        if (e.kind == Kind::character) {
            io.AddInputCharacter(static_cast<unsigned int>(e.code));
            taken = true;
            queue_.pop_front();
            continue;
        }
        const bool known = e.code >= 0 && e.code <= GLFW_KEY_LAST;
        const bool modifier = is_modifier(e.code);
        const bool goes_down = e.action != Action::release;
        // One key press a frame: the toolkit takes a frame's characters before its keys.
        if (goes_down && !modifier && pressed) break;
        // The frame sees each key's state once: a second change waits.
        if (known && e.action != Action::repeat && changed[static_cast<std::size_t>(e.code)]) break;
        // The modifiers the frame shows are those held when its key went down.
        if (modifier && pressed) break;

        if (known && e.action != Action::repeat) {
            changed[static_cast<std::size_t>(e.code)] = true;
            if (in_range(io, e.code)) io.KeysDown[e.code] = goes_down;
        }
        if (goes_down && !modifier) pressed = true;
        taken = true;
        queue_.pop_front();
    }
    io.KeyCtrl = io.KeysDown[GLFW_KEY_LEFT_CONTROL] || io.KeysDown[GLFW_KEY_RIGHT_CONTROL];
    io.KeyShift = io.KeysDown[GLFW_KEY_LEFT_SHIFT] || io.KeysDown[GLFW_KEY_RIGHT_SHIFT];
    io.KeyAlt = io.KeysDown[GLFW_KEY_LEFT_ALT] || io.KeysDown[GLFW_KEY_RIGHT_ALT];
    io.KeySuper = io.KeysDown[GLFW_KEY_LEFT_SUPER] || io.KeysDown[GLFW_KEY_RIGHT_SUPER];
    io.MousePos = pointer_;
    for (std::size_t i = 0; i < buttons_.size(); ++i) io.MouseDown[i] = buttons_[i];
    return !queue_.empty();
}

} // namespace vantorell_ui
