// The system host: RtAudio over every API it was built with (JACK, PulseAudio, ALSA), in
// RtAudio's order. A device's uid is the name its API gives it, so ids read "pulse:Monitor of
// Built-in Audio" and stay the same across runs. RtAudio is kept inside this file. The PulseAudio
// server's devices are listed, and their streams opened, through PulseAudio's own library
// (device_pulse.h): RtAudio's listing brings the process down on a server without a default
// sink or source (one with no sink at all), and its stream follows the server to another device
// unnoticed when its own goes away.
#include "capture/device.h"
#include "capture/device_pulse.h"

#include <alsa/asoundlib.h>
#include <rtaudio/RtAudio.h>

#include <algorithm>
#include <cstdarg>
#include <mutex>
#include <optional>

namespace vantorell_capture::device {

namespace {

// ALSA prints its configuration complaints (no sound card, and the like) straight to standard
// error while RtAudio probes it; the device list is the place that tells the user, so keep quiet.
void quiet_alsa(const char*, int, const char*, int, const char*, ...) {}

DeviceError from_rtaudio(RtAudioError::Type type, std::string message) {
    DeviceError::Kind kind = DeviceError::Kind::Backend;
    switch (type) {
    case RtAudioError::NO_DEVICES_FOUND:
    case RtAudioError::INVALID_DEVICE: kind = DeviceError::Kind::DeviceNotAvailable; break;
    case RtAudioError::INVALID_PARAMETER:
    case RtAudioError::INVALID_USE: kind = DeviceError::Kind::InvalidArgument; break;
    case RtAudioError::DRIVER_ERROR:
    case RtAudioError::SYSTEM_ERROR:
    case RtAudioError::THREAD_ERROR: kind = DeviceError::Kind::StreamFailed; break;
    default: break;
    }
    // RtAudio's texts carry surrounding line feeds.
    const auto first = message.find_first_not_of("\r\n ");
    const auto last = message.find_last_not_of("\r\n ");
    message = first == std::string::npos ? std::string() : message.substr(first, last - first + 1);
    return DeviceError{kind, std::move(message)};
}

// RtAudio's error callback carries no context, so running streams register here and an error is
// handed to each of them. While a stream is being opened or started on this thread, errors go to
// that call instead (RtAudio reports failures of those calls through the callback once one is
// set, rather than by throwing).
thread_local std::string* pending_error = nullptr;

struct RtStreamState {
    ErrorCallback on_error;
};

std::mutex registry_mutex;
std::vector<RtStreamState*> registry;

// The stream whose callback thread this is, once its first callback ran: an error raised on that
// thread is that stream's alone.
thread_local RtStreamState* callback_owner = nullptr;

void error_trampoline(RtAudioError::Type type, const std::string& text) {
    if (type == RtAudioError::WARNING || type == RtAudioError::DEBUG_WARNING) return;
    if (pending_error != nullptr) {
        *pending_error = text;
        return;
    }
    const DeviceError error = from_rtaudio(type, text);
    if (callback_owner != nullptr) {
        if (callback_owner->on_error) callback_owner->on_error(error);
        return;
    }
    std::lock_guard lock(registry_mutex);
    for (RtStreamState* state : registry) {
        if (state->on_error) state->on_error(error);
    }
}

// Every call that enumerates, which includes opening a stream, holds this lock (RtAudio's
// backends keep what they found in variables shared by every RtAudio object of the process);
// finding a device and opening it by its index hold it throughout, so that the index still names
// the same device.
std::recursive_mutex enumeration_mutex;

struct Capturing {
    std::string text;
    Capturing() { pending_error = &text; }
    ~Capturing() { pending_error = nullptr; }
};

struct Found {
    RtAudio::Api api;
    unsigned index;
    RtAudio::DeviceInfo info;
};

std::vector<RtAudio::Api> apis() {
    std::vector<RtAudio::Api> compiled;
    RtAudio::getCompiledApi(compiled);
    std::erase_if(compiled, [](RtAudio::Api a) { return a == RtAudio::RTAUDIO_DUMMY || a == RtAudio::UNSPECIFIED; });
    return compiled;
}

// ALSA's devices that only lead into the PulseAudio server's default sink and source: with the
// server's own devices listed they are the same devices again, and a cue choosing "default" as
// its output because its name is not the mixer's would play back into the mixer all the same.
bool routes_into_pulse(const Found& f) {
    return f.api == RtAudio::LINUX_ALSA &&
           (f.info.name == "default" || f.info.name == "pulse" || f.info.name == "sysdefault");
}

// A device of the PulseAudio server as RtAudio would describe it: every rate of RtAudio's list
// (the server converts), and the sample formats its streams take. `index` stays unused: these
// devices are opened by name.
Found pulse_found(unsigned index, const pulse::ServerDevice& d) {
    RtAudio::DeviceInfo info;
    info.probed = true;
    info.name = d.name;
    info.outputChannels = d.output_channels;
    info.inputChannels = d.input_channels;
    info.duplexChannels = 0;
    info.isDefaultOutput = d.output_channels > 0 && d.is_default;
    info.isDefaultInput = d.input_channels > 0 && d.is_default;
    info.sampleRates = {8000, 16000, 22050, 32000, 44100, 48000, 96000, 192000};
    info.preferredSampleRate = d.rate;
    info.nativeFormats = RTAUDIO_SINT16 | RTAUDIO_SINT24 | RTAUDIO_SINT32 | RTAUDIO_FLOAT32;
    return Found{RtAudio::LINUX_PULSE, index, std::move(info)};
}

// Every probed device of every API (or of one), freshly enumerated.
std::expected<std::vector<Found>, DeviceError> enumerate(std::optional<RtAudio::Api> only = std::nullopt) {
    std::vector<Found> found;
    bool pulse_answered = false;
    std::lock_guard lock(enumeration_mutex);
    try {
        for (RtAudio::Api api : apis()) {
            if (only && api != *only) continue;
            if (api == RtAudio::LINUX_PULSE) {
                // No server answering has no devices to list.
                auto listed = pulse::list_devices();
                if (!listed) continue;
                pulse_answered = true;
                for (unsigned i = 0; i < listed->size(); ++i) {
                    if (!(*listed)[i].name.empty()) found.push_back(pulse_found(i, (*listed)[i]));
                }
                continue;
            }
            RtAudio rt(api);
            rt.showWarnings(false);
            const unsigned count = rt.getDeviceCount();
            for (unsigned i = 0; i < count; ++i) {
                RtAudio::DeviceInfo info = rt.getDeviceInfo(i);
                if (!info.probed || info.name.empty()) continue;
                found.push_back(Found{api, i, std::move(info)});
            }
        }
    } catch (const RtAudioError& e) {
        return std::unexpected(from_rtaudio(e.getType(), e.getMessage()));
    } catch (const std::exception& e) {
        return std::unexpected(DeviceError{DeviceError::Kind::Backend, e.what()});
    }
    // With a server answering, ALSA's ways into it lead to its devices (or to none).
    if (!only && pulse_answered) std::erase_if(found, routes_into_pulse);
    return found;
}

Device device_of(const Found& f) { return Device{RtAudio::getApiName(f.api), f.info.name}; }

// A device by its host and name; only its own API is asked (probing every API takes long).
std::expected<Found, DeviceError> find(const Device& device) {
    const RtAudio::Api api = RtAudio::getCompiledApiByName(device.host);
    if (api == RtAudio::UNSPECIFIED) return std::unexpected(DeviceError{DeviceError::Kind::DeviceNotAvailable, ""});
    auto all = enumerate(api);
    if (!all) return std::unexpected(all.error());
    for (Found& f : *all) {
        if (RtAudio::getApiName(f.api) == device.host && f.info.name == device.key) return std::move(f);
    }
    return std::unexpected(DeviceError{DeviceError::Kind::DeviceNotAvailable, ""});
}

RtAudioFormat rt_format(SampleFormat format) {
    switch (format) {
    case SampleFormat::I8: return RTAUDIO_SINT8;
    case SampleFormat::I16: return RTAUDIO_SINT16;
    // RtAudio hands 24-bit samples over packed in three bytes; ask for 32-bit words and shift
    // them down instead, so the stream delivers 24-bit values in 32-bit words.
    case SampleFormat::I24: return RTAUDIO_SINT32;
    case SampleFormat::I32: return RTAUDIO_SINT32;
    case SampleFormat::F32: return RTAUDIO_FLOAT32;
    case SampleFormat::F64: return RTAUDIO_FLOAT64;
    default: return 0;
    }
}

// What an input and an output stream share: the RtAudio handle, the routing of its errors and
// the registry entry, and the same steps to open, start and close.
class RtStream {
public:
    RtStream(RtAudio::Api api, ErrorCallback on_error) : rt_(api) {
        rt_.showWarnings(false);
        state_.on_error = std::move(on_error);
    }
    RtStream(const RtStream&) = delete;
    RtStream& operator=(const RtStream&) = delete;
    ~RtStream() { close(); }

protected:
    // Opens one direction: `output` or `input` is null. `frames` asks for a buffer size and comes
    // back as the one the device settled on.
    std::expected<void, DeviceError> open_stream(RtAudio::StreamParameters* output, RtAudio::StreamParameters* input,
                                                 RtAudioFormat format, unsigned rate, unsigned& frames,
                                                 RtAudioCallback callback, void* user, RtAudio::StreamOptions* options) {
        Capturing capture;
        std::lock_guard lock(enumeration_mutex);
        try {
            rt_.openStream(output, input, format, rate, &frames, callback, user, options, &error_trampoline);
        } catch (const RtAudioError& e) {
            return std::unexpected(from_rtaudio(e.getType(), e.getMessage()));
        } catch (const std::exception& e) {
            return std::unexpected(DeviceError{DeviceError::Kind::Backend, e.what()});
        }
        if (!rt_.isStreamOpen()) return std::unexpected(from_rtaudio(RtAudioError::SYSTEM_ERROR, capture.text));
        return {};
    }

