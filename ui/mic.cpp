/*
 * The request is answered with true before it returns, so on_done may already have sent when the
 * code that asked carries on.
 */
#include "ui/mic.h"

#include "base/channel.h"

extern "C" int dunrif_mic_authorization(void) { return vantorell_ui::mic::Authorized; }

extern "C" void dunrif_request_microphone(void (*callback)(bool granted, void* context), void* context) {
    if (callback != nullptr) callback(true, context);
}

namespace vantorell_ui::mic::platform {

void on_done(bool granted, void* context) noexcept {
    if (context == nullptr) return;
    auto* sender = static_cast<vantorell_base::Channel<bool>::Sender*>(context);
    try {
        (void)sender->send(granted);  // fails quietly when the window is gone
    } catch (...) {
    }
    // Reached after a throwing send too, so the sender is freed either way.
    delete sender;
}

} // namespace vantorell_ui::mic::platform
