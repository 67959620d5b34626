/*
 * Stands in for audio hardware: FakeHost looks devices up in a plain list, answers from their
 * fields or returns the failure set on them, and builds streams whose callbacks run on a thread
 * started by play(). An input stream walks a script and pushes its blocks; an output stream calls
 * the render callback at a steady period and appends the result to a sink shared with the host.
 * Both destructors raise a stop flag and join the thread before lowering the live count. Input
 * streams refer to counters inside the host, so it must outlive them.
 */
#include "capture/device_fake.h"

#include <algorithm>
#include <thread>
#include <utility>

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
        // The flag has to be raised before the join, or the thread would never leave its loop. The
        // join is what guarantees that no callback runs afterwards, and it means the stream must
        // not be destroyed from its own callback.
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
        // Lowered after the join, so a stream still finishing a callback counts as alive.
        --live_;
    }

    std::expected<void, DeviceError> play() override {
        if (play_fails_) return std::unexpected(DeviceError{DeviceError::Kind::StreamFailed, "the fake stream refused to start"});
        thread_ = std::thread([this] { run(); });
        return {};
    }

    std::optional<Loss> lost() const override {
        const int value = lost_.load();
        // Loss starts at 0 for Gone, which leaves -1 free to mean that nothing was lost; a plain
        // atomic int lets any thread ask without a lock.
        if (value < 0) return std::nullopt;
        return static_cast<Loss>(value);
    }

private:
    void run() {
        due_ = std::chrono::steady_clock::now();
        auto play_step = [this](const FakeStep& step) {
            // A loss ends the step at once: an error, block or pause set on the same step is
            // ignored. Callbacks run on this same thread, so once lost() reports a value none can
            // follow.
            if (step.loss) {
                lost_.store(static_cast<int>(*step.loss));
                stop_.store(true);
                return;
            }
            // Goes out before the data, so a step holding both reports its error first.
            if (!step.error.empty() && on_error_) on_error_(DeviceError{DeviceError::Kind::StreamFailed, step.error});
            // The sample count comes from the step and is not derived from the bytes, so a step
            // with a count but no bytes still makes a call.
            if (!step.bytes.empty() || step.samples > 0) {
                on_data_(step.bytes.data(), step.samples);
                // Added once the callback has returned, so delivered() covers only blocks it has
                // finished with.
                delivered_ += step.samples;
            }
            pause(step.pause);
        };
        for (const FakeStep& step : script_) {
            if (stop_.load()) return;
            play_step(step);
        }
        // With steps A and B and repeat_last set, the calls run A, B, B, B and so on; otherwise
        // the thread idles here until the destructor stops it. A script ending in a loss has
        // already set the flag and skips this loop.
        while (!stop_.load()) {
            if (repeat_last_ && !script_.empty()) {
                play_step(script_.back());
            } else {
                pause(std::chrono::milliseconds(2));
            }
        }
    }

    // Each step is due `span` after the one before it on the stream's own clock, which runs on
    // whatever the machine's load, as a sound card's does: a thread that was held up catches up
    // instead of delivering less audio than the time that passed.
    void pause(std::chrono::milliseconds span) {
        // Moves the previous due time rather than starting from now. With 10 ms steps and a thread
        // held up until 35 ms, the steps due at 20 and 30 ms pass without sleeping and the wait
        // resumes for the one at 40 ms.
        due_ += span;
        while (!stop_.load() && std::chrono::steady_clock::now() < due_) {
            // Sleeps at most 1 ms at a time so that a destructor waiting in join is not held for a
            // whole long pause. If the due time passes between the two clock reads the span is
            // negative, and sleep_for returns at once.
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
                std::chrono::milliseconds(1), due_ - std::chrono::steady_clock::now()));
        }
    }

    std::vector<FakeStep> script_;
    std::chrono::steady_clock::time_point due_;
    bool repeat_last_;
    bool play_fails_;
    InputCallback on_data_;
    ErrorCallback on_error_;
    std::atomic<int>& live_;
    std::atomic<std::uint64_t>& delivered_;
    std::atomic<bool> stop_{false};
    std::atomic<int> lost_{-1};
    std::thread thread_;
};

// Sizes the render buffer, so a new format of another width needs a case here; the default covers
// the 32-bit formats too.
std::size_t sample_bytes(SampleFormat format) {
    switch (format) {
    case SampleFormat::I8:
    case SampleFormat::U8:
    case SampleFormat::DsdU8: return 1;
    case SampleFormat::I16:
    case SampleFormat::U16:
    case SampleFormat::DsdU16: return 2;
    case SampleFormat::I64:
    case SampleFormat::U64:
    case SampleFormat::F64: return 8;
    default: return 4; // 24-bit values travel in 32-bit words
    }
}

