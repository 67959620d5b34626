#include "capture/device_fake.h"

#include <thread>

namespace vantorell_capture::device {

namespace {

class FakeStream final : public InputStream {
public:
    FakeStream(std::vector<FakeStep> script, bool repeat_last, bool play_fails, InputCallback on_data,
               ErrorCallback on_error, std::atomic<int>& live, std::atomic<std::uint64_t>& delivered)
        : script_(std::move(script)), repeat_last_(repeat_last), play_fails_(play_fails), on_data_(std::move(on_data)),
          on_error_(std::move(on_error)), live_(live), delivered_(delivered) {
        ++live_;
    }

    ~FakeStream() override {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
        --live_;
    }

    std::expected<void, DeviceError> play() override {
        if (play_fails_) return std::unexpected(DeviceError{DeviceError::Kind::StreamFailed, "the fake stream refused to start"});
        thread_ = std::thread([this] { run(); });
        return {};
    }

private:
    void run() {
        auto play_step = [this](const FakeStep& step) {
            if (!step.error.empty() && on_error_) on_error_(DeviceError{DeviceError::Kind::StreamFailed, step.error});
            if (!step.bytes.empty() || step.samples > 0) {
                on_data_(step.bytes.data(), step.samples);
                delivered_ += step.samples;
            }
            pause(step.pause);
        };
        for (const FakeStep& step : script_) {
            if (stop_.load()) return;
            play_step(step);
        }
        while (!stop_.load()) {
            if (repeat_last_ && !script_.empty()) {
                play_step(script_.back());
            } else {
                pause(std::chrono::milliseconds(2));
            }
        }
    }

    void pause(std::chrono::milliseconds span) {
        const auto until = std::chrono::steady_clock::now() + span;
        while (!stop_.load() && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
                std::chrono::milliseconds(1), until - std::chrono::steady_clock::now()));
        }
    }

    std::vector<FakeStep> script_;
    bool repeat_last_;
    bool play_fails_;
    InputCallback on_data_;
    ErrorCallback on_error_;
    std::atomic<int>& live_;
    std::atomic<std::uint64_t>& delivered_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace

FakeDevice* FakeHost::find(const Device& device) {
    for (FakeDevice& d : devices_list) {
        if (d.uid == device.key) return &d;
    }
    return nullptr;
}

std::optional<StreamConfig> FakeHost::last_config() const {
    std::lock_guard lock(mutex_);
    return last_config_;
}

std::expected<std::vector<Device>, DeviceError> FakeHost::devices() {
    if (enumeration_fails) return std::unexpected(DeviceError{DeviceError::Kind::HostUnavailable, ""});
    std::vector<Device> out;
    for (const FakeDevice& d : devices_list) out.push_back(Device{host_name, d.uid});
    return out;
}

std::expected<Device, DeviceError> FakeHost::default_input() {
    if (default_uid) {
        for (const FakeDevice& d : devices_list) {
            if (d.uid == *default_uid) return Device{host_name, d.uid};
        }
    }
    return std::unexpected(DeviceError{DeviceError::Kind::DeviceNotAvailable, "no default input device"});
}

bool FakeHost::has_input(const Device& device) {
    const FakeDevice* d = find(device);
    return d != nullptr && d->input;
}

std::expected<std::vector<SupportedConfig>, DeviceError> FakeHost::input_configs(const Device& device) {
    const FakeDevice* d = find(device);
    if (d == nullptr) return std::unexpected(DeviceError{DeviceError::Kind::DeviceNotAvailable, ""});
    if (d->configs_fail) return std::unexpected(DeviceError{DeviceError::Kind::Backend, "could not read the configurations"});
    return d->configs;
}

std::expected<Identity, DeviceError> FakeHost::identity(const Device& device) {
    const FakeDevice* d = find(device);
    if (d == nullptr || d->identity_fails) return std::unexpected(DeviceError{DeviceError::Kind::Backend, "no identity"});
    return Identity{host_name, d->uid};
}

std::expected<std::string, DeviceError> FakeHost::description(const Device& device) {
    FakeDevice* d = find(device);
    if (d == nullptr) return std::unexpected(DeviceError{DeviceError::Kind::DeviceNotAvailable, ""});
    if (d->description_failures > 0) {
        --d->description_failures;
        return std::unexpected(DeviceError{DeviceError::Kind::Backend, "no description"});
    }
    return d->name;
}

std::expected<std::unique_ptr<InputStream>, DeviceError> FakeHost::build_input_stream(
    const Device& device, const StreamConfig& config, InputCallback on_data, ErrorCallback on_error) {
    const FakeDevice* d = find(device);
    if (d == nullptr) return std::unexpected(DeviceError{DeviceError::Kind::DeviceNotAvailable, ""});
    if (d->build_fails) return std::unexpected(DeviceError{DeviceError::Kind::InvalidArgument, ""});
    {
        std::lock_guard lock(mutex_);
        last_config_ = config;
    }
    return std::make_unique<FakeStream>(script, repeat_last, d->play_fails, std::move(on_data), std::move(on_error), live_,
                                        delivered_);
}

} // namespace vantorell_capture::device
