// The system device layer against real virtual devices: PulseAudio null sinks whose monitors are
// inputs, with a known tone played into them.
#include "capture/device.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <thread>

#include "capture/input.h"
#include "capture/monitor_testing.h"
#include "capture/pulse_testing.h"

namespace {

using namespace vantorell_capture;
using vantorell_capture::virtual_devices::PulseServer;

// Drives the device layer end to end: devices are listed or picked by name, streams are built
// through the one process-wide host, and known signals are measured after crossing a sink and its
// monitor. A stream is built, started with play() and ended by destroying it; its callback runs on
// another thread, so it reports through atomics that the test polls up to a deadline. Tests on
// this fixture share a set of named sinks, while the SoundServerStates tests begin with an empty
// server and load and unload devices themselves.
class VirtualDevices : public vantorell_capture::virtual_devices::PulseSuite {};

const DeviceInfo* find(const std::vector<DeviceInfo>& list, const std::string& id) {
    // Compares through the id member and yields the first match. The pointer leads into the
    // caller's vector, so it must not be used after that vector is reassigned or destroyed.
    const auto it = std::ranges::find(list, id, &DeviceInfo::id);
    return it == list.end() ? nullptr : &*it;
}

TEST_F(VirtualDevices, MonitorsAreListedWithTheirChannels) {
    auto list = list_input_devices();
    ASSERT_TRUE(list) << list.error().text();
    struct Case { std::string id; std::uint16_t channels; bool is_default; };
    for (const Case& c : {Case{"pulse:Monitor of Stereo_Bus", 2, true}, Case{"pulse:Monitor of Six_Bus", 6, false},
                          Case{"pulse:Monitor of Mono_Bus", 1, false}}) {
        const DeviceInfo* info = find(*list, c.id);
        ASSERT_NE(info, nullptr) << c.id;
        // "pulse:" is six characters, so "pulse:Monitor of Six_Bus" must carry the name "Monitor
        // of Six_Bus".
        EXPECT_EQ(info->name, c.id.substr(6));
        EXPECT_EQ(info->channels, c.channels) << c.id;
        EXPECT_EQ(info->is_default, c.is_default) << c.id;
        EXPECT_EQ(info->format, "f32");
        EXPECT_LE(info->min_rate, 48000u);
        EXPECT_GE(info->max_rate, 48000u);
    }
    // The sinks themselves have no input.
    EXPECT_EQ(find(*list, "pulse:Six_Bus"), nullptr);
    // Each API can mark a default input of its own, yet the combined list may flag just one.
    EXPECT_EQ(std::ranges::count(*list, true, &DeviceInfo::is_default), 1);
}

TEST_F(VirtualDevices, StreamDeliversWhatIsPlayedIntoTheSink) {
    auto& host = device::system_host();
    // The lower-case text has to lead to "Monitor of Six_Bus": the sink of that name has no input
    // to record from.
    auto dev = select_device(host, std::string("six_bus"));
    ASSERT_TRUE(dev) << dev.error().text();
    auto config = choose_config(host, *dev, 48000, 4);
    ASSERT_TRUE(config) << config.error().text();
    // All six channels are expected although 4 was passed, so the callback below can rely on
    // frames of six samples.
    ASSERT_EQ(*config, (device::StreamConfig{6, 48000, device::SampleFormat::F32}));

    std::atomic<std::size_t> samples{0};
    std::array<std::atomic<float>, 6> peaks{};
    auto stream = host.build_input_stream(
        *dev, *config,
        [&](const void* data, std::size_t n) {
            const auto* f = static_cast<const float*>(data);
            for (std::size_t i = 0; i < n; ++i) {
                // Samples are interleaved and a block starts on a frame boundary, so the remainder
                // is the channel: i = 9 is channel 3 of the second frame. The callback alone
                // writes the peaks, which is why a separate load and store lose no update.
                auto& p = peaks[i % 6];
                if (std::fabs(f[i]) > p.load(std::memory_order_relaxed)) p.store(std::fabs(f[i]), std::memory_order_relaxed);
            }
            samples += n;
        },
        nullptr);
    ASSERT_TRUE(stream) << stream.error().text();
    // The remix leaves channels 0, 1, 4 and 5 silent, puts the 0.5 sine on channel 2 and half of
    // it, 0.25, on channel 3. Two different levels make a swap of neighbouring channels show up.
    auto player = PulseServer::start_playing("six_bus", 6, "synth 60 sine 1000 vol 0.5 remix 0 0 1 1v0.5 0 0");
    ASSERT_TRUE((*stream)->play());
    // The first block may take a while under load; then a second of audio.
    const auto deadline = std::chrono::steady_clock::now() + vantorell_testing::ready_timeout;
    // Counts are samples, not frames: 6 * 48000 = 288000 is one second of audio. Running into the
    // deadline only ends the wait; the shortfall is reported by the check after the stream is
    // closed.
    while (samples.load() < 6u * 48000u && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Destroying the stream must end its callbacks, since they write to locals of this test by
    // reference. Both atomics are declared before the stream, so an early return destroys them
    // after it.
    stream->reset();
    const std::size_t after_close = samples.load();
    // Long enough for several further blocks, at about 21 ms for 1024 frames, had the callback
    // kept running.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(samples.load(), after_close) << "callbacks ran after the stream was destroyed";
    player.stop();

    EXPECT_GE(after_close, 6u * 48000u);
    EXPECT_EQ(after_close % 6, 0u);
    EXPECT_EQ(peaks[0].load(), 0.0f);
    EXPECT_NEAR(peaks[2].load(), 0.5f, 0.01f);
    EXPECT_NEAR(peaks[3].load(), 0.25f, 0.01f);
    EXPECT_EQ(peaks[5].load(), 0.0f);
}

const device::SupportedConfig* find_config(const std::vector<device::SupportedConfig>& configs, device::SampleFormat format,
                                           std::uint16_t channels, std::uint32_t rate) {
    // Both ends of the rate range count as inside, so an entry with equal minimum and maximum
    // matches exactly that rate. The result points into the vector passed in; null means no entry
    // fits.
    for (const auto& c : configs) {
        if (c.format == format && c.channels == channels && c.min_rate <= rate && rate <= c.max_rate) return &c;
    }
    return nullptr;
}

TEST_F(VirtualDevices, SinksAreOutputsAndTheDefaultSinkIsTheDefaultOutput) {
    auto& host = device::system_host();
    auto output = host.default_output();
    ASSERT_TRUE(output) << output.error().text();
    EXPECT_EQ(output->host, "pulse");
    EXPECT_EQ(output->key, "Stereo_Bus");

    // Host and key are enough to address a device, so these are written by hand without listing
    // first.
    const device::Device headphones{"pulse", "Headphones"};
    const device::Device monitor{"pulse", "Monitor of Headphones"};
    EXPECT_TRUE(host.has_output(headphones));
    EXPECT_FALSE(host.has_input(headphones));
    EXPECT_FALSE(host.has_output(monitor));
    EXPECT_TRUE(host.has_input(monitor));

    auto configs = host.output_configs(headphones);
    ASSERT_TRUE(configs) << configs.error().text();
    EXPECT_NE(find_config(*configs, device::SampleFormat::F32, 2, 48000), nullptr);
    // Offered whatever rate and format the sink itself runs at, because the server converts.
    EXPECT_NE(find_config(*configs, device::SampleFormat::I16, 2, 44100), nullptr);
    auto six = host.output_configs(device::Device{"pulse", "Six_Bus"});
    ASSERT_TRUE(six) << six.error().text();
    EXPECT_NE(find_config(*six, device::SampleFormat::F32, 6, 48000), nullptr);
    auto none = host.output_configs(monitor);
    ASSERT_TRUE(none) << none.error().text();
    // A device that exists but has no outputs gives an empty list; an error is kept for a device
    // that cannot be found.
    EXPECT_TRUE(none->empty());
}

// A 1 kHz sine at -6 dBFS on one channel, rendered by the output stream in its own format.
struct Tone {
    std::uint16_t channels;
    std::uint16_t channel; // 0-based channel that carries the tone
    double rate;
    double phase = 0.0;

    template <class T>
    void render(T* out, std::size_t samples) {
        // Works in whole frames: channels must not be zero, or the loop never advances, and
        // samples must be a multiple of it, or the last frame is written past the end of the
        // buffer.
        for (std::size_t i = 0; i < samples; i += channels) {
            const double v = 0.5 * std::sin(phase);
            // At 48000 Hz the step is about 0.131 radians, 48 frames to a cycle. The phase is kept
            // between calls so that one block continues the sine of the last without a jump, which
            // would disturb the measured frequency.
            phase += 2.0 * std::numbers::pi * 1000.0 / rate;
            // One subtraction is enough because a step is far below a full turn; wrapping keeps
            // the phase small and precise over a long run.
            if (phase > 2.0 * std::numbers::pi) phase -= 2.0 * std::numbers::pi;
            for (std::size_t c = 0; c < channels; ++c) {
                const double x = c == channel ? v : 0.0;
                if constexpr (std::is_same_v<T, float>) {
                    out[i + c] = static_cast<float>(x);
                } else {
                    // The scale is that of 16-bit samples: the 0.5 peak becomes about 16384. A
                    // wider integer type would come out far too quiet.
                    out[i + c] = static_cast<T>(std::lrint(x * 32767.0));
                }
            }
        }
    }
};

TEST_F(VirtualDevices, ToneRenderedToASinkComesBackFromItsMonitor) {
    struct Case {
        std::string name;
        std::string sink;
        std::uint16_t channels;
        std::uint16_t tone_channel;
        std::uint32_t rate;
        device::SampleFormat format;
    };
    const Case cases[] = {
        {"float stereo at the sink's rate", "Headphones", 2, 0, 48000, device::SampleFormat::F32},
        {"16-bit at 44.1 kHz, resampled by the server", "Headphones", 2, 1, 44100, device::SampleFormat::I16},
        {"six channels, tone on the fourth", "Six_Bus", 6, 3, 48000, device::SampleFormat::F32},
    };
    auto& host = device::system_host();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Shared ownership, captured by value, keeps the tone and the counter alive for as long as
        // the callback exists.
        auto tone = std::make_shared<Tone>(Tone{c.channels, c.tone_channel, double(c.rate)});
        auto rendered = std::make_shared<std::atomic<std::uint64_t>>(0);
        const device::StreamConfig config{c.channels, c.rate, c.format};
        auto stream = host.build_output_stream(
            device::Device{"pulse", c.sink}, config,
            [tone, rendered, format = c.format](void* data, std::size_t samples) {
                // The buffer comes untyped, so the cast must agree with the format asked for.
                // Whatever is not F32 is written as 16-bit, which holds for the cases in this
                // table.
                if (format == device::SampleFormat::F32) {
                    tone->render(static_cast<float*>(data), samples);
                } else {
                    tone->render(static_cast<std::int16_t*>(data), samples);
                }
                rendered->fetch_add(samples);
            },
            nullptr);
        ASSERT_TRUE(stream) << stream.error().text();
        const device::StreamConfig settled = (*stream)->config();
        EXPECT_EQ(settled.channels, c.channels);
        EXPECT_EQ(settled.rate, c.rate);
        EXPECT_EQ(settled.format, c.format);
        // The stream reports the size it settled on, so zero, the request for a default, must not
        // come back.
        EXPECT_GT(settled.buffer_frames, 0u);
        EXPECT_EQ(rendered->load(), 0u) << "rendering before play()";
        ASSERT_TRUE((*stream)->play());

        // Record the monitor once the stream has been playing for a while.
        const auto deadline = std::chrono::steady_clock::now() + vantorell_testing::ready_timeout;
        // Half a second of audio: 2 * 48000 / 2 = 48000 samples for stereo, 6 * 48000 / 2 = 144000
        // for six channels.
        while (rendered->load() < std::uint64_t{c.channels} * c.rate / 2 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        vantorell_testing::TempDir dir;
        const auto path = dir.path() / "monitor.raw";
        // The device layer knows a sink by its description, the recorder by its lower-case server
        // name. A further sink in the table needs its own mapping here, or six_bus is recorded
        // instead.
        const std::string sink_name = c.sink == "Headphones" ? "headphones" : "six_bus";
        const std::string recorded = virtual_devices::record_monitor(sink_name + ".monitor", c.channels, 1.5, path);
        // The stream has to play until the recording is complete, and is closed before the result
        // is judged.
        stream->reset();
        ASSERT_EQ(recorded, "");

        for (std::uint16_t ch = 0; ch < c.channels; ++ch) {
            // Channels are numbered from 1 here but from 0 in the table, hence the added one.
            auto stat = virtual_devices::channel_stat(path, c.channels, ch + 1, 0.2);
            ASSERT_TRUE(stat) << "channel " << ch;
            ASSERT_GT(stat->seconds, 0.5);
            if (ch == c.tone_channel) {
                EXPECT_NEAR(stat->max, 0.5, 0.01) << "channel " << ch;
                // A busy machine can starve the stream for a moment, which the sink fills with
                // silence: the level may fall short of a full sine's, never exceed it.
                EXPECT_GT(stat->rms, 0.2) << "channel " << ch;
                // A 0.5 sine has a level of 0.5 / sqrt(2) = 0.3536. Level squared follows the
                // share of time that sounds, so the lower bound of 0.2 still passes with about a
                // third of the recording audible (0.04 / 0.125 = 0.32).
                EXPECT_LT(stat->rms, 0.3536 + 0.005) << "channel " << ch;
                EXPECT_NEAR(stat->frequency, 1000.0, 20.0) << "channel " << ch;
            } else {
                EXPECT_LT(stat->max, 0.001) << "channel " << ch;
            }
        }
    }
}

// Listing devices and opening streams on several threads at once, as the desktop program does
// when its window lists the inputs while the playback thread opens its output. Each thread
// enumerates through its own RtAudio object; none may wait on another's answer.
TEST_F(VirtualDevices, ListingAndOpeningOnManyWorkersAtOnceAllFinish) {
    auto& host = device::system_host();
    constexpr int threads = 4;
    constexpr int rounds = 8;
    std::atomic<int> finished = 0;
    std::atomic<int> failures = 0;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (int round = 0; round < rounds; ++round) {
                // Even workers list and odd ones open, so with four threads two of each kind
                // contend for the device layer. Failures are counted and judged on the main
                // thread.
                if (t % 2 == 0) {
                    if (!host.devices() || !host.default_input()) failures.fetch_add(1);
                } else {
                    auto stream = host.build_output_stream(device::Device{"pulse", "Headphones"},
                                                           device::StreamConfig{2, 48000, device::SampleFormat::F32},
                                                           [](void* data, std::size_t samples) {
                                                               std::fill_n(static_cast<float*>(data), samples, 0.0f);
                                                           },
                                                           nullptr);
                    // The stream belongs to this round and is destroyed at its end, so closing is
                    // exercised alongside opening and listing.
                    if (!stream || !(*stream)->play()) failures.fetch_add(1);
                }
            }
            finished.fetch_add(1);
        });
    }
    const auto deadline = std::chrono::steady_clock::now() + vantorell_testing::ready_timeout;
    while (finished.load() < threads && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (finished.load() < threads) {
        // Threads stuck inside the audio library cannot be joined; leave them to the process's end.
        for (auto& worker : workers) worker.detach();
        FAIL() << threads - finished.load() << " threads are still waiting on the device layer";
    }
    // Every worker has counted itself finished by now, so joining is brief, and it makes the
    // failure count final.
    for (auto& worker : workers) worker.join();
    EXPECT_EQ(failures.load(), 0);
}

