/*
 * Lists the devices of a PulseAudio server and opens recording and playback streams on them, each
 * stream with a connection and a callback thread of its own. Opening runs in a fixed order:
 * connect to the server, find the device by its key, attach a stream with the buffer sizes asked
 * for, and wait until the server reports it ready. From then on the server's requests drive the
 * data: the read handler passes samples to the caller's callback, the write handler has it fill
 * the server's memory. play() opens the gate between the two sides, and a move or end of the
 * stream shuts it for good and is recorded as a loss. State shared with the callbacks is guarded
 * by the loop's lock, and a stream must be closed before the members its callbacks use are
 * destroyed.
 */
#include "capture/device_pulse.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

namespace vantorell_capture::device::pulse {

namespace {

// Reads the context's last error, so call it right after the failed call and before another
// library call can replace that error. Without a context the text is that of an unknown error.
DeviceError failure(pa_context* context, std::string_view what) {
    return DeviceError{DeviceError::Kind::StreamFailed,
                       fmt::format("{}: {}", what, pa_strerror(context != nullptr ? pa_context_errno(context) : PA_ERR_UNKNOWN))};
}

// The sample format the server delivers for ours; 24-bit values come in 32-bit words and are
// shifted down, as the stream's callers take them.
pa_sample_format_t sample_format(SampleFormat format) {
    // Formats without a counterpart give PA_SAMPLE_INVALID, which open_input and open_output test
    // before they build a stream.
    switch (format) {
    case SampleFormat::I16: return PA_SAMPLE_S16LE;
    case SampleFormat::I24:
    case SampleFormat::I32: return PA_SAMPLE_S32LE;
    case SampleFormat::F32: return PA_SAMPLE_FLOAT32LE;
    default: return PA_SAMPLE_INVALID;
    }
}

// A connection to the server with the thread that runs its callbacks. Every call into the client
// library holds the loop's lock; callbacks run on the loop's thread with the lock held.
class Connection {
public:
    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() { close(); }

    // Call it without the lock and from outside the loop's thread: stopping joins that thread,
    // which needs the lock to finish its callback. The context goes first, while its loop still
    // exists. A second call finds no loop and does nothing, so the destructor may follow an
    // explicit close.
    void close() {
        if (loop_ == nullptr) return;
        if (context_ != nullptr) {
            pa_threaded_mainloop_lock(loop_);
            pa_context_disconnect(context_);
            pa_context_unref(context_);
            pa_threaded_mainloop_unlock(loop_);
            context_ = nullptr;
        }
        // Joins the loop's thread: no callback runs after this.
        pa_threaded_mainloop_stop(loop_);
        pa_threaded_mainloop_free(loop_);
        loop_ = nullptr;
    }

    // Returns once the server accepts the connection, or with the reason it did not. A failure
    // part way leaves what was already made in the members, and close() releases it.
    std::expected<void, DeviceError> open(const char* thread_name) {
        loop_ = pa_threaded_mainloop_new();
        if (loop_ == nullptr) return std::unexpected(DeviceError{DeviceError::Kind::Backend, "PulseAudio: out of memory"});
        pa_threaded_mainloop_set_name(loop_, thread_name);
        context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Vantorell");
        if (context_ == nullptr) return std::unexpected(DeviceError{DeviceError::Kind::Backend, "PulseAudio: out of memory"});
        // Set before connecting, so a state change finds the handler that wakes the wait below.
        // The loop's thread is not running yet, which is why these calls need no lock.
        pa_context_set_state_callback(context_, &Connection::signal, loop_);
        // The flag keeps the library from starting a server itself: without a running one this
        // fails.
        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            return std::unexpected(failure(context_, "cannot reach the sound server"));
        }
        if (pa_threaded_mainloop_start(loop_) < 0) {
            return std::unexpected(DeviceError{DeviceError::Kind::Backend, "PulseAudio: cannot start its thread"});
        }
        Lock lock(*this);
        // The state is read before each wait and the lock is given up only inside the wait, so a
        // change cannot slip in between and leave this thread sleeping.
        for (;;) {
            const pa_context_state_t state = pa_context_get_state(context_);
            if (state == PA_CONTEXT_READY) return {};
            if (!PA_CONTEXT_IS_GOOD(state)) return std::unexpected(failure(context_, "cannot reach the sound server"));
            pa_threaded_mainloop_wait(loop_);
        }
    }

