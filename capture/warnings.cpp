/*
 * Holds device reports from the thread that makes them until another takes them, with one mutex
 * guarding the list.
 */
#include "capture/warnings.h"

namespace vantorell_capture {

device::ErrorCallback DeviceWarnings::collector(std::shared_ptr<DeviceWarnings> box) {
    return [box = std::move(box)](const device::DeviceError& warning) { box->add(warning); };
}

void DeviceWarnings::add(const device::DeviceError& warning) {
    std::lock_guard lock(mutex_);
    // Makes room before the push, so the size never passes MAX_KEPT.
    if (reported_.size() >= MAX_KEPT) reported_.erase(reported_.begin());
    reported_.push_back(warning);
}

std::vector<device::DeviceError> DeviceWarnings::take() {
    std::vector<device::DeviceError> taken;
    std::lock_guard lock(mutex_);
    taken.swap(reported_);
    return taken;
}

} // namespace vantorell_capture
