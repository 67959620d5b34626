// For tests: the frame count at which a WAV or AIFF take goes on in its next file, lowered from
// the 4 GB its header can state so that a test reaches it without writing gigabytes.
#pragma once

#include <cstdint>

namespace vantorell_capture::testing {

// 0 restores the header's own limit. Takes that start afterwards use the new value.
void set_file_frame_limit(std::uint64_t frames);

// Lowers the limit while it is alive.
class LoweredFileLimit {
public:
    explicit LoweredFileLimit(std::uint64_t frames) { set_file_frame_limit(frames); }
    ~LoweredFileLimit() { set_file_frame_limit(0); }
    LoweredFileLimit(const LoweredFileLimit&) = delete;
    LoweredFileLimit& operator=(const LoweredFileLimit&) = delete;
};

} // namespace vantorell_capture::testing
