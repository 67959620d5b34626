// Microphone access. Linux desktops have no gate in front of audio inputs, so the platform bridge
// reports "authorized" and answers any request with true; the state machine around it (first-frame
// check, the pending question, refusal and a later change of mind) is kept whole so that a
// scripted bridge can drive it in tests.
#pragma once

#include <cstdint>

extern "C" {
// 0 not determined, 1 restricted, 2 denied, 3 authorized.
int dunrif_mic_authorization(void);
// Asks for access; calls callback(granted, context) once, later or at once, on any thread.
void dunrif_request_microphone(void (*callback)(bool granted, void* context), void* context);
}

namespace vantorell_ui::mic {

enum Authorization : int { NotDetermined = 0, Restricted = 1, Denied = 2, Authorized = 3 };

// The two bridge functions as the application calls them; tests put scripted ones in.
struct Bridge {
    int (*authorization)() = &dunrif_mic_authorization;
    void (*request)(void (*callback)(bool, void*), void* context) = &dunrif_request_microphone;
};

namespace platform {
// The completion callback: sends `granted` on the channel whose sender `context` holds, then frees
// the context. A null context does nothing; nothing escapes into the caller.
void on_done(bool granted, void* context) noexcept;
} // namespace platform

} // namespace vantorell_ui::mic
