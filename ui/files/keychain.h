// The user's credentials in the Secret Service (GNOME Keyring, KWallet...): one item per
// credential with the attributes service "Vantorell" and account "audd_token",
// "mixcloud_client_secret" or "mixcloud_token"; the item's secret is the credential's UTF-8
// text. `secret-tool lookup service Vantorell account audd_token` shows one.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vantorell_ui::keychain {

inline constexpr std::string_view SERVICE = "Vantorell";

// Where credentials are kept. The preferences talk to it only through this seam, so tests can
// give them a keychain that refuses, forgets or is locked.
class Keychain {
public:
    virtual ~Keychain() = default;
    // The item's text; nothing when there is no item or the keychain cannot be read.
    virtual std::optional<std::string> read(std::string_view account) = 0;
    // Creates the item or replaces its text; false when the keychain refused.
    virtual bool store(std::string_view account, std::string_view text) = 0;
    // Removes the item; a missing item counts as removed.
    virtual bool remove(std::string_view account) = 0;
};

// The session's Secret Service, reached over D-Bus through libsecret. Every call waits for the
// service's answer; without a session bus or a service each call fails at once.
Keychain& system();

std::optional<std::string> read(std::string_view account);
bool store(std::string_view account, std::string_view text);
bool remove(std::string_view account);

} // namespace vantorell_ui::keychain