    struct Lock {
        // Keeps the loop's pointer as it is now, so the connection must be opened before a Lock is
        // made and must not be closed while one lives.
        explicit Lock(Connection& c) : loop(c.loop_) { pa_threaded_mainloop_lock(loop); }
        ~Lock() { pa_threaded_mainloop_unlock(loop); }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;
        pa_threaded_mainloop* loop;
    };

    // Waits, with the lock held, until the operation has run.
    void finish(pa_operation* operation) {
        // A null operation is a request that could not be sent, so there is nothing to wait for.
        // Callers that need to know of it check for themselves.
        if (operation == nullptr) return;
        while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop_);
        // The loop above ends for a cancelled operation as well as a completed one, as when the
        // connection breaks. Returning from here therefore does not prove that an answer came.
        pa_operation_unref(operation);
    }

    // Wakes threads in pa_threaded_mainloop_wait. Such a wait can end for an unrelated signal, so
    // the waits in this code sit in loops that test their condition again.
    static void signal(pa_context*, void* loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); }

    pa_threaded_mainloop* loop() const { return loop_; }
    pa_context* context() const { return context_; }

private:
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
};

// A device of the server as a stream needs it: its name and its own channel map.
struct Found {
    // The first match settles the search. The loop and key pointers serve the listing callback,
    // and what they point to must live until the listing has finished.
    bool found = false;
    std::string name;
    pa_channel_map map{};
    pa_threaded_mainloop* loop = nullptr;
    const std::string* key = nullptr;

    template <class Info>
    void take(const Info* info) {
        // The list ends with a call without info, which is ignored here. With two devices of the
        // same description, the one the server lists first is taken.
        if (found || info == nullptr) return;
        if ((info->description != nullptr && *key == info->description) || *key == info->name) {
            found = true;
            // The server's own name is kept even when the description matched, because streams are
            // connected by name.
            name = info->name;
            map = info->channel_map;
        }
    }
};

// The channel map a stream of `channels` channels uses on a device: the device's own when the
// counts agree, so the server hands the channels over as they are, never remixed.
pa_channel_map map_for(const Found& device, std::uint16_t channels) {
    pa_channel_map map;
    if (device.map.channels == channels && pa_channel_map_valid(&device.map)) return device.map;
    // Counts that differ get the library's default layout: 6 channels on a stereo device take the
    // default map for 6, and the server converts between the two.
    pa_channel_map_init_extend(&map, channels, PA_CHANNEL_MAP_DEFAULT);
    return map;
}

// What the stream's thread and its owner share about a lost device.
class LossFlag {
public:
    std::optional<Loss> get() const {
        const int value = value_.load();
        if (value < 0) return std::nullopt;
        return static_cast<Loss>(value);
    }
    void set(Loss loss) {
        // Only the first loss is stored, since the exchange succeeds only from -1. A stream
        // recorded as Moved that ends later still reads Moved.
        int none = -1;
        value_.compare_exchange_strong(none, static_cast<int>(loss));
    }

private:
    std::atomic<int> value_{-1};
};

// What a recording and a playback stream share: the connection, the stream, and how it learns
// that its device is gone: the server moved it (then the device is asked after: still there, the
// stream was moved; gone, it went away), or ended it.
class PulseStream {
public:
    PulseStream(const PulseStream&) = delete;
    PulseStream& operator=(const PulseStream&) = delete;

protected:
    PulseStream() = default;
    ~PulseStream() { close(); }