// A sound server with no sink and no source, then with a source and no sink, then with both:
// every state is listed as it stands (a server without a default sink or source once brought the
// audio library's listing down), and the audio library's ALSA devices that only lead into the
// server are left out whether or not it has devices.
TEST(SoundServerStates, EachIsListedAsItStands) {
    PulseServer server(PulseServer::Devices::NoDevices);
    VANTORELL_REQUIRE_PULSE(server);
    auto& host = device::system_host();
    // Enumerates afresh on each call, so it shows the server's present state, and repeats the ALSA
    // check for each one. A fatal assertion cannot be used in a lambda that returns a value, so a
    // failed listing is recorded and an empty list returned.
    const auto pulse_ids = [&] {
        std::vector<std::string> ids;
        auto all = host.devices();
        EXPECT_TRUE(all) << all.error().text();
        if (!all) return ids;
        for (const device::Device& d : *all) {
            EXPECT_FALSE(d.host == "alsa" && (d.key == "default" || d.key == "pulse" || d.key == "sysdefault")) << d.key;
            if (d.host == "pulse") ids.push_back(d.key);
        }
        return ids;
    };
    EXPECT_EQ(pulse_ids(), std::vector<std::string>{});
    auto inputs = list_input_devices();
    ASSERT_TRUE(inputs) << inputs.error().text();
    EXPECT_EQ(std::ranges::count_if(*inputs, [](const DeviceInfo& d) { return d.id.starts_with("pulse:"); }), 0);
    auto output = host.default_output();
    // Another API may still offer a default output, such as a sound card through ALSA, so only one
    // from the server is ruled out.
    EXPECT_TRUE(!output || output->host != "pulse");

    const std::string source = PulseServer::load_source("line_in", "Line_In");
    ASSERT_FALSE(source.empty());
    EXPECT_EQ(pulse_ids(), std::vector<std::string>{"Line_In"});
    inputs = list_input_devices();
    ASSERT_TRUE(inputs) << inputs.error().text();
    const DeviceInfo* line = find(*inputs, "pulse:Line_In");
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->channels, 2);
    EXPECT_TRUE(line->is_default);
    EXPECT_EQ(line->format, "f32");
    output = host.default_output();
    EXPECT_TRUE(!output || output->host != "pulse");

    // The source records through the server's own library, with no sink anywhere.
    auto dev = select_device(host, std::string("line_in"));
    ASSERT_TRUE(dev) << dev.error().text();
    std::atomic<std::size_t> samples{0};
    auto stream = host.build_input_stream(*dev, device::StreamConfig{2, 48000, device::SampleFormat::F32},
                                          [&](const void*, std::size_t n) { samples.fetch_add(n); }, nullptr);
    ASSERT_TRUE(stream) << stream.error().text();
    ASSERT_TRUE((*stream)->play());
    // 4800 samples are 2400 stereo frames, or 50 ms. Only their arrival matters here, not their
    // content.
    EXPECT_TRUE(vantorell_testing::wait_until([&] { return samples.load() >= 4800; }));
    stream->reset();

    const std::string sink = PulseServer::load_sink("out_bus", "Out_Bus");
    ASSERT_FALSE(sink.empty());
    auto ids = pulse_ids();
    // The order in which the server lists its devices is not part of the expectation. Loading one
    // sink adds two devices, itself and its monitor.
    std::ranges::sort(ids);
    EXPECT_EQ(ids, (std::vector<std::string>{"Line_In", "Monitor of Out_Bus", "Out_Bus"}));
    output = host.default_output();
    ASSERT_TRUE(output) << output.error().text();
    EXPECT_EQ(output->key, "Out_Bus");
    // Unloading the sink takes its monitor along, so these two calls bring the server back to no
    // devices.
    EXPECT_TRUE(PulseServer::unload_module(sink));
    EXPECT_TRUE(PulseServer::unload_module(source));
    EXPECT_EQ(pulse_ids(), std::vector<std::string>{});
}

// Listing while a sink comes and goes, so that the server is caught between states: every
// listing ends with an answer.
TEST(SoundServerStates, ListingWhileASinkComesAndGoes) {
    PulseServer server(PulseServer::Devices::NoDevices);
    VANTORELL_REQUIRE_PULSE(server);
    std::atomic<bool> done{false};
    std::thread churn([&] {
        // The flag is read only between rounds, so a sink that was loaded is unloaded before the
        // thread ends. A failed load is simply tried again.
        while (!done.load()) {
            const std::string sink = PulseServer::load_sink("brief", "Brief");
            if (!sink.empty()) PulseServer::unload_module(sink);
        }
    });
    auto& host = device::system_host();
    for (int i = 0; i < 20; ++i) {
        auto all = host.devices();
        // Not a fatal assertion: returning early would destroy the churn thread unjoined and end
        // the process. The defaults asked for next go unchecked, since either may be missing at
        // that moment.
        EXPECT_TRUE(all) << all.error().text();
        (void)host.default_output();
        (void)host.default_input();
    }
    // Must come before the join, which would otherwise wait forever.
    done.store(true);
    churn.join();
}

} // namespace
