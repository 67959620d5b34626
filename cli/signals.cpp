#include "cli/signals.h"

#include <pthread.h>
#include <signal.h>

#include <mutex>
#include <system_error>
#include <thread>

namespace vantorell_cli {

namespace {

std::mutex watched_mutex;
vantorell_capture::StopFlag watched;

} // namespace

void watch_stop_signals(const vantorell_capture::StopFlag& stop) {
    {
        std::lock_guard lock(watched_mutex);
        watched = stop;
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
                    std::lock_guard lock(watched_mutex);
                    if (watched) watched->store(true);
                }
            }).detach();
        } catch (const std::system_error&) {
            pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        }
    });
}

} // namespace vantorell_cli