    // Opens the connection and looks the key up among sources for recording or sinks for playback.
    // It must succeed before attach(), which uses the context and the direction stored here.
    std::expected<Found, DeviceError> connect(const char* thread_name, const std::string& key, bool record) {
        if (auto opened = connection_.open(thread_name); !opened) return std::unexpected(opened.error());
        Connection::Lock lock(connection_);
        Found device;
        device.loop = connection_.loop();
        device.key = &key;
        pa_operation* listing =
            record ? pa_context_get_source_info_list(
                         connection_.context(),
                         [](pa_context*, const pa_source_info* info, int, void* user) {
                             auto* d = static_cast<Found*>(user);
                             d->take(info);
                             pa_threaded_mainloop_signal(d->loop, 0);
                         },
                         &device)
                   : pa_context_get_sink_info_list(
                         connection_.context(),
                         [](pa_context*, const pa_sink_info* info, int, void* user) {
                             auto* d = static_cast<Found*>(user);
                             d->take(info);
                             pa_threaded_mainloop_signal(d->loop, 0);
                         },
                         &device);
        // Checked before finish(), which would pass over a null operation in silence and make a
        // failed request look like a missing device.
        if (listing == nullptr) return std::unexpected(failure(connection_.context(), "cannot list the devices"));
        connection_.finish(listing);
        if (!device.found) return std::unexpected(DeviceError{DeviceError::Kind::DeviceNotAvailable, ""});
        // on_moved() asks the server for this name to learn whether the device the stream was
        // opened on still exists.
        device_ = device.name;
        record_ = record;
        return device;
    }

    // Makes the stream and connects it to the device, corked, with `attr`; `request` is called
    // with `user` when samples are there to read or room to write.
    std::expected<void, DeviceError> attach(const Found& device, const pa_sample_spec& layout, const pa_channel_map& map,
                                            const pa_buffer_attr& attr, pa_stream_request_cb_t request, void* user) {
        Connection::Lock lock(connection_);
        stream_ = pa_stream_new(connection_.context(), record_ ? "Vantorell input" : "Vantorell output", &layout, &map);
        if (stream_ == nullptr) return std::unexpected(failure(connection_.context(), "cannot open the stream"));
        // Both handlers are in place before the stream connects, so the first state change already
        // wakes the wait at the end of this method.
        pa_stream_set_state_callback(stream_, &PulseStream::on_state, this);
        pa_stream_set_moved_callback(stream_, &PulseStream::on_moved, this);
        // Kept so that uncork() can call the read handler itself for samples that came in before
        // play().
        request_ = request;
        request_user_ = user;
        if (record_) {
            pa_stream_set_read_callback(stream_, request, user);
        } else {
            pa_stream_set_write_callback(stream_, request, user);
        }
        // A recording stream starts at once and keeps what it hears until play() hands it on,
        // as a device's own buffer would.
        const auto flags = static_cast<pa_stream_flags_t>(
            (record_ ? 0 : PA_STREAM_START_CORKED) | PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE);
        const int connected = record_ ? pa_stream_connect_record(stream_, device.name.c_str(), &attr, flags)
                                      : pa_stream_connect_playback(stream_, device.name.c_str(), &attr, flags, nullptr, nullptr);
        if (connected < 0) return std::unexpected(failure(connection_.context(), "cannot open the stream"));
        for (;;) {
            const pa_stream_state_t state = pa_stream_get_state(stream_);
            if (state == PA_STREAM_READY) return {};
            // The state handler signals failed and ended states too, so a refused stream leaves
            // the loop here instead of waiting on.
            if (!PA_STREAM_IS_GOOD(state)) return std::unexpected(failure(connection_.context(), "cannot open the stream"));
            pa_threaded_mainloop_wait(connection_.loop());
        }
    }

    std::expected<void, DeviceError> uncork() {
        Connection::Lock lock(connection_);
        // A device lost between opening and play() is reported here rather than started on another
        // one.
        if (lost_.get()) return std::unexpected(DeviceError{DeviceError::Kind::DeviceNotAvailable, "the device went away"});
        // Set before the stream is started or drained: the handlers test it through passing(), and
        // the first samples would otherwise be held back or replaced by silence.
        playing_ = true;
        if (record_) {
            // A recording stream is already running, so nothing is uncorked. The read handler is
            // run once on the calling thread, under the lock, to hand on what has gathered,
            // without waiting for the next fragment.
            request_(stream_, 0, request_user_);
            return {};
        }
        // Lives on this stack frame while the loop's thread writes to it, which holds because
        // finish() waits for the operation before the method returns. If the operation is
        // cancelled, success stays 0 and the start is reported as failed.
        struct Done {
            pa_threaded_mainloop* loop;
            int success = 0;
        } done{connection_.loop()};
        pa_operation* operation = pa_stream_cork(
            stream_, 0,
            [](pa_stream*, int success, void* user) {
                auto* d = static_cast<Done*>(user);
                d->success = success;
                pa_threaded_mainloop_signal(d->loop, 0);
            },
            &done);
        if (operation == nullptr) return std::unexpected(failure(connection_.context(), "cannot start the stream"));
        connection_.finish(operation);
        if (!done.success) return std::unexpected(failure(connection_.context(), "cannot start the stream"));
        return {};
    }

