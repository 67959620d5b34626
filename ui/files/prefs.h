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
// Where a damaged preference file is kept: its name with ".damaged" added.
std::filesystem::path damaged_path(const std::filesystem::path& file);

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
        // The file was there but could not be understood; the defaults were used. It was moved
        // aside to `kept_as` (nothing when that failed), so that the next save does not write
        // over the settings it may still hold.
        bool damaged = false;
        std::optional<std::filesystem::path> kept_as;
    };

    // The defaults: output_dir is ~/Music/Vantorell, credentials empty.
    static Prefs defaults();
    // Never fails: any fault of the file gives the defaults. Fills the credentials from the
    // keychain and moves credentials found in the file into it. `report`, when given, says what
    // was found.
    static Prefs load(keychain::Keychain& keychain = keychain::system(), LoadReport* report = nullptr);
    // Writes the file, then brings the keychain in line with the credential fields.
    std::expected<void, vantorell_base::IoError> save(keychain::Keychain& keychain = keychain::system());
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

// The strict reader of the file's bytes: one JSON object with the six required keys, known keys
// of their exact type (integers in range, no fractions or exponents), no key twice, unknown keys
// skipped, nothing after the object but white space. The error says what was wrong (for tests;
// the user never sees it). Credential keys are read when present.
std::expected<Prefs, std::string> parse(std::string_view bytes);
// The file's bytes: the eleven keys in order, indented by two, no newline at the end, plus the
// credentials that the keychain has not accepted. Nothing when a path is not valid UTF-8.
std::optional<std::string> serialise(const Prefs& prefs);

} // namespace vantorell_ui::prefs

namespace vantorell_ui {
using prefs::Prefs;
} // namespace vantorell_ui
