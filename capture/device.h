// The audio device layer as the capture component sees it: hosts that enumerate devices, report
// their input and output configurations and open callback-driven input and output streams. The system host is RtAudio
// (device_rtaudio.cpp, the only file that includes it); tests use the scripted FakeHost
// (device_fake.h). A device's identity is its host's name and a name unique within that host,
// shown as "{host}:{uid}".
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantorell_capture::device {

enum class SampleFormat {
    I8, I16, I24, I32, I64, U8, U16, U24, U32, U64, F32, F64, DsdU8, DsdU16, DsdU32,
};

// "i16", "f32", "dsdu8"...
std::string_view format_name(SampleFormat format);
// How much a recording prefers a format: lower is better.
int format_rank(SampleFormat format);

// An error of the device layer: a kind, and a message when the layer gave one.
struct DeviceError {
    enum class Kind { HostUnavailable, DeviceNotAvailable, InvalidArgument, StreamFailed, Backend };
    Kind kind = Kind::Backend;
    std::string message;

    // The message, or the kind's own text when there is none.
    std::string text() const;
};

// One configuration a device supports for input or for output.
struct SupportedConfig {
    std::uint32_t min_rate = 0;
    std::uint32_t max_rate = 0;
    std::uint16_t channels = 0;
    SampleFormat format = SampleFormat::F32;
    std::uint32_t min_buffer = 0;
    std::uint32_t max_buffer = 0;
};

// The configuration a stream is opened with.
struct StreamConfig {
    std::uint16_t channels = 0;
    std::uint32_t rate = 0;
    SampleFormat format = SampleFormat::F32;
    // Frames per callback the stream asks the device for; 0 takes the host's default. The device
    // may settle on another size: an output stream reports the one it got.
    std::uint32_t buffer_frames = 0;
    // Buffers an output stream keeps queued at the device ahead of the sound; 0 takes the host's
    // default. More ride out longer stalls of a busy machine, at the cost of a later sound.
    std::uint32_t queued_buffers = 0;
    // An output that must stop when its device goes rather than follow the sound server to
    // another one (the headphone cue, which would otherwise play into whatever the server
    // chose, the mixer included): it is opened so that it can tell, and plays silence once it
    // lost its device (OutputStream::lost). The system host opens every output on the
    // PulseAudio server so.
    bool stays_on_device = false;

    bool operator==(const StreamConfig&) const = default;
};

// A device as one enumeration found it. `key` is the host's own handle for it.
struct Device {
    std::string host;
    std::string key;
};

struct Identity {
    std::string host;
    std::string uid;
};

// Called on the device's real-time thread with `samples` interleaved values of the stream's
// format (a whole number of frames as the device delivers them, or not). Must not lock, wait or
// allocate.
using InputCallback = std::function<void(const void* data, std::size_t samples)>;
// Called on the device's real-time thread to fill `samples` interleaved values of the stream's
// format (always whole frames; the count may differ from one call to the next). It must write
// every value, and must not lock, wait or allocate: share state with it through atomics.
using RenderCallback = std::function<void(void* data, std::size_t samples)>;
// Called when the running stream reports an error; the stream goes on.
using ErrorCallback = std::function<void(const DeviceError& error)>;

// Why a running stream no longer hears (or plays on) the device it was opened on: the device
// went away, or the sound server moved the stream to another device. Either way the stream hands
// on nothing of what came after: its callbacks stop at that point.
enum class Loss { Gone, Moved };

// A built input stream. Destroying it stops its callbacks: once the destructor returns, no
// callback runs or will run.
class InputStream {
public:
    virtual ~InputStream() = default;
    virtual std::expected<void, DeviceError> play() = 0;
    // Set, once for good, when the stream lost its device; the callbacks then have stopped.
    // Any thread may ask.
    virtual std::optional<Loss> lost() const { return std::nullopt; }
};

// A built output stream. Destroying it stops its callbacks: once the destructor returns, no
// callback runs or will run.
class OutputStream {
public:
    virtual ~OutputStream() = default;
    virtual std::expected<void, DeviceError> play() = 0;
    // The configuration the stream runs with; `buffer_frames` is the size the device settled on,
    // the most frames one render call is asked for.
    virtual StreamConfig config() const = 0;
    // Set, once for good, when the stream lost its device; the stream then renders no more.
    virtual std::optional<Loss> lost() const { return std::nullopt; }
};

class Host {
public:
    virtual ~Host() = default;

    // Every device of every host, in the system's order.
    virtual std::expected<std::vector<Device>, DeviceError> devices() = 0;
    // The system's default input device.
    virtual std::expected<Device, DeviceError> default_input() = 0;
    virtual bool has_input(const Device& device) = 0;
    virtual std::expected<std::vector<SupportedConfig>, DeviceError> input_configs(const Device& device) = 0;
    virtual std::expected<Identity, DeviceError> identity(const Device& device) = 0;
    // The display name from the device's description.
    virtual std::expected<std::string, DeviceError> description(const Device& device) = 0;
    virtual std::expected<std::unique_ptr<InputStream>, DeviceError> build_input_stream(
        const Device& device, const StreamConfig& config, InputCallback on_data, ErrorCallback on_error) = 0;

    // The system's default output device.
    virtual std::expected<Device, DeviceError> default_output() = 0;
    virtual bool has_output(const Device& device) = 0;
    virtual std::expected<std::vector<SupportedConfig>, DeviceError> output_configs(const Device& device) = 0;
    // The stream is built stopped; play() starts the render calls.
    virtual std::expected<std::unique_ptr<OutputStream>, DeviceError> build_output_stream(
        const Device& device, const StreamConfig& config, RenderCallback on_render, ErrorCallback on_error) = 0;
};

// The host of this system (RtAudio over PulseAudio, JACK and ALSA), made on first use.
Host& system_host();

} // namespace vantorell_capture::device
