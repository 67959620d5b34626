// Real virtual audio devices for tests: a private PulseAudio server with four null sinks
// ("Stereo_Bus" with 2 channels, "Six_Bus" with 6, "Mono_Bus" with 1, and "Headphones" with 2
// for what the program plays), each paced in real time and each with a monitor source that
// records what is played into it (or, asked for, with no device at all). The server runs with its
// runtime folder and home in a temporary folder, and this process (and every program it starts)
// reaches it through PULSE_SERVER while the fixture lives.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/helper.h"
#include "testing/testing.h"

namespace vantorell_capture::virtual_devices {

class PulseServer {
public:
    // What the server starts with: the four null sinks above, or no sink and no source at all.
    enum class Devices { Buses, NoDevices };

    explicit PulseServer(Devices devices = Devices::Buses) { start(devices); }
    ~PulseServer() { stop(); }
    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;

    // Whether the pulseaudio program exists at all.
    static bool installed() { return vantorell_testing::have_program("pulseaudio"); }
    bool running() const { return ready_ && server_.running(); }
    // Why the server did not come up (its log).
    const std::string& failure() const { return failure_; }

    // Plays a sox synth recipe into a sink, as 32-bit float at 48 kHz with the sink's channel
    // count, e.g. start_playing("six_bus", 6, "synth 60 sine 1000 vol 0.5 remix 0 0 1 1 0 0"), and
    // returns once the sink is playing it; the returned Playback ends it when stopped or destroyed.
    // Fails the test when the sink does not start playing within a minute or the player ends first.
    class Playback {
    public:
        Playback(std::unique_ptr<vantorell_testing::Helper> player, std::string sink)
            : player_(std::move(player)), sink_(std::move(sink)) {}
        // Ends the playback, and returns once the sink no longer lists it.
        void stop() {
            player_->stop();
            const auto deadline = std::chrono::steady_clock::now() + vantorell_testing::ready_timeout;
            while (plays_into(sink_) && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        ~Playback() {
            if (player_) stop();
        }
        Playback(Playback&&) = default;

    private:
        std::unique_ptr<vantorell_testing::Helper> player_;
        std::string sink_;
    };
    static Playback start_playing(const std::string& sink, int channels, const std::string& recipe) {
        auto player = std::make_unique<vantorell_testing::Helper>(vantorell_testing::HelperOptions{
            {"/bin/sh", "-c",
             fmt::format("sox -q -n -r 48000 -c {0} -t raw -e float -b 32 - {1} | pacat --raw --format=float32le "
                         "--rate=48000 --channels={0} --latency-msec=30 --device={2}",
                         channels, recipe, vantorell_testing::quote(sink))},
            {},
            -1, {}});
        const bool playing = player->wait_until([&] { return plays_into(sink); });
        if (!playing) ADD_FAILURE() << "the sink " << sink << " did not start playing: " << player->failure();
        return Playback(std::move(player), sink);
    }

    // Whether anything plays into the sink named `sink` (for a sink that is gone: nothing).
    static bool plays_into(const std::string& sink) {
        const std::string index = column_of("sinks", 1, sink, 0);
        if (index.empty()) return false;
        return !column_of("sink-inputs", 1, index, 0).empty();
    }

    // Adds a stereo null sink while the server runs, named `sink` and described as `description`
    // (its monitor is listed as "Monitor of {description}"); returns its module's index for
    // unload_module, empty when it could not be loaded. With nobody listening a null sink runs up
    // to two seconds ahead of the clock, so for up to two seconds after it is loaded a stream that
    // joins it (a player, a recording of its monitor) starts only once that time has passed.
    static std::string load_sink(const std::string& sink, const std::string& description) {
        return load_module(fmt::format("module-null-sink sink_name={} channels=2 rate=48000 format=float32le "
                                       "sink_properties=device.description={}",
                                       sink, description));
    }
    // Adds a stereo null source (a source with no sink behind it) named `source` and described as
    // `description`; returns its module's index, empty when it could not be loaded.
    static std::string load_source(const std::string& source, const std::string& description) {
        return load_module(fmt::format("module-null-source source_name={} channels=2 rate=48000 format=float32le description={}",
                                       source, description));
    }
    // Loads a module with its arguments; returns its index, empty when it could not be loaded.
    static std::string load_module(const std::string& module_and_arguments) {
        const auto loaded = vantorell_testing::shell("pactl load-module " + module_and_arguments);
        if (loaded.exit_code != 0) return {};
        std::string module = loaded.out;
        while (!module.empty() && (module.back() == '\n' || module.back() == ' ')) module.pop_back();
        return module;
    }
    static bool unload_module(const std::string& module) {
        return vantorell_testing::shell("pactl unload-module " + module).exit_code == 0;
    }

    // From `pactl list short {what}`: column `wanted` of the first line whose column `match` is
    // `value` (columns 0-based, split at tabs); empty when there is none.
    static std::string column_of(const std::string& what, int match, const std::string& value, int wanted) {
        const std::string listing = vantorell_testing::shell("pactl list short " + what).out;
        std::size_t at = 0;
        while (at < listing.size()) {
            std::size_t end = listing.find('\n', at);
            if (end == std::string::npos) end = listing.size();
            std::vector<std::string> columns;
            std::size_t from = at;
            while (from <= end) {
                std::size_t tab = listing.find('\t', from);
                if (tab == std::string::npos || tab > end) tab = end;
                columns.push_back(listing.substr(from, tab - from));
                from = tab + 1;
            }
            if (static_cast<int>(columns.size()) > std::max(match, wanted) && columns[match] == value) return columns[wanted];
            at = end + 1;
        }
        return {};
    }

private:
    void start(Devices devices) {
        namespace fs = std::filesystem;
        const fs::path run = dir_ / "run";
        const fs::path home = dir_ / "home";
        fs::create_directories(run);
        fs::create_directories(home);
        ::chmod(run.c_str(), 0700);
        socket_ = (run / "native").string();
        const fs::path config = dir_ / "default.pa";
        std::string script = fmt::format("load-module module-native-protocol-unix auth-anonymous=1 socket={}\n", socket_);
        if (devices == Devices::Buses) {
            for (const auto& [sink, channels, description] :
                 {std::tuple{"stereo_bus", 2, "Stereo_Bus"}, std::tuple{"six_bus", 6, "Six_Bus"},
                  std::tuple{"mono_bus", 1, "Mono_Bus"}, std::tuple{"headphones", 2, "Headphones"}}) {
                script += fmt::format("load-module module-null-sink sink_name={} channels={} rate=48000 format=float32le "
                                      "sink_properties=device.description={}\n",
                                      sink, channels, description);
            }
            script += "set-default-sink stereo_bus\nset-default-source stereo_bus.monitor\n";
        }
        vantorell_testing::write_file(config, script);

        // Its runtime folder and home in the temporary folder. As root (CI) the server runs as
        // long as it is told it is not the system instance; it never exits on idle, only when
        // the fixture stops it.
        const bool started = server_.start(
            {{"pulseaudio", "-n", "--daemonize=no", "--system=false", "--exit-idle-time=-1", "--disallow-exit",
              "--use-pid-file=false", "--log-target=stderr", "-F", config.string()},
             {"XDG_RUNTIME_DIR=" + run.string(), "HOME=" + home.string(), "PULSE_SERVER"},
             -1, {}});
        if (!started) {
            failure_ = server_.failure();
            return;
        }
        ::setenv("PULSE_SERVER", ("unix:" + socket_).c_str(), 1);
        // Ready once it answers on its socket.
        ready_ = server_.wait_until(
            [&] { return fs::exists(socket_) && vantorell_testing::shell("pactl info >/dev/null 2>&1").exit_code == 0; });
        if (!ready_) failure_ = server_.failure();
    }

    void stop() {
        ::unsetenv("PULSE_SERVER");
        server_.stop(std::chrono::seconds(5));
    }

    vantorell_testing::TempDir dir_;
    vantorell_testing::Helper server_;
    std::string socket_;
    bool ready_ = false;
    std::string failure_;
};

// For a test suite's SetUp: skips when PulseAudio is not installed outside CI, fails when it is
// missing in CI or does not start.
#define VANTORELL_REQUIRE_PULSE(server)                                                                  \
    do {                                                                                                 \
        if (!::vantorell_capture::virtual_devices::PulseServer::installed()) {                                   \
            if (std::getenv("CI") != nullptr) FAIL() << "pulseaudio is not installed";                  \
            GTEST_SKIP() << "pulseaudio is not installed";                                               \
        }                                                                                                \
        ASSERT_TRUE((server).running()) << (server).failure();                                           \
    } while (false)

// A test suite that shares one private server among its tests, started before the suite's
// first test and stopped after its last.
class PulseSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = new PulseServer(); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override { VANTORELL_REQUIRE_PULSE(*server_); }

    static inline PulseServer* server_ = nullptr;
};

} // namespace vantorell_capture::virtual_devices