class FakeOutput final : public OutputStream {
public:
    FakeOutput(StreamConfig config, std::optional<std::chrono::microseconds> pause, std::vector<std::string> errors,
               bool play_fails, RenderCallback on_render, ErrorCallback on_error, std::shared_ptr<FakeHost::Sink> sink,
               std::optional<std::pair<std::uint64_t, Loss>> loss)
        : config_(config), pause_(pause), errors_(std::move(errors)), play_fails_(play_fails),
          on_render_(std::move(on_render)), on_error_(std::move(on_error)), sink_(std::move(sink)), loss_(loss) {
        ++sink_->live;
    }

    ~FakeOutput() override {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
        --sink_->live;
    }

    std::expected<void, DeviceError> play() override {
        if (play_fails_) return std::unexpected(DeviceError{DeviceError::Kind::StreamFailed, "the fake output refused to start"});
        // A second call leaves the running thread alone; assigning over a joinable std::thread
        // would end the program.
        if (thread_.joinable()) return {};
        thread_ = std::thread([this] { run(); });
        return {};
    }

    StreamConfig config() const override { return config_; }
    std::optional<Loss> lost() const override {
        const int value = lost_.load();
        if (value < 0) return std::nullopt;
        return static_cast<Loss>(value);
    }

private:
    void run() {
        for (const std::string& text : errors_) {
            if (on_error_) on_error_(DeviceError{DeviceError::Kind::StreamFailed, text});
        }
        // For example, 256 frames of 2 channels make 512 samples, which is 2048 bytes in F32.
        const std::size_t samples = std::size_t{config_.buffer_frames} * config_.channels;
        const std::size_t bytes = samples * sample_bytes(config_.format);
        // Made before the first call, as a device's own buffer is; garbage-free so a callback
        // that leaves values unwritten shows up as the previous block's values, not as noise.
        std::vector<unsigned char> buffer(bytes, 0);
        // One buffer's length in microseconds: 256 frames at 48000 Hz give 5333, rounded down. The
        // product is taken in 64 bits because 32 would overflow from 4295 frames on, and the lower
        // bound of 1 avoids dividing by a zero rate.
        const auto period = pause_ ? *pause_
                                   : std::chrono::microseconds(std::uint64_t{config_.buffer_frames} * 1000000u /
                                                               std::max<std::uint32_t>(config_.rate, 1));
        auto next = std::chrono::steady_clock::now();
        std::uint64_t rendered = 0;
        while (!stop_.load()) {
            // Tested between blocks, so the loss falls on a block boundary: with 512-sample blocks
            // and a threshold of 1000, two blocks are rendered and the stream stops at 1024. A
            // threshold of 0 loses the device before the first render call.
            if (loss_ && rendered >= loss_->first) {
                lost_.store(static_cast<int>(loss_->second));
                return;
            }
            // Called without the sink's lock, so a test copying the kept bytes does not hold up
            // the callback.
            on_render_(buffer.data(), samples);
            rendered += samples;
            {
                std::lock_guard lock(sink_->mutex);
                // The inner min keeps the unsigned subtraction from wrapping when more is kept
                // than a limit lowered by a later build. With a limit of 3000 and 2048 bytes kept,
                // the room is 952, so only the start of the next block is stored.
                const std::size_t room = sink_->limit - std::min(sink_->limit, sink_->kept.size());
                sink_->kept.insert(sink_->kept.end(), buffer.begin(), buffer.begin() + std::min(room, bytes));
            }
            // Counts the whole block even when the limit cut it short, and only after the bytes
            // are stored, so a reader that sees the new count can already find them.
            sink_->samples += samples;
            next += period;
            while (!stop_.load() && std::chrono::steady_clock::now() < next) {
                std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
                    std::chrono::milliseconds(1), next - std::chrono::steady_clock::now()));
            }
        }
    }

    StreamConfig config_;
    std::optional<std::chrono::microseconds> pause_;
    std::vector<std::string> errors_;
    bool play_fails_;
    RenderCallback on_render_;
    ErrorCallback on_error_;
    // Shared with the host, so the bytes and counters stay valid for a stream that outlives it.
    std::shared_ptr<FakeHost::Sink> sink_;
    std::optional<std::pair<std::uint64_t, Loss>> loss_;
    std::atomic<int> lost_{-1};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace

// Compares only the key, and the first entry wins if a uid occurs twice. The pointer leads into
// devices_list, so it must not be kept across a change to that list.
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
    // The empty message makes DeviceError::text() fall back to the text of the kind.
    if (enumeration_fails) return std::unexpected(DeviceError{DeviceError::Kind::HostUnavailable, ""});
    std::vector<Device> out;
    for (const FakeDevice& d : devices_list) out.push_back(Device{host_name, d.uid});
    return out;
}

