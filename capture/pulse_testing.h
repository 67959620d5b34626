// Real virtual audio devices for tests: a private PulseAudio server with four null sinks
// ("Stereo_Bus" with 2 channels, "Six_Bus" with 6, "Mono_Bus" with 1, and "Headphones" with 2
// for what the program plays), each paced in real time and each with a monitor source that
// records what is played into it. The server runs with its
// runtime folder and home in a temporary folder, and this process (and every program it starts)
// reaches it through PULSE_SERVER while the fixture lives.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/testing.h"

extern "C" char** environ;

namespace vantorell_capture::virtual_devices {

class PulseServer {
public:
    PulseServer() { start(); }
    ~PulseServer() { stop(); }
    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;

    // Whether the pulseaudio program exists at all.
    static bool installed() { return vantorell_testing::have_program("pulseaudio"); }
    bool running() const { return pid_ > 0 && ready_; }
    // Why the server did not come up (its log).
    const std::string& failure() const { return failure_; }

    // Plays `seconds` of a sox synth recipe into a sink, as 32-bit float at 48 kHz with the sink's
    // channel count, e.g. play("six_bus", 6, "synth 8 sine 1000 vol 0.5 remix 0 0 1 1 0 0").
    // Blocks until the audio has been played.
    static vantorell_testing::CommandResult play(const std::string& sink, int channels, const std::string& recipe) {
        return vantorell_testing::shell(fmt::format(
            "sox -q -n -r 48000 -c {0} -t raw -e float -b 32 - {1} | pacat --raw --format=float32le --rate=48000 "
            "--channels={0} --latency-msec=30 --device={2}",
            channels, recipe, vantorell_testing::quote(sink)));
    }

    // Starts play() on a thread of its own and returns once the sink is playing it (or after 10 s).
    static std::thread start_playing(const std::string& sink, int channels, const std::string& recipe) {
        std::thread player([=] { play(sink, channels, recipe); });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline &&
               vantorell_testing::shell("pactl list short sink-inputs").out.empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return player;
    }

private:
    void start() {
        namespace fs = std::filesystem;
        const fs::path run = dir_ / "run";
        const fs::path home = dir_ / "home";
        fs::create_directories(run);
        fs::create_directories(home);
        ::chmod(run.c_str(), 0700);
        socket_ = (run / "native").string();
        const fs::path config = dir_ / "default.pa";
        std::string script = fmt::format("load-module module-native-protocol-unix auth-anonymous=1 socket={}\n", socket_);
        for (const auto& [sink, channels, description] :
             {std::tuple{"stereo_bus", 2, "Stereo_Bus"}, std::tuple{"six_bus", 6, "Six_Bus"}, std::tuple{"mono_bus", 1, "Mono_Bus"},
              std::tuple{"headphones", 2, "Headphones"}}) {
            script += fmt::format("load-module module-null-sink sink_name={} channels={} rate=48000 format=float32le "
                                  "sink_properties=device.description={}\n",
                                  sink, channels, description);
        }
        script += "set-default-sink stereo_bus\nset-default-source stereo_bus.monitor\n";
        vantorell_testing::write_file(config, script);
        const std::string log = (dir_ / "pulseaudio.log").string();

        // The server's own environment: its runtime folder and home in the temporary folder.
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string_view entry(*e);
            if (entry.starts_with("XDG_RUNTIME_DIR=") || entry.starts_with("HOME=") || entry.starts_with("PULSE_SERVER=")) continue;
            env.emplace_back(entry);
        }
        env.push_back("XDG_RUNTIME_DIR=" + run.string());
        env.push_back("HOME=" + home.string());
        std::vector<char*> envp;
        for (std::string& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        // As root (CI) the server runs as long as it is told it is not the system instance; it
        // never exits on idle, only when the fixture stops it.
        std::vector<std::string> args = {"pulseaudio", "-n", "--daemonize=no", "--system=false", "--exit-idle-time=-1",
                                         "--disallow-exit", "--use-pid-file=false", "--log-target=stderr", "-F",
                                         config.string()};
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int spawned = posix_spawnp(&pid_, "pulseaudio", &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) {
            pid_ = -1;
            failure_ = fmt::format("could not start pulseaudio (error {})", spawned);
            return;
        }
        ::setenv("PULSE_SERVER", ("unix:" + socket_).c_str(), 1);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                failure_ = "pulseaudio exited: " + vantorell_testing::read_file(log);
                return;
            }
            if (fs::exists(socket_) && vantorell_testing::shell("pactl info >/dev/null 2>&1").exit_code == 0) {
                ready_ = true;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        failure_ = "pulseaudio did not answer: " + vantorell_testing::read_file(log);
    }

    void stop() {
        ::unsetenv("PULSE_SERVER");
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        int status = 0;
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        pid_ = -1;
    }

    vantorell_testing::TempDir dir_;
    std::string socket_;
    pid_t pid_ = -1;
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
