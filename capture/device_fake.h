// A scripted device host for tests: devices with the configurations, names and failures a test
// gives them; input streams that play a script of blocks, pauses and stream errors on a thread
// of their own (as a device's real-time thread would) once started; and output streams that call
// their render callback on a thread of their own and keep what it wrote.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "capture/device.h"

namespace vantorell_capture::device {

struct FakeDevice {
    std::string uid;
    std::string name;
    bool input = true;
    std::vector<SupportedConfig> configs;
    bool configs_fail = false;
    bool identity_fails = false;
    // How many description requests fail before one succeeds (each request counts).
    int description_failures = 0;
    bool build_fails = false;
    bool play_fails = false;

    bool output = false;
    std::vector<SupportedConfig> output_configs;
    bool output_configs_fail = false;
    bool output_build_fails = false;
    bool output_play_fails = false;
    // Frames per render call when the stream asks for the default (buffer_frames 0).
    std::uint32_t output_buffer_frames = 256;

    // A device that only plays (headphones, speakers).
    static FakeDevice output_only(std::string uid, std::string name, std::vector<SupportedConfig> configs) {
        FakeDevice d;
        d.uid = std::move(uid);
        d.name = std::move(name);
        d.input = false;
        d.output = true;
        d.output_configs = std::move(configs);
        return d;
    }
};

// One step of a stream's script.
struct FakeStep {
    std::vector<unsigned char> bytes; // delivered as one block when not empty
    std::size_t samples = 0;
    std::chrono::milliseconds pause{0}; // from this step to the next, on the stream's own clock
    std::string error;                  // reported through the error callback when not empty
    std::optional<Loss> loss;           // the stream loses its device here and delivers no more

    template <class T>
    static FakeStep block(const std::vector<T>& values, std::chrono::milliseconds pause = {}) {
        FakeStep step;
        step.bytes.resize(values.size() * sizeof(T));
        if (!values.empty()) std::memcpy(step.bytes.data(), values.data(), step.bytes.size());
        step.samples = values.size();
        step.pause = pause;
        return step;
    }
    static FakeStep wait(std::chrono::milliseconds pause) {
        FakeStep step;
        step.pause = pause;
        return step;
    }
    static FakeStep lose(Loss why) {
        FakeStep step;
        step.loss = why;
        return step;
    }
    static FakeStep stream_error(std::string text) {
        FakeStep step;
        step.error = std::move(text);
        return step;
    }
};

class FakeHost final : public Host {
public:
    static constexpr const char* host_name = "fake";

    std::vector<FakeDevice> devices_list;
    std::optional<std::string> default_uid; // the default input, by uid
    bool enumeration_fails = false;
    // Played by every stream this host builds, then, with `repeat_last`, the last step again and
    // again until the stream is destroyed.
    std::vector<FakeStep> script;
    bool repeat_last = false;

    std::optional<std::string> default_output_uid; // the default output, by uid
    // Time between two render calls; none paces them as the device would (one buffer's length).
    std::optional<std::chrono::microseconds> render_pause;
    // Reported through an output stream's error callback before its first render call.
    std::vector<std::string> output_errors;
    // The next output stream built loses its device once it has rendered this many samples: it
    // renders no more and tells why (OutputStream::lost). Later streams keep theirs.
    std::optional<std::pair<std::uint64_t, Loss>> next_output_loss;
    // The most bytes of rendered output kept (from the start); later output is counted, not kept.
    std::size_t keep_bytes = std::size_t{8} << 20;

    // What the last built stream was opened with, and how many streams are alive.
    std::optional<StreamConfig> last_config() const;
    int live_streams() const { return live_.load(); }
    // Samples handed to stream callbacks so far.
    std::uint64_t delivered() const { return delivered_.load(); }

    // What the last built output stream was opened with (its buffer size as settled), how many
    // output streams are alive, and everything output streams of this host rendered so far: the
    // bytes kept, as values of T, and the samples rendered in all.
    std::optional<StreamConfig> last_output_config() const;
    int live_outputs() const { return sink_->live.load(); }
    std::vector<unsigned char> rendered_bytes() const;
    template <class T>
    std::vector<T> rendered() const {
        const std::vector<unsigned char> bytes = rendered_bytes();
        std::vector<T> values(bytes.size() / sizeof(T));
        if (!values.empty()) std::memcpy(values.data(), bytes.data(), values.size() * sizeof(T));
        return values;
    }
    std::uint64_t rendered_samples() const { return sink_->samples.load(); }
    void clear_rendered();

    std::expected<std::vector<Device>, DeviceError> devices() override;
    std::expected<Device, DeviceError> default_input() override;
    bool has_input(const Device& device) override;
    std::expected<std::vector<SupportedConfig>, DeviceError> input_configs(const Device& device) override;
    std::expected<Identity, DeviceError> identity(const Device& device) override;
    std::expected<std::string, DeviceError> description(const Device& device) override;
    std::expected<std::unique_ptr<InputStream>, DeviceError> build_input_stream(
        const Device& device, const StreamConfig& config, InputCallback on_data, ErrorCallback on_error) override;

    std::expected<Device, DeviceError> default_output() override;
    bool has_output(const Device& device) override;
    std::expected<std::vector<SupportedConfig>, DeviceError> output_configs(const Device& device) override;
    std::expected<std::unique_ptr<OutputStream>, DeviceError> build_output_stream(
        const Device& device, const StreamConfig& config, RenderCallback on_render, ErrorCallback on_error) override;

    // What output streams hand back to their host; for the streams themselves.
    struct Sink {
        mutable std::mutex mutex;
        std::vector<unsigned char> kept;
        std::size_t limit = 0;
        std::atomic<std::uint64_t> samples{0};
        std::atomic<int> live{0};
    };

private:
    FakeDevice* find(const Device& device);

    mutable std::mutex mutex_;
    std::optional<StreamConfig> last_config_;
    std::atomic<int> live_{0};
    std::atomic<std::uint64_t> delivered_{0};
    std::optional<StreamConfig> last_output_config_;
    std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
};

} // namespace vantorell_capture::device
