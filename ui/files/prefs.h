// The user's settings between runs. Everything but the credentials lives in ~/.vantorell/ui.json
// (folder 0700, file 0600, replaced whole on every save); the three credentials live in the
// keychain. A credential the keychain has not accepted stays in the file until it does, so a
// refusing or missing keychain never loses one. The settings of an older version in
// ~/.dunrif/ui.json are taken over once.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "ui/files/keychain.h"

namespace vantorell_ui::prefs {

// $HOME, else $USERPROFILE (each when set and not empty), else ".".
std::filesystem::path user_home();
// ~/.vantorell/ui.json; when only ~/.dunrif/ui.json exists it is first copied there (and read
// from where it is when the copy fails). Evaluated afresh by every load and save.
std::filesystem::path prefs_path();
// "wav".
std::string default_format();
// The keychain accounts of the three credentials, in the order of Prefs::credentials().
inline constexpr std::array<std::string_view, 3> CREDENTIAL_KEYS = {"audd_token", "mixcloud_client_secret",
                                                                    "mixcloud_token"};

struct Prefs {
    std::string device_id;
    std::uint16_t pair = 1;
    std::uint32_t sample_rate = 48000;
    std::filesystem::path output_dir;
    std::filesystem::path library_dir;
    bool level_and_match = true;
    bool online = false;
    std::string audd_token;  // credential
    std::uint64_t listen_every_secs = 60;  // kept and written back; nothing reads it
    std::string raw_format = "wav";
    std::string leveled_format = "wav";
    std::string mixcloud_client_id;
    std::string mixcloud_client_secret;  // credential
    std::string mixcloud_token;          // credential

    // The value each credential last had in the keychain (read or stored), in CREDENTIAL_KEYS
    // order; nothing when the keychain has not accepted the value in the field. Never written to
    // the file.
    std::array<std::optional<std::string>, 3> in_keychain;

    // What a load found in the file.
    struct LoadReport {
        // The file was read and understood: the record holds what it holds.
        bool read = false;
        // The file was there but could not be understood (too large counts); the defaults were
        // used. It was moved aside to `kept_as`, under a name no earlier kept copy holds (nothing
        // when that failed: then saves leave it where it is and fail), so that the next save
        // does not write over the settings it may still hold.
        bool damaged = false;
        std::optional<std::filesystem::path> kept_as;
    };

    // The defaults: output_dir is ~/Music/Vantorell, credentials empty.
    static Prefs defaults();
    // Never fails: any fault of the file gives the defaults. Fills the credentials from the
    // keychain and moves credentials found in the file into it. `report`, when given, says what
    // was found.
    static Prefs load(keychain::Keychain& keychain = keychain::system(), LoadReport* report = nullptr);
    // The file's part of load: credentials the file holds are in their fields, nothing is in the
    // keychain yet (in_keychain empty).
    static Prefs load_file(LoadReport* report = nullptr);
    // Brings the keychain in line with the credential fields, then writes the file. Returns where
    // a file found in the way that could not be understood was kept aside, if one was.
    std::expected<std::optional<std::filesystem::path>, vantorell_base::IoError> save(
        keychain::Keychain& keychain = keychain::system());
    // The file's part of save. A credential the keychain has not taken is written only where
    // `may_keep` allows (a credential still being offered to the keychain is not).
    std::expected<std::optional<std::filesystem::path>, vantorell_base::IoError> save_file(
        const std::array<bool, 3>& may_keep = {true, true, true}) const;
    // The first free "set.{ext}", "set-2.{ext}" ... "set-9999.{ext}" in output_dir, else
    // "set-next.{ext}"; the extension follows raw_format (WAV when it names no format).
    std::filesystem::path output_file() const;

    // The three credential fields, in CREDENTIAL_KEYS order.
    std::array<std::string*, 3> credentials();
    std::array<const std::string*, 3> credentials() const;
    // Credentials that the keychain has not accepted, which the file keeps for now.
    bool credentials_in_file() const;

    bool operator==(const Prefs&) const = default;
};

// The keychain's part of a load or a save. The keychain may wait for the user (an unlock prompt
// nobody answers), so the window asks it on a thread of its own with a copy of what it needs.
struct KeychainTask {
    // Loading: what the file held is stored, the other credentials are read. Saving: each
    // credential that differs from `known` is stored (or its item removed when empty).
    bool loading = false;
    std::array<std::string, 3> values;               // the credential fields when asked
    std::array<std::optional<std::string>, 3> known;  // in_keychain when asked
};

struct KeychainAnswer {
    KeychainTask task;
    // What the keychain holds now as far as known (for a credential read: its text, empty when
    // none could be read); nothing where a credential was refused.
    std::array<std::optional<std::string>, 3> in_keychain;
    // Offered and not taken. After one refusal the others of the same task are not offered (a
    // locked keychain would ask the user again for each) and count as refused too.
    std::array<bool, 3> refused{};
    bool moved_from_file() const;
};

// Runs the task against the keychain; may wait as long as the keychain does.
KeychainAnswer ask_keychain(keychain::Keychain& keychain, KeychainTask task);
// The task of saving `prefs` now, and whether it has anything to ask.
KeychainTask save_task(const Prefs& prefs);
bool has_questions(const KeychainTask& task);
// Applies an answer: credentials read fill their fields, and what the keychain holds is noted.
// A field changed since the task was made keeps its new text, to be offered by a later save.
void take_answer(Prefs& prefs, const KeychainAnswer& answer);
// Removes the credentials the keychain now holds from the older version's file.
void strip_older_credentials(const Prefs& prefs);

// The strict reader of the file's bytes: one JSON object with the six required keys, known keys
// of their exact type (integers in range, no fractions or exponents), no key twice, unknown keys
// skipped, nothing after the object but white space. The error says what was wrong (for tests;
// the user never sees it). Credential keys are read when present.
std::expected<Prefs, std::string> parse(std::string_view bytes);
// The file's bytes: the eleven keys in order, indented by two, no newline at the end, plus the
// credentials that the keychain has not accepted (those that `may_keep` allows). Nothing when a
// path is not valid UTF-8.
std::optional<std::string> serialise(const Prefs& prefs, const std::array<bool, 3>& may_keep = {true, true, true});

} // namespace vantorell_ui::prefs

namespace vantorell_ui {
using prefs::Prefs;
} // namespace vantorell_ui
