/*
 * Turns each credential request into one blocking libsecret call, addressed by the service and
 * account attributes. The free functions forward to the single object behind system(), which keeps
 * no state of its own, so every read goes back to the service. A GError is freed and becomes an
 * empty or false result, so callers learn that a call failed but not why.
 */
#include "ui/files/keychain.h"

#include <libsecret/secret.h>

#include <string>

namespace vantorell_ui::keychain {

namespace {

// Matched by attributes only, so that items made by other tools (secret-tool) with the same
// service and account are found too.
const SecretSchema& schema() {
    // The entry with a null name ends the attribute list.
    static const SecretSchema value = {
        "org.vantorell.Credential",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return value;
}

class SecretService final : public Keychain {
public:
    std::optional<std::string> read(std::string_view account) override {
        // A string_view need not end in a zero byte, which libsecret's C strings must, hence the
        // copy.
        const std::string name(account);
        GError* error = nullptr;
        // The attribute pairs are variadic and end at the last nullptr. SERVICE.data() can be
        // passed as it is because it views a whole string literal.
        gchar* secret = secret_password_lookup_sync(&schema(), nullptr, &error, "service", SERVICE.data(), "account",
                                                    name.c_str(), nullptr);
        if (error != nullptr) {
            g_error_free(error);
            return std::nullopt;
        }
        // No error and no secret means that no item matches.
        if (secret == nullptr) return std::nullopt;
        // Copied first, because the buffer belongs to libsecret and has to go back through
        // secret_password_free.
        std::string text(secret);
        secret_password_free(secret);
        return text;
    }

    bool store(std::string_view account, std::string_view text) override {
        const std::string name(account);
        const std::string value(text);
        // The label is only for display, such as "Vantorell audd_token"; lookups go by the
        // attributes.
        const std::string label = std::string(SERVICE) + " " + name;
        GError* error = nullptr;
        const gboolean stored = secret_password_store_sync(&schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                           value.c_str(), nullptr, &error, "service", SERVICE.data(),
                                                           "account", name.c_str(), nullptr);
        if (error != nullptr) {
            g_error_free(error);
            return false;
        }
        return stored != FALSE;
    }

    bool remove(std::string_view account) override {
        const std::string name(account);
        GError* error = nullptr;
        // The returned flag is ignored, as it is also false when no item matched; only an error
        // counts as failure.
        secret_password_clear_sync(&schema(), nullptr, &error, "service", SERVICE.data(), "account", name.c_str(),
                                   nullptr);
        if (error != nullptr) {
            g_error_free(error);
            return false;
        }
        return true;  // cleared, or there was nothing to clear
    }
};

} // namespace

Keychain& system() {
    static SecretService service;
    return service;
}

std::optional<std::string> read(std::string_view account) { return system().read(account); }
bool store(std::string_view account, std::string_view text) { return system().store(account, text); }
bool remove(std::string_view account) { return system().remove(account); }

} // namespace vantorell_ui::keychain
