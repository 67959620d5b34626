#include "ui/player/play.h"

#include <pthread.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <type_traits>

#include <fmt/format.h>

#include "audio/decode.h"
#include "base/numeric.h"

namespace vantorell_ui::play {

namespace {

namespace device = vantorell_capture::device;
using vantorell_base::saturating_add;
using vantorell_base::saturating_mul;
using vantorell_base::saturating_sub;

constexpr std::size_t CHUNK_FRAMES = 2048;
constexpr std::size_t SCRATCH_SAMPLES = 512;
// The output works in buffers of about 5 ms and keeps ten of them queued (about 53 ms), so a
// busy machine's stalls of a few tens of milliseconds do not reach the speakers. The sound server
// asks for more in a quarter of what is queued at a time (about 13 ms), and that is how long the
// first frames after a seek can wait to be taken: a deeper queue makes seeks slower to be heard.
constexpr std::uint32_t OUTPUT_BUFFER_SECONDS_DIVISOR = 200;
constexpr std::uint32_t OUTPUT_QUEUED_BUFFERS = 10;
// Frames buffered ahead before the thread rests: a quarter of a second, but never more than the
// ring holds beside one chunk (above ~254 kHz a quarter second no longer fits).
constexpr std::uint64_t MAX_AHEAD_FRAMES = RING_SAMPLES / 2 - 1 - CHUNK_FRAMES - 1;
constexpr auto COMMAND_WAIT = std::chrono::milliseconds(200);
constexpr auto FULL_RING_REST = std::chrono::milliseconds(12);
// How quickly a held frame fades to silence once the hold has lasted one buffer.
constexpr double FADE_SECONDS = 0.005;

float clean(float sample) {
    if (!std::isfinite(sample)) return 0.0f;
    return std::clamp(sample, -1.0f, 1.0f);
}

// The zero-order hold: fills `frames` frames of `out`. A dry ring holds the last frame for
// `hold_frames` output frames and then fades it out over 5 ms.
void render(Shared& shared, float* out, std::size_t frames, std::size_t channels, double device_rate,
            std::uint64_t hold_frames) {
    Shared::Render& state = shared.render;
    // `write` before the mark: a write that shows samples written after a flush also shows that
    // flush's mark (it was published first).
    std::uint64_t write = shared.write.load(std::memory_order_acquire);
    const std::uint64_t mark = shared.flush_mark.load(std::memory_order_acquire);
    // A mark newer than the `write` just read comes from a later flush; the samples written
    // before that flush are published by now, so `write` is read again to cover the mark (else
    // the frames between would be taken before they exist).
    if (mark > write) write = shared.write.load(std::memory_order_acquire);
    std::uint64_t read = shared.read.load(std::memory_order_relaxed);
    double phase = shared.phase.load(std::memory_order_relaxed);
    if (mark != state.applied_mark) {
        state.applied_mark = mark;
        read = std::max(read, mark);
        phase = 0.0;
        state.left = state.right = 0.0f;
        state.starving = false;
        state.starved_frames = 0;
    }
    const double step = static_cast<double>(std::max<std::uint32_t>(shared.rate.load(std::memory_order_relaxed), 1)) /
                        std::max(device_rate, 1.0);
    const double fade_frames = std::max(1.0, device_rate * FADE_SECONDS);

    for (std::size_t f = 0; f < frames; ++f) {
        phase += step;
        while (phase >= 1.0) {
            if (write - read >= 2) {
                state.left = clean(shared.buffer[read & Shared::mask].load(std::memory_order_relaxed));
                state.right = clean(shared.buffer[(read + 1) & Shared::mask].load(std::memory_order_relaxed));
                read += 2;
                phase -= 1.0;
                state.starving = false;
                state.starved_frames = 0;
            } else {
                phase = 0.0;
                if (!state.starving) {
                    state.starving = true;
                    if (shared.playing.load(std::memory_order_relaxed)) {
                        shared.underruns.fetch_add(1, std::memory_order_relaxed);
                    }
                }
                break;
            }
        }
        float left = state.left;
        float right = state.right;
        if (state.starving) {
            ++state.starved_frames;
            if (state.starved_frames > hold_frames) {
                const double gain = 1.0 - static_cast<double>(state.starved_frames - hold_frames) / fade_frames;
                if (gain <= 0.0) {
                    state.left = state.right = 0.0f;
                    left = right = 0.0f;
                } else {
                    left = static_cast<float>(left * gain);
                    right = static_cast<float>(right * gain);
                }
            }
        }
        float* frame = out + f * channels;
        if (channels == 1) {
            frame[0] = (left + right) * 0.5f;
        } else {
            frame[0] = left;
            frame[1] = right;
            std::fill(frame + 2, frame + channels, 0.0f);
        }
    }
    shared.phase.store(phase, std::memory_order_relaxed);
    shared.quiet.store(state.starving && state.left == 0.0f && state.right == 0.0f, std::memory_order_relaxed);
    shared.read.store(read, std::memory_order_release);
}

std::uint64_t ms_to_frames(std::uint64_t ms, std::uint32_t rate) { return saturating_mul<std::uint64_t>(ms, rate) / 1000; }

// The playback thread's own state and steps.
class Playback {
public:
    Playback(vantorell_base::Channel<Command>::Receiver commands, vantorell_base::Channel<std::string>::Sender errors,
             std::shared_ptr<Shared> shared, device::Host& host)
        : commands_(std::move(commands)), errors_(std::move(errors)), shared_(std::move(shared)), host_(host) {}