    std::expected<void, DeviceError> start() {
        Capturing capture;
        try {
            rt_.startStream();
        } catch (const RtAudioError& e) {
            return std::unexpected(from_rtaudio(e.getType(), e.getMessage()));
        } catch (const std::exception& e) {
            return std::unexpected(DeviceError{DeviceError::Kind::Backend, e.what()});
        }
        if (!rt_.isStreamRunning()) return std::unexpected(from_rtaudio(RtAudioError::SYSTEM_ERROR, capture.text));
        std::lock_guard lock(registry_mutex);
        registry.push_back(&state_);
        return {};
    }

    // Stops the callback thread and joins it. A stream calls this first thing in its destructor,
    // while what its callback reaches is still there.
    void close() {
        {
            std::lock_guard lock(registry_mutex);
            std::erase(registry, &state_);
        }
        try {
            if (rt_.isStreamOpen()) rt_.closeStream();
        } catch (...) {
        }
    }

    // The callbacks announce themselves with this.
    RtStreamState state_;

private:
    RtAudio rt_;
};

class RtInputStream final : public InputStream, private RtStream {
public:
    RtInputStream(RtAudio::Api api, InputCallback on_data, ErrorCallback on_error, std::uint16_t channels, bool shift24,
                  unsigned buffer_frames)
        : RtStream(api, std::move(on_error)), on_data_(std::move(on_data)), channels_(channels), shift24_(shift24),
          buffer_frames_(buffer_frames) {}