    // Stops the stream's thread: no callback runs after this. The first thing a stream's
    // destructor does, while what its callbacks reach is still there.
    void close() {
        // The derived destructors call this first and the base destructor calls it again; the
        // second call stops here.
        if (connection_.loop() == nullptr) return;
        {
            Connection::Lock lock(connection_);
            closing_ = true;
            // A question about a move may still be open. Cancelling it keeps its answer from
            // reaching this object once it is destroyed.
            if (asking_ != nullptr) {
                pa_operation_cancel(asking_);
                pa_operation_unref(asking_);
                asking_ = nullptr;
            }
            if (stream_ != nullptr) {
                // Handlers are removed before disconnecting, so ending the stream here is not
                // taken for a lost device.
                pa_stream_set_state_callback(stream_, nullptr, nullptr);
                pa_stream_set_moved_callback(stream_, nullptr, nullptr);
                pa_stream_set_read_callback(stream_, nullptr, nullptr);
                pa_stream_set_write_callback(stream_, nullptr, nullptr);
                pa_stream_disconnect(stream_);
                pa_stream_unref(stream_);
                stream_ = nullptr;
            }
        }
        // Outside the block above, because the lock must be free when the loop's thread is joined.
        connection_.close();
    }

    std::optional<Loss> loss() const { return lost_.get(); }
    // On the stream's thread: whether the stream hands on what it hears or plays: from play()
    // until it lost its device.
    bool passing() const { return playing_ && !cut_; }
    // Lets the read handler tell the two closed states apart: before play() samples are kept,
    // after a loss they are thrown away.
    bool cut() const { return cut_; }

    Connection connection_;
    pa_stream* stream_ = nullptr;

private:
    // Serves two purposes: it wakes attach() while the stream is being set up, and it records an
    // end that did not come from close() as Gone.
    static void on_state(pa_stream* stream, void* user) {
        auto* self = static_cast<PulseStream*>(user);
        const pa_stream_state_t state = pa_stream_get_state(stream);
        if (!self->closing_ && (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED)) {
            self->cut_ = true;
            self->lost_.set(Loss::Gone);
        }
        pa_threaded_mainloop_signal(self->connection_.loop(), 0);
    }

    // Cuts the samples at once but leaves the kind of loss open until the server answers. In
    // between, loss() still reports nothing. A second move is ignored, as the first has already
    // ended the stream's use.
    static void on_moved(pa_stream*, void* user) {
        auto* self = static_cast<PulseStream*>(user);
        if (self->closing_ || self->cut_) return;
        // Nothing of the new device goes through from here on.
        self->cut_ = true;
        pa_context* context = self->connection_.context();
        if (self->record_) {
            // The answer comes later through the loop. Waiting for it here would block the thread
            // that has to deliver it.
            self->asking_ = pa_context_get_source_info_by_name(
                context, self->device_.c_str(),
                [](pa_context*, const pa_source_info* info, int eol, void* u) {
                    // A device that exists brings two calls, one with info and one with a positive
                    // eol, and only the first counts. A missing one brings a single call with null
                    // info and a negative eol, which becomes answer(false).
                    if (info == nullptr && eol > 0) return; // the end of a found device's answer
                    static_cast<PulseStream*>(u)->answer(info != nullptr);
                },
                self);
        } else {
            self->asking_ = pa_context_get_sink_info_by_name(
                context, self->device_.c_str(),
                [](pa_context*, const pa_sink_info* info, int eol, void* u) {
                    if (info == nullptr && eol > 0) return;
                    static_cast<PulseStream*>(u)->answer(info != nullptr);
                },
                self);
        }
        // The question could not be sent, so no answer will follow and the loss is recorded now.
        if (self->asking_ == nullptr) self->lost_.set(Loss::Gone);
    }

    // The server's answer whether the device is still there after the move.
    void answer(bool there) {
        // The finished operation is released and forgotten, so that close() does not cancel or
        // release it again.
        if (asking_ != nullptr) {
            pa_operation_unref(asking_);
            asking_ = nullptr;
        }
        lost_.set(there ? Loss::Moved : Loss::Gone);
    }