    void run() {
        tone_.set(settings_, 48000);
        open_output(48000);
        for (;;) {
            watch_output();
            if (!playing_) {
                // With no output open there is nothing to rest: sleep until a command comes (or the
                // window goes) instead of waking five times a second for nothing.
                if (auto command = output_ ? commands_.recv_for(COMMAND_WAIT) : commands_.recv()) {
                    handle(std::move(*command));
                } else if (commands_.disconnected()) {
                    break;
                }
                rest_when_idle();
                continue;
            }
            if (auto command = commands_.try_recv()) {
                handle(std::move(*command));
                continue;
            }
            if (commands_.disconnected()) break;
            step();
        }
        set_playing(false);
    }

private:
    std::uint32_t rate() const { return shared_->rate.load(std::memory_order_relaxed); }

    void report(std::string text) { errors_.send(std::move(text)); }

    void set_playing(bool on) {
        playing_ = on;
        shared_->playing.store(on, std::memory_order_relaxed);
    }

    // Opens the output at `rate` (or the device's own rate), replacing any open stream.
    void open_output(std::uint32_t wanted) {
        output_.reset();
        resting_ = false;
        quiet_since_.reset();
        output_rate_ = wanted;
        auto opened = open_player_output(host_, shared_, wanted);
        if (!opened) {
            report(std::move(opened.error()));
            return;
        }
        output_ = std::move(*opened);
    }

    // An output that lost its device plays no more: it closes, and playback ends saying which
    // device went. It rests as a quiet one does: the next Play opens the default output again,
    // and the file goes on from where it was heard (what the ring still holds was never played).
    void watch_output() {
        if (!output_) return;
        const auto why = output_->stream->lost();
        if (!why) return;
        const std::string device = std::move(output_->device);
        output_.reset();
        resting_ = true;
        quiet_since_.reset();
        if (!playing_) return;
        set_playing(false);
        report(*why == device::Loss::Moved ? fmt::format("the sound server moved playback off {}; playback stops", device)
                                           : fmt::format("{} went away; playback stops", device));
    }

    void handle(Command command) {
        std::visit([this](auto& c) { on(c); }, command.value);
    }

    void on(Command::Load& c) {
        auto opened = vantorell_audio::decode::Reader::open(c.path);
        if (!opened) {
            report(opened.error().text());
            return;
        }
        const std::uint32_t file_rate = std::max<std::uint32_t>(opened->sample_rate, 1);
        // The old stream stops before the ring switches to the new file's rate.
        const bool reopen = !output_ || output_rate_ != file_rate;
        if (reopen) output_.reset();
        // A time past the file's end (or one it cannot seek to) starts it from the top.
        const bool inside = !opened->frames || ms_to_frames(c.at_ms, file_rate) < *opened->frames;
        const std::uint64_t at = c.at_ms > 0 && inside && opened->seek_ms(c.at_ms) ? c.at_ms : 0;
        // The position is the new file's before its rate shows: whoever sees the new rate never
        // reads the old file's place.
        shared_->position_ms.store(at, std::memory_order_relaxed);
        shared_->rate.store(file_rate, std::memory_order_release);
        tone_.set(settings_, file_rate);
        file_ = std::move(*opened);
        shared_->flush();
        frames_ = ms_to_frames(at, file_rate);
        jumped_ = false;
        ended_ = false;
        if (reopen) open_output(file_rate);
    }