    ~RtInputStream() override { close(); }

    std::expected<void, DeviceError> open(unsigned index, unsigned rate, RtAudioFormat format) {
        RtAudio::StreamParameters params;
        params.deviceId = index;
        params.nChannels = channels_;
        params.firstChannel = 0;
        unsigned frames = buffer_frames_;
        return open_stream(nullptr, &params, format, rate, frames, &RtInputStream::callback, this, nullptr);
    }

    std::expected<void, DeviceError> play() override { return start(); }

private:
    static int callback(void*, void* input, unsigned frames, double, RtAudioStreamStatus, void* user) {
        auto* self = static_cast<RtInputStream*>(user);
        callback_owner = &self->state_;
        if (input == nullptr) return 0;
        const std::size_t samples = static_cast<std::size_t>(frames) * self->channels_;
        if (self->shift24_) {
            // RtAudio's own input buffer, ours to change for the length of this call.
            auto* words = static_cast<std::int32_t*>(input);
            for (std::size_t i = 0; i < samples; ++i) words[i] >>= 8;
        }
        self->on_data_(input, samples);
        return 0;
    }

    InputCallback on_data_;
    std::uint16_t channels_;
    bool shift24_;
    unsigned buffer_frames_;
};

// How many buffers an output stream keeps queued at the device unless it asks for another count.
// PulseAudio otherwise queues up to two seconds ahead of the sound, far too late for a cue or a
// player's position.
constexpr unsigned OUTPUT_BUFFERS = 2;

class RtOutputStream final : public OutputStream, private RtStream {
public:
    RtOutputStream(RtAudio::Api api, RenderCallback on_render, ErrorCallback on_error, const StreamConfig& config)
        : RtStream(api, std::move(on_error)), on_render_(std::move(on_render)), config_(config) {}

