// The microphone's state machine in the frame loop (the bridge itself is mic.cpp).
#include "ui/app.h"
#include "ui/poll.h"

namespace vantorell_ui {

namespace {
// The metering stream is opened afresh by the next frame once access changes.
void reopen_meters(VantorellApp& app) {
    app.levels_device.clear();
    app.levels_rate = 0;
}
} // namespace

void VantorellApp::mic_first_frame() {
    mic_checked = true;
    const int status = mic_bridge_.authorization();
    if (status == mic::Authorized) {
        mic_denied = false;
        mic_asking = false;
    } else if (status == mic::Restricted || status == mic::Denied) {
        mic_denied = true;
        mic_asking = false;
    } else if (!mic_answer) {
        auto [sender, receiver] = vantorell_base::Channel<bool>::make();
        mic_answer.emplace(std::move(receiver));
        mic_asking = true;
        // The callback owns the cell from here on and frees it.
        mic_bridge_.request(&mic::platform::on_done, new vantorell_base::Channel<bool>::Sender(std::move(sender)));
    }
}

void VantorellApp::mic_follow_up() {
    if (mic_answer) {
        auto polled = poll<bool>(*mic_answer);
        if (!polled.nothing()) {
            mic_answer.reset();
            mic_asking = false;
            const bool granted = polled.value.value_or(false);
            mic_denied = !granted;
            if (granted) reopen_meters(*this);
        }
    }
    if (mic_denied || mic_asking) {
        const int status = mic_bridge_.authorization();
        if (status == mic::Authorized) {
            mic_denied = false;
            mic_asking = false;
            reopen_meters(*this);
        } else if (status == mic::Restricted || status == mic::Denied) {
            mic_denied = true;
            mic_asking = false;
            reopen_meters(*this);
        }
    }
}

} // namespace vantorell_ui