    void on(Command::Seek& c) {
        if (!file_ || !file_->seek_ms(c.ms)) return;
        shared_->flush();
        frames_ = ms_to_frames(c.ms, rate());
        jumped_ = false;
        ended_ = false;
        shared_->position_ms.store(c.ms, std::memory_order_relaxed);
    }

    // A resting output opens again once the first chunk is buffered (step), so the new stream
    // starts with the sound rather than with silence queued ahead of it. Play at the end of the
    // file starts it again from the top, as a hand expects.
    void on(Command::Play& c) {
        if (c.on && file_ && ended_) {
            Command::Seek start{0};
            on(start);
        }
        set_playing(c.on && file_.has_value());
    }

    // Closes the output once it has stayed quiet with nothing to play for OUTPUT_REST_AFTER: the
    // fade to silence has been rendered and heard, so closing cuts nothing off.
    void rest_when_idle() {
        // `read` before `quiet`: the buffer that emptied the ring stored its `quiet` first.
        const bool idle = output_ && !playing_ && shared_->buffered_samples() == 0 &&
                          shared_->quiet.load(std::memory_order_relaxed);
        if (!idle) {
            quiet_since_.reset();
            return;
        }
        const auto now = std::chrono::steady_clock::now();
        if (!quiet_since_) quiet_since_ = now;
        if (now - *quiet_since_ < OUTPUT_REST_AFTER) return;
        output_.reset();
        resting_ = true;
        quiet_since_.reset();
    }

    void on(Command::Loop& c) { loop_ = c.span; }

    void on(Command::Tone& c) {
        settings_ = ToneSettings{c.low, c.mid, c.high};
        if (file_) tone_.set(settings_, rate());
    }

    // Back to the loop's start; false when the seek failed.
    bool jump_to_loop_start() {
        if (!file_->seek_ms(loop_->first)) return false;
        shared_->flush();
        frames_ = ms_to_frames(loop_->first, rate());
        jumped_ = true;
        return true;
    }

    // One pass while playing: read, filter and buffer one chunk.
    void step() {
        if (!file_) {
            set_playing(false);
            return;
        }
        const std::uint32_t file_rate = std::max<std::uint32_t>(rate(), 1);
        const std::uint64_t ahead = std::min<std::uint64_t>(file_rate / 4, MAX_AHEAD_FRAMES);
        if (shared_->buffered_samples() / 2 > ahead) {
            // An output that went left the ring full: what it holds is what the reopened output
            // plays first.
            if (resting_) open_output(rate());
            // Rest while the output drains the ring, but take a command (a seek above all) the
            // moment it arrives instead of after the rest. The position moves on as it drains.
            publish_position(file_rate);
            if (auto command = commands_.recv_for(FULL_RING_REST)) handle(std::move(*command));
            return;
        }
        auto chunk = file_->read_chunk(CHUNK_FRAMES);
        if (!chunk) {
            report(chunk.error().text());
            set_playing(false);
            return;
        }
        if (!*chunk) {
            // The end of the file. A loop starting past the end would find the end again at once:
            // a jump that read nothing before the next end stops instead of spinning.
            if (!loop_ || jumped_ || !jump_to_loop_start()) {
                set_playing(false);
                ended_ = true;
            }
            return;
        }
        std::vector<float>& samples = **chunk;
        const std::size_t channels = std::max<std::size_t>(file_->channels, 1);
        const std::size_t frames = samples.size() / channels;
        if (frames > 0) jumped_ = false;
        if (channels == 1) {
            stereo_ = to_stereo(samples);
        } else if (channels == 2) {
            stereo_.swap(samples);
        } else {
            stereo_.resize(frames * 2);
            for (std::size_t f = 0; f < frames; ++f) {
                stereo_[2 * f] = samples[f * channels];
                stereo_[2 * f + 1] = samples[f * channels + 1];
            }
        }
        tone_.process(stereo_);

        const std::uint64_t count = std::min<std::uint64_t>(stereo_.size(), shared_->free_samples());
        const std::uint64_t write = shared_->write.load(std::memory_order_relaxed);
        for (std::uint64_t i = 0; i < count; ++i) {
            shared_->buffer[(write + i) & Shared::mask].store(stereo_[i], std::memory_order_relaxed);
        }
        shared_->write.store(write + count, std::memory_order_release);
        frames_ = saturating_add<std::uint64_t>(frames_, frames);
        if (resting_) open_output(rate());

        // The loop's end: jump back once the reading passes it. A span that ends where it starts
        // (or before) would jump after every chunk; it repeats from the end of the file instead.
        if (loop_ && loop_->second > loop_->first &&
            saturating_mul<std::uint64_t>(frames_, 1000) / file_rate >= loop_->second) {
            jump_to_loop_start();
        }
        publish_position(file_rate);
    }

