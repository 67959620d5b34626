// A scripted device host for tests: devices with the configurations, names and failures a test
// gives them, and input streams that play a script of blocks, pauses and stream errors on a thread
// of their own (as a device's real-time thread would) once started.
#pragma once

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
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
};

// One step of a stream's script.
struct FakeStep {
    std::vector<unsigned char> bytes; // delivered as one block when not empty
    std::size_t samples = 0;
    std::chrono::milliseconds pause{0}; // waited after the block
    std::string error;                  // reported through the error callback when not empty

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

    // What the last built stream was opened with, and how many streams are alive.
    std::optional<StreamConfig> last_config() const;
    int live_streams() const { return live_.load(); }
    // Samples handed to stream callbacks so far.
    std::uint64_t delivered() const { return delivered_.load(); }

    std::expected<std::vector<Device>, DeviceError> devices() override;
    std::expected<Device, DeviceError> default_input() override;
    bool has_input(const Device& device) override;
    std::expected<std::vector<SupportedConfig>, DeviceError> input_configs(const Device& device) override;
    std::expected<Identity, DeviceError> identity(const Device& device) override;
    std::expected<std::string, DeviceError> description(const Device& device) override;
    std::expected<std::unique_ptr<InputStream>, DeviceError> build_input_stream(
        const Device& device, const StreamConfig& config, InputCallback on_data, ErrorCallback on_error) override;

private:
    FakeDevice* find(const Device& device);

    mutable std::mutex mutex_;
    std::optional<StreamConfig> last_config_;
    std::atomic<int> live_{0};
    std::atomic<std::uint64_t> delivered_{0};
};

} // namespace vantorell_capture::device