    ~RtOutputStream() override { close(); }

    std::expected<void, DeviceError> open(unsigned index, RtAudioFormat format) {
        RtAudio::StreamParameters params;
        params.deviceId = index;
        params.nChannels = config_.channels;
        params.firstChannel = 0;
        RtAudio::StreamOptions options;
        options.numberOfBuffers = config_.queued_buffers != 0 ? config_.queued_buffers : OUTPUT_BUFFERS;
        options.streamName = "Vantorell";
        unsigned frames = config_.buffer_frames;
        auto opened = open_stream(&params, nullptr, format, config_.rate, frames, &RtOutputStream::callback, this, &options);
        if (opened) config_.buffer_frames = frames;
        return opened;
    }

    std::expected<void, DeviceError> play() override { return start(); }

    StreamConfig config() const override { return config_; }

private:
    static int callback(void* output, void*, unsigned frames, double, RtAudioStreamStatus, void* user) {
        auto* self = static_cast<RtOutputStream*>(user);
        callback_owner = &self->state_;
        if (output == nullptr) return 0;
        const std::size_t samples = static_cast<std::size_t>(frames) * self->config_.channels;
        self->on_render_(output, samples);
        if (self->config_.format == SampleFormat::I24) {
            // 24-bit values in 32-bit words, as the stream's callers write them; the device is
            // fed full-scale 32-bit words.
            auto* words = static_cast<std::int32_t*>(output);
            for (std::size_t i = 0; i < samples; ++i) words[i] = static_cast<std::int32_t>(static_cast<std::uint32_t>(words[i]) << 8);
        }
        return 0;
    }

    RenderCallback on_render_;
    StreamConfig config_;
};

// Every format RtAudio names natively, at each of the rates it lists, for `channels` channels:
// RtAudio converts between the device and the stream, so any of them can be asked for.
std::vector<SupportedConfig> configs_of(const RtAudio::DeviceInfo& info, unsigned channels) {
    std::vector<SupportedConfig> configs;
    if (channels == 0) return configs;
    const std::uint16_t count = static_cast<std::uint16_t>(std::min(channels, 65535u));
    static constexpr std::pair<RtAudioFormat, SampleFormat> formats[] = {
        {RTAUDIO_SINT8, SampleFormat::I8},   {RTAUDIO_SINT16, SampleFormat::I16},
        {RTAUDIO_SINT24, SampleFormat::I24}, {RTAUDIO_SINT32, SampleFormat::I32},
        {RTAUDIO_FLOAT32, SampleFormat::F32}, {RTAUDIO_FLOAT64, SampleFormat::F64},
    };
    for (const auto& [bit, format] : formats) {
        if ((info.nativeFormats & bit) == 0) continue;
        for (unsigned rate : info.sampleRates) configs.push_back(SupportedConfig{rate, rate, count, format, 0, 0});
    }
    return configs;
}

class RtHost final : public Host {
public:
    RtHost() { snd_lib_error_set_handler(&quiet_alsa); }

    std::expected<std::vector<Device>, DeviceError> devices() override {
        auto all = enumerate();
        if (!all) return std::unexpected(all.error());
        std::vector<Device> out;
        for (const Found& f : *all) out.push_back(device_of(f));
        return out;
    }

    std::expected<Device, DeviceError> default_input() override {
        auto all = enumerate();
        if (!all) return std::unexpected(all.error());
        // The default input of the first API (in RtAudio's order) that marks one.
        for (RtAudio::Api api : apis()) {
            for (const Found& f : *all) {
                if (f.api == api && f.info.inputChannels > 0 && f.info.isDefaultInput) return device_of(f);
            }
        }
        return std::unexpected(DeviceError{DeviceError::Kind::DeviceNotAvailable, "no default input device"});
    }

    bool has_input(const Device& device) override {
        auto f = find(device);
        return f && f->info.inputChannels > 0;
    }

    std::expected<std::vector<SupportedConfig>, DeviceError> input_configs(const Device& device) override {
        auto f = find(device);
        if (!f) return std::unexpected(f.error());
        return configs_of(f->info, f->info.inputChannels);
    }

    std::expected<Identity, DeviceError> identity(const Device& device) override {
        return Identity{device.host, device.key};
    }

    std::expected<std::string, DeviceError> description(const Device& device) override { return device.key; }

