#include "cli/signals.h"

#include <pthread.h>
#include <signal.h>

#include <mutex>
#include <system_error>
#include <thread>

namespace vantorell_cli {

namespace {

// The flag of the latest call, for the watcher thread. Neither is ever destroyed: the detached
// watcher may take a second signal while the process is already running its exit handlers, and
// must not find the flag or its lock freed under it.
std::mutex& watched_mutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}
vantorell_capture::StopFlag& watched() {
    static auto* flag = new vantorell_capture::StopFlag;
    return *flag;
}

} // namespace

void watch_stop_signals(const vantorell_capture::StopFlag& stop) {
    {
        std::lock_guard lock(watched_mutex());
        watched() = stop;
    }
    static std::once_flag installed;
    std::call_once(installed, [] {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        sigaddset(&set, SIGHUP);
        if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return;
        try {
            std::thread([set] {
                pthread_setname_np(pthread_self(), "stop signals");
                for (;;) {
                    int signal = 0;
                    if (sigwait(&set, &signal) != 0) continue;
                    std::lock_guard lock(watched_mutex());
                    if (const auto& flag = watched()) flag->store(true);
                }
            }).detach();
        } catch (const std::system_error&) {
            pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        }
    });
}

} // namespace vantorell_cli