    std::string device_;
    bool record_ = true;
    LossFlag lost_;
    bool cut_ = false;       // the stream's thread only
    bool playing_ = false;   // under the lock
    pa_stream_request_cb_t request_ = nullptr;
    void* request_user_ = nullptr;
    bool closing_ = false;   // under the lock
    pa_operation* asking_ = nullptr;
};

class PulseInputStream final : public InputStream, private PulseStream {
public:
    PulseInputStream(InputCallback on_data, SampleFormat format, std::uint16_t channels)
        : on_data_(std::move(on_data)), shift24_(format == SampleFormat::I24), channels_(channels) {
        // Other formats are passed on straight from the server's memory and need no scratch space.
        if (shift24_) scratch_.resize(8192);
    }
    ~PulseInputStream() override { close(); }

    std::expected<void, DeviceError> open(const std::string& key, const StreamConfig& config) {
        auto device = connect("pulse input", key, true);
        if (!device) return std::unexpected(device.error());
        // The cast to 8 bits is exact because open_input refuses counts above PA_CHANNELS_MAX.
        const pa_sample_spec layout{sample_format(config.format), config.rate, static_cast<std::uint8_t>(config.channels)};
        frame_bytes_ = pa_frame_size(&layout);
        pa_buffer_attr attr;
        // The largest 32-bit value leaves a field to the server. For recording only fragsize is
        // set.
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
        // Asks for one buffer per fragment, in bytes: 128 frames of stereo I16 are 128 * 4 = 512.
        // A buffer size of 0 counts as one frame.
        attr.fragsize = static_cast<std::uint32_t>(std::max<std::uint32_t>(config.buffer_frames, 1) * frame_bytes_);
        return attach(*device, layout, map_for(*device, config.channels), attr, &PulseInputStream::on_read, this);
    }

    std::expected<void, DeviceError> play() override { return uncork(); }
    std::optional<Loss> lost() const override { return loss(); }

private:
    static void on_read(pa_stream* stream, std::size_t, void* user) {
        auto* self = static_cast<PulseInputStream*>(user);
        // Kept in the stream until play().
        if (!self->passing() && !self->cut()) return;
        // One notice can cover several fragments, so the stream is read until it is empty.
        while (pa_stream_readable_size(stream) > 0) {
            const void* data = nullptr;
            std::size_t bytes = 0;
            // Zero bytes means nothing was there to peek at, so nothing may be dropped either.
            if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
            // A hole in the stream (data absent) hands on nothing.
            if (data != nullptr && self->passing()) self->hand_on(data, bytes);
            // Drops holes and unwanted samples too; otherwise the next peek would return the same
            // fragment again.
            pa_stream_drop(stream);
        }
    }

    void hand_on(const void* data, std::size_t bytes) {
        // Bytes per sample: 24-bit values arrive in 4-byte words, and other formats divide the
        // frame, so stereo I16 gives 4 / 2 = 2.
        const std::size_t width = shift24_ ? 4 : frame_bytes_ / std::max<std::size_t>(channels_, 1);
        const std::size_t samples = bytes / std::max<std::size_t>(width, 1);
        if (!shift24_) {
            on_data_(data, samples);
            return;
        }
        const auto* words = static_cast<const std::int32_t*>(data);
        // Whole frames at a time, so every call starts on a frame.
        const std::size_t step = std::max<std::size_t>(scratch_.size() / channels_, 1) * channels_;
        for (std::size_t start = 0; start < samples; start += step) {
            const std::size_t n = std::min(step, samples - start);
            // The server puts the 24 bits at the top of the word: 0x12345600 becomes 0x123456. The
            // shift keeps the sign, so -256 becomes -1. With 6 channels a step is 8192 / 6 * 6 =
            // 8190 samples, or 1365 whole frames.
            for (std::size_t i = 0; i < n; ++i) scratch_[i] = words[start + i] >> 8;
            on_data_(scratch_.data(), n);
        }
    }

    InputCallback on_data_;
    bool shift24_;
    std::uint16_t channels_;
    std::size_t frame_bytes_ = 0;
    std::vector<std::int32_t> scratch_;
};