    std::expected<std::unique_ptr<InputStream>, DeviceError> build_input_stream(
        const Device& device, const StreamConfig& config, InputCallback on_data, ErrorCallback on_error) override {
        const RtAudioFormat format = rt_format(config.format);
        if (format == 0) {
            return std::unexpected(DeviceError{DeviceError::Kind::InvalidArgument,
                                               "the device layer cannot open a stream in this sample format"});
        }
        std::lock_guard lock(enumeration_mutex);
        auto f = find(device);
        if (!f) return std::unexpected(f.error());
        if (f->api == RtAudio::LINUX_PULSE) {
            StreamConfig wanted = config;
            if (wanted.buffer_frames == 0) wanted.buffer_frames = 1024;
            return pulse::open_input(f->info.name, wanted, std::move(on_data), std::move(on_error));
        }
        try {
            // About 20 ms at 48 kHz unless asked otherwise: RtAudio's own choice for 0 does not
            // work with every API (PulseAudio then reads nothing at all).
            auto stream = std::make_unique<RtInputStream>(f->api, std::move(on_data), std::move(on_error), config.channels,
                                                          config.format == SampleFormat::I24,
                                                          config.buffer_frames != 0 ? config.buffer_frames : 1024);
            if (auto opened = stream->open(f->index, config.rate, format); !opened) {
                return std::unexpected(opened.error());
            }
            return std::unique_ptr<InputStream>(std::move(stream));
        } catch (const RtAudioError& e) {
            return std::unexpected(from_rtaudio(e.getType(), e.getMessage()));
        } catch (const std::exception& e) {
            return std::unexpected(DeviceError{DeviceError::Kind::Backend, e.what()});
        }
    }

    std::expected<Device, DeviceError> default_output() override {
        auto all = enumerate();
        if (!all) return std::unexpected(all.error());
        for (RtAudio::Api api : apis()) {
            for (const Found& f : *all) {
                if (f.api == api && f.info.outputChannels > 0 && f.info.isDefaultOutput) return device_of(f);
            }
        }
        return std::unexpected(DeviceError{DeviceError::Kind::DeviceNotAvailable, "no default output device"});
    }

    bool has_output(const Device& device) override {
        auto f = find(device);
        return f && f->info.outputChannels > 0;
    }

    std::expected<std::vector<SupportedConfig>, DeviceError> output_configs(const Device& device) override {
        auto f = find(device);
        if (!f) return std::unexpected(f.error());
        return configs_of(f->info, f->info.outputChannels);
    }

    std::expected<std::unique_ptr<OutputStream>, DeviceError> build_output_stream(
        const Device& device, const StreamConfig& config, RenderCallback on_render, ErrorCallback on_error) override {
        const RtAudioFormat format = rt_format(config.format);
        if (format == 0 || config.channels == 0) {
            return std::unexpected(DeviceError{DeviceError::Kind::InvalidArgument,
                                               "the device layer cannot open a stream in this sample format"});
        }
        std::lock_guard lock(enumeration_mutex);
        auto f = find(device);
        if (!f) return std::unexpected(f.error());
        StreamConfig wanted = config;
        // About 20 ms at 48 kHz unless asked otherwise, as for input: with two buffers queued that
        // keeps a cue close behind its input and still rides out a busy machine.
        if (wanted.buffer_frames == 0) wanted.buffer_frames = 1024;
        if (f->api == RtAudio::LINUX_PULSE) {
            if (wanted.queued_buffers == 0) wanted.queued_buffers = OUTPUT_BUFFERS;
            return pulse::open_output(f->info.name, wanted, std::move(on_render), std::move(on_error));
        }
        try {
            auto stream = std::make_unique<RtOutputStream>(f->api, std::move(on_render), std::move(on_error), wanted);
            if (auto opened = stream->open(f->index, format); !opened) return std::unexpected(opened.error());
            return std::unique_ptr<OutputStream>(std::move(stream));
        } catch (const RtAudioError& e) {
            return std::unexpected(from_rtaudio(e.getType(), e.getMessage()));
        } catch (const std::exception& e) {
            return std::unexpected(DeviceError{DeviceError::Kind::Backend, e.what()});
        }
    }
};

} // namespace

#if defined(__SANITIZE_ADDRESS__)
// RtAudio's PulseAudio device probe leaves a few small libpulse allocations behind on every
// enumeration; they are not ours to free. Keep leak checks on everything else.
extern "C" const char* __lsan_default_suppressions() { return "leak:libpulse.so\n"; }
#endif

Host& system_host() {
    static RtHost host;
    return host;
}

} // namespace vantorell_capture::device
