// Streams on a PulseAudio server opened through its own client library, for the devices the
// system host lists under "pulse". The library hands a client the stream itself, so the stream
// can tell when it loses its device: the server moved it to another device (it does so on its
// own when the device goes away, or when someone moves it), or ended it. A recording stream hears
// the device it was opened on and nothing else: it stops handing on samples at the server's
// notice of the move, which comes on the same connection ahead of the new device's first samples.
// The system host (device_rtaudio.cpp) opens these in place of RtAudio's, which cannot tell.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "capture/device.h"

namespace vantorell_capture::device::pulse {

// A sink or source of the server as its own library lists it.
struct ServerDevice {
    std::string name;                   // its description, or its name when it has none
    std::uint16_t input_channels = 0;   // a source's channels
    std::uint16_t output_channels = 0;  // a sink's channels
    std::uint32_t rate = 0;             // its own sample rate
    bool is_default = false;            // the server's default sink or source
};

// Every sink, then every source, in the server's order. The server's own library takes every
// state a server can be in: no sink, no source, no default, a device going while it is listed.
// An error when no server answers.
std::expected<std::vector<ServerDevice>, DeviceError> list_devices();

// A recording stream on the source whose description (as listed) or name is `key`, built
// corked: play() starts it. The callbacks run on the stream's own thread.
std::expected<std::unique_ptr<InputStream>, DeviceError> open_input(const std::string& key, const StreamConfig& config,
                                                                    InputCallback on_data, ErrorCallback on_error);

// A playback stream on the sink whose description or name is `key`, built corked: play()
// starts it. `config.buffer_frames` is the size of one request of the server, `queued_buffers`
// how many the server keeps queued.
std::expected<std::unique_ptr<OutputStream>, DeviceError> open_output(const std::string& key, const StreamConfig& config,
                                                                      RenderCallback on_render, ErrorCallback on_error);

} // namespace vantorell_capture::device::pulse
