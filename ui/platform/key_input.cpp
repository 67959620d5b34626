#include "ui/platform/key_input.h"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <imgui.h>

#include <array>

namespace vantorell_ui {

namespace {

bool is_modifier(int key) { return key >= GLFW_KEY_LEFT_SHIFT && key <= GLFW_KEY_RIGHT_SUPER; }

bool in_range(const ImGuiIO& io, int key) {
    return key >= 0 && key < static_cast<int>(sizeof(io.KeysDown) / sizeof(io.KeysDown[0]));
}

} // namespace

void KeyInput::key(int key, Action action) { queue_.push_back({false, key, action}); }

void KeyInput::character(unsigned int c) { queue_.push_back({true, static_cast<int>(c), Action::press}); }

bool KeyInput::hand_over(ImGuiIO& io) {
    std::array<bool, GLFW_KEY_LAST + 1> changed{};
    bool pressed = false;  // a key other than a modifier went down (or repeated) in this frame
    while (!queue_.empty()) {
        const Event& e = queue_.front();
        if (e.is_char) {
            io.AddInputCharacter(static_cast<unsigned int>(e.key));
            queue_.pop_front();
            continue;
        }
        const bool known = e.key >= 0 && e.key <= GLFW_KEY_LAST;
        const bool modifier = is_modifier(e.key);
        const bool goes_down = e.action != Action::release;
        // One key press a frame: the toolkit takes a frame's characters before its keys.
        if (goes_down && !modifier && pressed) break;
        // The frame sees each key's state once: a second change waits.
        if (known && e.action != Action::repeat && changed[static_cast<std::size_t>(e.key)]) break;
        // The modifiers the frame shows are those held when its key went down.
        if (modifier && pressed) break;

        if (known && e.action != Action::repeat) {
            changed[static_cast<std::size_t>(e.key)] = true;
            if (in_range(io, e.key)) io.KeysDown[e.key] = goes_down;
        }
        if (goes_down && !modifier) pressed = true;
        queue_.pop_front();
    }
    io.KeyCtrl = io.KeysDown[GLFW_KEY_LEFT_CONTROL] || io.KeysDown[GLFW_KEY_RIGHT_CONTROL];
    io.KeyShift = io.KeysDown[GLFW_KEY_LEFT_SHIFT] || io.KeysDown[GLFW_KEY_RIGHT_SHIFT];
    io.KeyAlt = io.KeysDown[GLFW_KEY_LEFT_ALT] || io.KeysDown[GLFW_KEY_RIGHT_ALT];
    io.KeySuper = io.KeysDown[GLFW_KEY_LEFT_SUPER] || io.KeysDown[GLFW_KEY_RIGHT_SUPER];
    return !queue_.empty();
}

} // namespace vantorell_ui
