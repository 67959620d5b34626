#include "ui/jobs/upgrade.h"

#include <fmt/format.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "base/worker.h"
#include "update/download.h"

namespace vantorell_ui {

void run_upgrade(const std::string& address, const vantorell_base::Channel<UpgradeEvent>::Sender& sender);

vantorell_base::Channel<ReleaseAnswer>::Receiver spawn_update_check(std::string address) {
    return vantorell_base::answer_later<ReleaseAnswer>(
        [address = std::move(address)] {
#if defined(__SANITIZE_ADDRESS__)
            // The program may end while this thread is still setting up its TLS connection: what
            // the thread holds then is dropped with the process, not leaked. Its own allocations
            // are kept out of the leak check; the check's code is leak-checked where it runs to
            // its end.
            __lsan::ScopedDisabler ended_with_the_process;
#endif
            auto found = vantorell_update::newer_release(vantorell_update::current_version(), address);
            return found ? std::move(*found) : ReleaseAnswer();
        },
        // A check that could not run has found nothing.
        [](std::string) { return ReleaseAnswer(); });
}

vantorell_base::Channel<UpgradeEvent>::Receiver begin_upgrade(std::string address) {
    return vantorell_base::start_worker<UpgradeEvent>(
        [address = std::move(address)](const vantorell_base::Channel<UpgradeEvent>::Sender& sender) {
            run_upgrade(address, sender);
        },
        [](std::string sentence) {
            return UpgradeEvent{UpgradeEvent::Failed{fmt::format("the update stopped: {}", sentence)}};
        });
}

void run_upgrade(const std::string& address, const vantorell_base::Channel<UpgradeEvent>::Sender& sender) {
    {
        vantorell_update::DownloadOptions options;
        options.host = std::string(vantorell_update::release_host());
        auto package = vantorell_update::download_installer(address, options);
        if (!package) {
            (void)sender.send(UpgradeEvent{UpgradeEvent::Failed{std::move(package.error())}});
            return;
        }
        (void)sender.send(UpgradeEvent{UpgradeEvent::Installing{}});
        auto installed = vantorell_update::install_update(*package);
        if (!installed) {
            (void)sender.send(UpgradeEvent{UpgradeEvent::Failed{std::move(installed.error())}});
            return;
        }
        (void)sender.send(UpgradeEvent{UpgradeEvent::Done{}});
    }
}

}  // namespace vantorell_ui