class PulseOutputStream final : public OutputStream, private PulseStream {
public:
    PulseOutputStream(RenderCallback on_render, const StreamConfig& config) : on_render_(std::move(on_render)), config_(config) {}
    ~PulseOutputStream() override { close(); }

    std::expected<void, DeviceError> open(const std::string& key) {
        auto device = connect("pulse output", key, false);
        if (!device) return std::unexpected(device.error());
        const pa_sample_spec layout{sample_format(config_.format), config_.rate, static_cast<std::uint8_t>(config_.channels)};
        frame_bytes_ = pa_frame_size(&layout);
        // The size of one request in bytes. 24-bit samples count as 4 bytes here, since the
        // stream's layout uses 32-bit words.
        const std::uint32_t request = std::max<std::uint32_t>(config_.buffer_frames, 1) * static_cast<std::uint32_t>(frame_bytes_);
        pa_buffer_attr attr;
        attr.maxlength = static_cast<std::uint32_t>(-1);
        // The queue is a whole number of requests: 512 bytes with 3 queued buffers gives 1536.
        // Fewer buffers shorten the delay but leave the callback less time.
        attr.tlength = request * std::max<std::uint32_t>(config_.queued_buffers, 1);
        attr.minreq = request;
        attr.prebuf = static_cast<std::uint32_t>(-1);
        attr.fragsize = static_cast<std::uint32_t>(-1);
        return attach(*device, layout, map_for(*device, config_.channels), attr, &PulseOutputStream::on_write, this);
    }

