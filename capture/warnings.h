// What a running stream's device reported (an overrun, a device gone), kept as data until the
// one who shows it takes it: the console prints it, the window's status line shows it. No part
// of the capture component writes it anywhere itself.
//
// The device layer reports on a thread of its own, never inside the audio callback: RtAudio
// calls its error callback on the stream's thread only after the audio callback has returned and
// only for an error that stops the stream (its warnings are dropped before they get here), or
// on the thread of the call that failed; the scripted host calls it between two blocks. So a
// short lock and a copy of the text are fine here.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "capture/device.h"

namespace vantorell_capture {

class DeviceWarnings {
public:
    // The error callback to build a stream with: each report goes into `box`, which it keeps
    // alive for as long as the stream holds the callback.
    static device::ErrorCallback collector(std::shared_ptr<DeviceWarnings> box);

    // Keeps the newest MAX_KEPT reports: a box nobody empties never grows past them.
    static constexpr std::size_t MAX_KEPT = 32;

    void add(const device::DeviceError& warning);
    // What was reported since the previous call, oldest first.
    std::vector<device::DeviceError> take();

private:
    std::mutex mutex_;
    std::vector<device::DeviceError> reported_;
};

} // namespace vantorell_capture