    // The position heard: what was read less what still waits in the ring.
    void publish_position(std::uint32_t file_rate) {
        const std::uint64_t heard = saturating_sub<std::uint64_t>(frames_, shared_->buffered_samples() / 2);
        shared_->position_ms.store(saturating_mul<std::uint64_t>(heard, 1000) / file_rate, std::memory_order_relaxed);
    }

    vantorell_base::Channel<Command>::Receiver commands_;
    vantorell_base::Channel<std::string>::Sender errors_;
    std::shared_ptr<Shared> shared_;
    device::Host& host_;

    std::optional<vantorell_audio::decode::Reader> file_;
    Tone tone_;
    ToneSettings settings_;
    bool playing_ = false;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> loop_;
    std::uint64_t frames_ = 0; // read since the last load, seek or loop jump, at the file's rate
    bool jumped_ = false;      // a loop jump happened and no frame has been read since
    bool ended_ = false;       // stopped at the end of the file; no seek or load since
    std::vector<float> stereo_;
    std::optional<Output> output_;
    std::uint32_t output_rate_ = 0; // the rate the output was opened for
    bool resting_ = false;          // the output was closed for lack of anything to play
    std::optional<std::chrono::steady_clock::time_point> quiet_since_;
};

// The rate to open the output at: the file's own when the device lists it (the sound server then
// resamples far better than a zero-order hold), else 48 kHz or 44.1 kHz when listed, else the
// first rate the device names.
std::uint32_t output_rate(const std::vector<device::SupportedConfig>& configs, std::uint32_t wanted) {
    auto listed = [&](std::uint32_t rate) {
        return std::any_of(configs.begin(), configs.end(),
                           [&](const device::SupportedConfig& c) { return c.min_rate <= rate && rate <= c.max_rate; });
    };
    for (std::uint32_t rate : {wanted, 48000u, 44100u}) {
        if (listed(rate)) return rate;
    }
    return configs.front().max_rate;
}

} // namespace

std::expected<Output, std::string> open_player_output(device::Host& host, const std::shared_ptr<Shared>& shared,
                                                      std::uint32_t rate) {
    auto dev = host.default_output();
    if (!dev) return std::unexpected(std::string("this computer has no output for playback"));
    std::string name = host.description(*dev).value_or(dev->key);
    auto configs = host.output_configs(*dev);
    if (!configs) return std::unexpected(configs.error().text());
    if (configs->empty()) return std::unexpected(std::string("this computer has no output for playback"));

    device::StreamConfig config;
    config.rate = output_rate(*configs, rate);
    auto covers = [&](const device::SupportedConfig& c) { return c.min_rate <= config.rate && config.rate <= c.max_rate; };
    // The most channels offered at that rate; in float when offered, else 16-bit.
    for (const device::SupportedConfig& c : *configs) {
        if (covers(c)) config.channels = std::max(config.channels, c.channels);
    }
    std::optional<device::SampleFormat> format;
    std::optional<device::SampleFormat> other;
    for (const device::SupportedConfig& c : *configs) {
        if (!covers(c) || c.channels != config.channels) continue;
        if (c.format == device::SampleFormat::F32) {
            format = c.format;
        } else if (c.format == device::SampleFormat::I16) {
            if (!format) format = c.format;
        } else if (!other) {
            other = c.format;
        }
    }
    if (!format) {
        return std::unexpected(fmt::format("playback cannot use output format {}",
                                           device::format_name(other.value_or(configs->front().format))));
    }
    config.format = *format;
    config.buffer_frames = std::bit_ceil(std::max<std::uint32_t>(config.rate / OUTPUT_BUFFER_SECONDS_DIVISOR, 16));
    config.queued_buffers = OUTPUT_QUEUED_BUFFERS;
    config.stays_on_device = true;

    // The callback holds the shared state itself, so it never outlives it.
    device::RenderCallback render;
    const std::uint16_t channels = config.channels;
    const double device_rate = config.rate;
    if (config.format == device::SampleFormat::F32) {
        render = [shared, channels, device_rate](void* data, std::size_t samples) {
            fill(*shared, std::span(static_cast<float*>(data), samples), channels, device_rate);
        };
    } else {
        render = [shared, channels, device_rate](void* data, std::size_t samples) {
            fill(*shared, std::span(static_cast<std::int16_t*>(data), samples), channels, device_rate);
        };
    }
    auto stream = host.build_output_stream(*dev, config, std::move(render), [](const device::DeviceError& error) {
        std::fputs(fmt::format("playback: {}\n", error.text()).c_str(), stderr);
    });
    if (!stream) return std::unexpected(stream.error().text());
    if (auto started = (*stream)->play(); !started) return std::unexpected(started.error().text());
    const device::StreamConfig settled = (*stream)->config();
    return Output{std::move(*stream), settled, std::move(name)};
}

std::uint64_t Shared::buffered_samples() const {
    const std::uint64_t w = write.load(std::memory_order_relaxed);
    const std::uint64_t from = std::max(read.load(std::memory_order_acquire), flush_mark.load(std::memory_order_relaxed));
    return w - std::min(from, w);
}

std::uint64_t Shared::free_samples() const { return (RING_SAMPLES - 1 - buffered_samples()) & ~std::uint64_t{1}; }

void Shared::flush() { flush_mark.store(write.load(std::memory_order_relaxed), std::memory_order_release); }

void fill(Shared& shared, std::span<float> out, std::uint16_t channels, double device_rate) {
    const std::size_t ch = std::max<std::size_t>(channels, 1);
    const std::size_t frames = out.size() / ch;
    if (frames == 0) return;
    render(shared, out.data(), frames, ch, device_rate, frames);
}

void fill(Shared& shared, std::span<std::int16_t> out, std::uint16_t channels, double device_rate) {
    const std::size_t ch = std::max<std::size_t>(channels, 1);
    const std::size_t frames = out.size() / ch;
    if (frames == 0) return;
    const std::size_t piece = SCRATCH_SAMPLES / ch;
    if (piece == 0) {
        // More channels than the scratch holds in one frame: nothing sensible to play.
        std::fill(out.begin(), out.end(), std::int16_t{0});
        return;
    }
    float scratch[SCRATCH_SAMPLES];
    for (std::size_t done = 0; done < frames;) {
        const std::size_t n = std::min(piece, frames - done);
        render(shared, scratch, n, ch, device_rate, frames);
        std::int16_t* dst = out.data() + done * ch;
        for (std::size_t i = 0; i < n * ch; ++i) {
            // Already clamped and finite: the cast truncates toward zero.
            dst[i] = static_cast<std::int16_t>(scratch[i] * 32767.0f);
        }
        done += n;
    }
}

std::vector<float> to_stereo(std::span<const float> mono) {
    std::vector<float> out(mono.size() * 2);
    for (std::size_t i = 0; i < mono.size(); ++i) out[2 * i] = out[2 * i + 1] = mono[i];
    return out;
}

Player Player::create() { return create(device::system_host()); }

Player Player::create(device::Host& host) {
    auto [command_tx, command_rx] = vantorell_base::Channel<Command>::make();
    auto [error_tx, error_rx] = vantorell_base::Channel<std::string>::make();
    Player player;
    player.shared = std::make_shared<Shared>();
    player.commands.emplace(std::move(command_tx));
    player.errors.emplace(std::move(error_rx));
    player.thread_ = std::thread(play_thread, std::move(command_rx), std::move(error_tx), player.shared, std::ref(host));
    return player;
}

Player& Player::operator=(Player&& other) noexcept {
    if (this != &other) {
        stop();
        commands = std::move(other.commands);
        errors = std::move(other.errors);
        shared = std::move(other.shared);
        thread_ = std::move(other.thread_);
    }
    return *this;
}

Player::~Player() { stop(); }

void Player::stop() {
    commands.reset();
    if (thread_.joinable()) thread_.join();
}

void Player::send(Command command) const {
    if (commands) commands->send(std::move(command));
}

void play_thread(vantorell_base::Channel<Command>::Receiver commands, vantorell_base::Channel<std::string>::Sender errors,
                 std::shared_ptr<Shared> shared, device::Host& host) {
    ::pthread_setname_np(::pthread_self(), "vantorell-play");
    try {
        Playback(std::move(commands), errors, shared, host).run();
    } catch (const std::exception& e) {
        shared->playing.store(false);
        errors.send(fmt::format("playback stopped: {}", e.what()));
    } catch (...) {
        shared->playing.store(false);
        errors.send("playback stopped unexpectedly");
    }
}

} // namespace vantorell_ui::play