    std::expected<void, DeviceError> play() override { return uncork(); }
    StreamConfig config() const override { return config_; }
    std::optional<Loss> lost() const override { return loss(); }

private:
    // Fills the server's request piece by piece, rendering straight into memory the library lends.
    // The callback's time is spent on the loop's thread with the lock held, so a slow one also
    // delays close() and play().
    static void on_write(pa_stream* stream, std::size_t wanted, void* user) {
        auto* self = static_cast<PulseOutputStream*>(user);
        const std::size_t width = self->frame_bytes_ / std::max<std::size_t>(self->config_.channels, 1);
        while (wanted > 0) {
            void* data = nullptr;
            std::size_t bytes = wanted;
            if (pa_stream_begin_write(stream, &data, &bytes) < 0 || data == nullptr) return;
            // The library may lend more or less than was asked for. The piece is capped at the
            // request and cut to whole frames: 1030 bytes at 4 per frame become 1028.
            bytes = std::min(bytes, wanted);
            bytes -= bytes % self->frame_bytes_;
            if (bytes == 0) {
                // Less than one frame is left, so the borrowed memory is given back unwritten.
                pa_stream_cancel_write(stream);
                return;
            }
            const std::size_t samples = bytes / width;
            if (self->passing()) {
                self->on_render_(data, samples);
                if (self->config_.format == SampleFormat::I24) {
                    auto* words = static_cast<std::int32_t*>(data);
                    for (std::size_t i = 0; i < samples; ++i) {
                        // Moves the 24-bit value to the top of its word, where the server reads
                        // it: 0x123456 becomes 0x12345600, and -1 becomes -256. This reverses the
                        // shift made on recording.
                        words[i] = static_cast<std::int32_t>(static_cast<std::uint32_t>(words[i]) << 8);
                    }
                }
            } else {
                // Before play(), and on whatever device the stream was moved to: silence.
                std::memset(data, 0, bytes);
            }
            if (pa_stream_write(stream, data, bytes, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
            wanted -= bytes;
        }
    }

    RenderCallback on_render_;
    StreamConfig config_;
    std::size_t frame_bytes_ = 0;
};

// What one listing gathers; the callbacks run on the loop's thread with its lock held.
struct Listing {
    // Both default names must be filled in before the devices are listed, because take() compares
    // against them as each device arrives.
    pa_threaded_mainloop* loop = nullptr;
    std::string default_sink;
    std::string default_source;
    std::vector<ServerDevice> sinks;
    std::vector<ServerDevice> sources;

    // The callback of a sink (pa_sink_info) or source (pa_source_info) listing.
    template <class Info>
    static void take(pa_context*, const Info* info, int, void* user) {
        auto* l = static_cast<Listing*>(user);
        if (info != nullptr) {
            constexpr bool sink = std::is_same_v<Info, pa_sink_info>;
            ServerDevice d;
            // Users see the description, and a missing or empty one falls back to the name.
            // Found::take accepts both, so either form can serve as the key of a stream.
            d.name = info->description != nullptr && *info->description != '\0' ? info->description : info->name;
            d.rate = info->sample_spec.rate;
            (sink ? d.output_channels : d.input_channels) = info->sample_spec.channels;
            // Compared by the server's name, not by the text shown, since descriptions can repeat.
            d.is_default = (sink ? l->default_sink : l->default_source) == info->name;
            (sink ? l->sinks : l->sources).push_back(std::move(d));
        }
        pa_threaded_mainloop_signal(l->loop, 0);
    }
};

} // namespace

// Uses a connection of its own for the length of the call. The three requests run one after
// another, the defaults first, and each has finished before the next is sent.
std::expected<std::vector<ServerDevice>, DeviceError> list_devices() {
    Connection connection;
    if (auto opened = connection.open("pulse listing"); !opened) return std::unexpected(opened.error());
    Listing listing;
    listing.loop = connection.loop();
    {
        Connection::Lock lock(connection);
        pa_context* context = connection.context();
        // A server without a default sink or source names none: null, not an empty text.
        connection.finish(pa_context_get_server_info(
            context,
            [](pa_context*, const pa_server_info* info, void* user) {
                auto* l = static_cast<Listing*>(user);
                if (info != nullptr) {
                    if (info->default_sink_name != nullptr) l->default_sink = info->default_sink_name;
                    if (info->default_source_name != nullptr) l->default_source = info->default_source_name;
                }
                pa_threaded_mainloop_signal(l->loop, 0);
            },
            &listing));
        connection.finish(pa_context_get_sink_info_list(context, &Listing::take<pa_sink_info>, &listing));
        connection.finish(pa_context_get_source_info_list(context, &Listing::take<pa_source_info>, &listing));
        // A connection that breaks part way cancels the requests, which finish() cannot tell from
        // completed ones. This check keeps a partial list from being returned as a full one.
        if (pa_context_get_state(context) != PA_CONTEXT_READY) {
            return std::unexpected(failure(context, "cannot list the devices"));
        }
    }
    std::vector<ServerDevice> all = std::move(listing.sinks);
    // Sinks and sources stay separate entries, so hardware that both plays and records appears
    // once in each part.
    all.insert(all.end(), std::make_move_iterator(listing.sources.begin()), std::make_move_iterator(listing.sources.end()));
    return all;
}

std::expected<std::unique_ptr<OutputStream>, DeviceError> open_output(const std::string& key, const StreamConfig& config,
                                                                      RenderCallback on_render, ErrorCallback) {
    // The count is checked before it is narrowed to 8 bits, where 258 channels would pass as 2.
    // Zero channels would leave no sample width to divide by.
    if (sample_format(config.format) == PA_SAMPLE_INVALID || config.channels == 0 || config.channels > PA_CHANNELS_MAX) {
        return std::unexpected(
            DeviceError{DeviceError::Kind::InvalidArgument, "the device layer cannot open a stream in this sample format"});
    }
    auto stream = std::make_unique<PulseOutputStream>(std::move(on_render), config);
    // On failure the stream is destroyed on return, which closes whatever part of the connection
    // was already open.
    if (auto opened = stream->open(key); !opened) return std::unexpected(opened.error());
    return std::unique_ptr<OutputStream>(std::move(stream));
}

std::expected<std::unique_ptr<InputStream>, DeviceError> open_input(const std::string& key, const StreamConfig& config,
                                                                    InputCallback on_data, ErrorCallback) {
    // The same limits as for playback. hand_on() also relies on them, as it divides its scratch
    // space by the channel count.
    if (sample_format(config.format) == PA_SAMPLE_INVALID || config.channels == 0 || config.channels > PA_CHANNELS_MAX) {
        return std::unexpected(
            DeviceError{DeviceError::Kind::InvalidArgument, "the device layer cannot open a stream in this sample format"});
    }
    auto stream = std::make_unique<PulseInputStream>(std::move(on_data), config.format, config.channels);
    if (auto opened = stream->open(key, config); !opened) return std::unexpected(opened.error());
    return std::unique_ptr<InputStream>(std::move(stream));
}

} // namespace vantorell_capture::device::pulse
