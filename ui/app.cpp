#include "ui/app.h"

#include <fmt/format.h>

#include "base/text.h"
#include "base/worker.h"
#include "library/location.h"
#include "ui/input_choices.h"

namespace vantorell_ui {

namespace fs = std::filesystem;

std::string library_totals_line(const fs::path& path) {
    auto totals = vantorell_library::read_totals(path);
    if (!totals) return "no library yet — choose the folder you play from and index it";
    return fmt::format("{} tracks  ·  {} fingerprints", totals->tracks, totals->fingerprints);
}

std::string damaged_prefs_text(const std::optional<fs::path>& kept_as) {
    if (!kept_as) {
        return "The settings file could not be read, so Vantorell started with its default settings.";
    }
    return fmt::format("The settings file could not be read, so Vantorell started with its default settings. "
                       "The old file is kept as {}.",
                       vantorell_base::path_text(*kept_as));
}

std::string VantorellApp::update_url() { return vantorell_update::manifest_url(); }

std::unique_ptr<VantorellApp> VantorellApp::create(Services services) {
    std::unique_ptr<VantorellApp> app(new VantorellApp());
    app->device_host_ = services.devices != nullptr ? services.devices : &vantorell_capture::device::system_host();
    app->keychain_ = services.keychain != nullptr ? services.keychain : &keychain::system();
    app->mic_bridge_ = services.mic;

    // Preferences, and the name the next take would get.
    Prefs::LoadReport loaded;
    app->prefs = Prefs::load(*app->keychain_, &loaded);
    if (loaded.read) app->prefs_on_disk = app->prefs;
    if (loaded.damaged) app->status = damaged_prefs_text(loaded.kept_as);
    app->save_to = vantorell_base::path_text(app->prefs.output_file());
    // The release check runs once, on a thread of its own.
    if (services.release_check) app->update_check.emplace(spawn_update_check(update_url()));
    // The player, whose playback thread runs until the window closes.
    app->player.emplace(play::Player::create(*app->device_host_));
    app->cue_pair = app->prefs.pair;
    app->refresh_devices();
    // Opening a big library takes a while: the first frame never waits for it.
    app->start_library_totals(services.library_totals_thread);
    // The first rules check; with no tracklist yet it leaves `rules` empty.
    app->run_mixcloud_check();
    return app;
}

VantorellApp::~VantorellApp() { finish_for_exit(); }

void VantorellApp::start_library_totals(bool on_thread) {
    const fs::path path = vantorell_library::default_library_path();
    if (!on_thread) {
        library_status = library_totals_line(path);
        return;
    }
    // A count that cannot run says why in the line's place.
    library_totals.emplace(vantorell_base::answer_later<std::string>([path] { return library_totals_line(path); },
                                                                     [](std::string sentence) { return sentence; }));
}

const vantorell_capture::DeviceInfo* VantorellApp::chosen_device() const {
    for (const auto& device : devices) {
        if (device.id == prefs.device_id) return &device;
    }
    return nullptr;
}


void VantorellApp::select_device(std::size_t index) {
    if (index >= devices.size()) return;
    const auto& device = devices[index];
    prefs.device_id = device.id;
    if (prefs.pair == 0 || prefs.pair > pairs_of(device)) prefs.pair = 1;
    const auto rates = rate_choices(device);
    if (std::find(rates.begin(), rates.end(), prefs.sample_rate) == rates.end()) {
        prefs.sample_rate = std::find(rates.begin(), rates.end(), 48000u) != rates.end() ? 48000u : rates.front();
    }
    prefs_dirty = true;
}

void VantorellApp::refresh_devices() {
    auto listed = vantorell_capture::list_input_devices(*device_host_);
    if (!listed) {
        devices.clear();
        devices_error = listed.error().text();
        return;
    }
    const std::string remembered = prefs.device_id;
    devices = std::move(*listed);
    devices_error.reset();
    if (devices.empty()) return;
    std::size_t pick = 0;
    bool found = false;
    for (std::size_t i = 0; i < devices.size() && !found; ++i) {
        if (devices[i].id == remembered) pick = i, found = true;
    }
    for (std::size_t i = 0; i < devices.size() && !found; ++i) {
        if (devices[i].is_default) pick = i, found = true;
    }
    select_device(pick);
}

} // namespace vantorell_ui