std::expected<Device, DeviceError> FakeHost::default_input() {
    // An unset default and a uid that matches no device end in the same error.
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
    // An unknown device and one told to fail are indistinguishable to the caller here.
    if (d == nullptr || d->identity_fails) return std::unexpected(DeviceError{DeviceError::Kind::Backend, "no identity"});
    return Identity{host_name, d->uid};
}

std::expected<std::string, DeviceError> FakeHost::description(const Device& device) {
    FakeDevice* d = find(device);
    if (d == nullptr) return std::unexpected(DeviceError{DeviceError::Kind::DeviceNotAvailable, ""});
    // Each failing request uses up one failure: with 2 set, the first two calls fail and the third
    // returns the name.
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
        // Recorded after the checks, so a refused build leaves the previous configuration in
        // place.
        last_config_ = config;
    }
    // The script is copied into the stream, so later edits to the host's script reach only streams
    // built afterwards. A play_fails device still builds; its error comes from play().
    return std::make_unique<FakeStream>(script, repeat_last, d->play_fails, std::move(on_data), std::move(on_error), live_,
                                        delivered_);
}

std::optional<StreamConfig> FakeHost::last_output_config() const {
    std::lock_guard lock(mutex_);
    return last_output_config_;
}

std::vector<unsigned char> FakeHost::rendered_bytes() const {
    std::lock_guard lock(sink_->mutex);
    return sink_->kept;
}

void FakeHost::clear_rendered() {
    std::lock_guard lock(sink_->mutex);
    // Frees room under the limit, so running streams start keeping bytes again; the total sample
    // count is not reset.
    sink_->kept.clear();
}

std::expected<Device, DeviceError> FakeHost::default_output() {
    if (default_output_uid) {
        for (const FakeDevice& d : devices_list) {
            // A matching device that cannot play is passed over, so it never becomes the default
            // output.
            if (d.uid == *default_output_uid && d.output) return Device{host_name, d.uid};
        }
    }
    return std::unexpected(DeviceError{DeviceError::Kind::DeviceNotAvailable, "no default output device"});
}

bool FakeHost::has_output(const Device& device) {
    const FakeDevice* d = find(device);
    return d != nullptr && d->output;
}

std::expected<std::vector<SupportedConfig>, DeviceError> FakeHost::output_configs(const Device& device) {
    const FakeDevice* d = find(device);
    if (d == nullptr) return std::unexpected(DeviceError{DeviceError::Kind::DeviceNotAvailable, ""});
    if (d->output_configs_fail) return std::unexpected(DeviceError{DeviceError::Kind::Backend, "could not read the configurations"});
    // Having no output is not an error: the caller gets an empty list.
    if (!d->output) return std::vector<SupportedConfig>{};
    return d->output_configs;
}

std::expected<std::unique_ptr<OutputStream>, DeviceError> FakeHost::build_output_stream(
    const Device& device, const StreamConfig& config, RenderCallback on_render, ErrorCallback on_error) {
    const FakeDevice* d = find(device);
    if (d == nullptr) return std::unexpected(DeviceError{DeviceError::Kind::DeviceNotAvailable, ""});
    if (!d->output || d->output_build_fails) return std::unexpected(DeviceError{DeviceError::Kind::InvalidArgument, ""});
    // As a real device does, refuse what none of its output configurations offers.
    const bool offered = std::ranges::any_of(d->output_configs, [&](const SupportedConfig& c) {
        return c.format == config.format && c.channels == config.channels && c.min_rate <= config.rate &&
               config.rate <= c.max_rate;
    });
    if (!offered || config.channels == 0) return std::unexpected(DeviceError{DeviceError::Kind::InvalidArgument, ""});
    StreamConfig settled = config;
    // At least one frame, so a block is never empty even if the device's default is 0. A size the
    // caller asked for is kept unchanged.
    if (settled.buffer_frames == 0) settled.buffer_frames = std::max<std::uint32_t>(d->output_buffer_frames, 1);
    {
        std::lock_guard lock(mutex_);
        last_output_config_ = settled;
    }
    {
        std::lock_guard lock(sink_->mutex);
        // The sink is common to this host's output streams, so the new limit also applies to those
        // already running.
        sink_->limit = keep_bytes;
    }
    // The exchange hands the planned loss to this stream and clears it for later ones. Refused
    // builds return earlier, so they leave it waiting.
    return std::make_unique<FakeOutput>(settled, render_pause, output_errors, d->output_play_fails, std::move(on_render),
                                        std::move(on_error), sink_, std::exchange(next_output_loss, std::nullopt));
}

} // namespace vantorell_capture::device
