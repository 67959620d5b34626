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

std::string kept_prefs_text(const fs::path& kept_as) {
    return fmt::format("The settings file had been replaced by one Vantorell cannot read. That file is kept as {}.",
                       vantorell_base::path_text(kept_as));
}

std::string VantorellApp::update_url() { return vantorell_update::manifest_url(); }

std::unique_ptr<VantorellApp> VantorellApp::create(Services services) {
    std::unique_ptr<VantorellApp> app(new VantorellApp());
    app->device_host_ = services.devices != nullptr ? services.devices : &vantorell_capture::device::system_host();
    app->keychain_ = services.keychain != nullptr ? services.keychain : &keychain::system();
    app->keychain_thread_ = services.keychain_thread;
    app->mic_bridge_ = services.mic;

    // Preferences, and the name the next take would get: the file now, the credentials when the
    // keychain answers, which may take as long as the user takes to answer its unlock prompt.
    Prefs::LoadReport loaded;
    app->prefs = Prefs::load_file(&loaded);
    if (loaded.read) app->prefs_on_disk = prefs::serialise(app->prefs);
    if (loaded.damaged) app->status = damaged_prefs_text(loaded.kept_as);
    const auto held = app->prefs.credentials();
    for (std::size_t i = 0; i < held.size(); ++i) {
        if (!held[i]->empty()) app->file_keeps[i] = *held[i];
    }
    prefs::KeychainTask task = prefs::save_task(app->prefs);
    task.loading = true;
    app->ask_keychain(std::move(task));
    app->poll_keychain();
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

void VantorellApp::ask_keychain(prefs::KeychainTask task) {
    if (keychain_answer) return;
    if (!prefs::has_questions(task)) return;
    keychain_asked_at = std::chrono::steady_clock::now();
    // A thread the system refuses leaves every credential unanswered, as a refusing keychain does.
    const auto refused = [task](std::string) {
        prefs::KeychainAnswer answer;
        answer.task = task;
        for (std::size_t i = 0; i < answer.refused.size(); ++i) {
            const bool asked = task.loading ? !task.values[i].empty() : task.known[i] != task.values[i];
            answer.refused[i] = asked;
            answer.in_keychain[i] = task.loading ? (asked ? std::nullopt : std::optional<std::string>("")) : task.known[i];
        }
        return answer;
    };
    const vantorell_base::Launch here = [](std::function<void()> run) { run(); };
    keychain::Keychain* keychain = keychain_;
    keychain_answer = vantorell_base::answer_later<prefs::KeychainAnswer>(
        [keychain, task] { return prefs::ask_keychain(*keychain, task); }, refused,
        keychain_thread_ ? vantorell_base::Launch{} : here);
}

void VantorellApp::poll_keychain() {
    if (!keychain_answer) return;
    auto polled = poll<prefs::KeychainAnswer>(*keychain_answer);
    if (polled.nothing()) return;
    keychain_answer.reset();
    if (!polled.value) return;
    const prefs::KeychainAnswer& answer = *polled.value;
    prefs::take_answer(prefs, answer);
    bool any_refused = false;
    bool changed_meanwhile = false;
    const auto fields = prefs.credentials();
    for (std::size_t i = 0; i < fields.size(); ++i) {
        any_refused = any_refused || answer.refused[i];
        if (answer.refused[i]) file_keeps[i] = answer.task.values[i];
        else if (answer.in_keychain[i] == answer.task.values[i]) file_keeps[i].reset();
        const bool read = answer.task.loading && answer.task.values[i].empty();
        changed_meanwhile = changed_meanwhile || (!read && *fields[i] != answer.task.values[i]);
    }
    // Credentials the older version kept in the file and the keychain now holds leave the file
    // (and the older one): the file is written even when its remembered text does not change.
    // Otherwise a file there is written when a refused credential must now be kept in it; no file
    // is made for that alone (the next change of a setting makes it).
    if (answer.moved_from_file() && !any_refused) {
        prefs_on_disk.reset();
        write_prefs_file();
    } else if (prefs_on_disk) {
        write_prefs_file();
    }
    if (answer.moved_from_file() && !any_refused) prefs::strip_older_credentials(prefs);
    // A credential typed while the keychain was asked is offered now.
    if (changed_meanwhile) ask_keychain(prefs::save_task(prefs));
}

std::optional<std::string> VantorellApp::shown_status() const {
    const auto of_another_take = [&] {
        if (!status_about || status_about->text != *status || !status_about->take) return false;
        const auto open = export_source();
        return open && open->lexically_normal() != status_about->take->lexically_normal();
    };
    // A line about another take than the one in front (a job's last word that came after the
    // take on show changed) says which take it speaks of.
    if (status && of_another_take()) return fmt::format("{}: {}", sets::stem_or_set(*status_about->take), *status);
    if (status) return status;
    if (waiting_for_keychain()) return std::string(WAITING_FOR_KEYCHAIN);
    return std::nullopt;
}

void VantorellApp::say_about(std::string text, std::optional<fs::path> take, std::optional<std::string> warning) {
    status_about = StatusAbout{text, std::move(take), std::move(warning)};
    status = std::move(text);
}

bool VantorellApp::waiting_for_keychain() const {
    return keychain_answer.has_value() && std::chrono::steady_clock::now() - keychain_asked_at >= std::chrono::seconds(1);
}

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
