// A keychain for tests: kept in memory, and told to refuse when a test wants the Secret Service
// missing.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "ui/files/keychain.h"

namespace vantorell_ui::keychain {

// A keychain in memory that can be told to refuse.
class MemoryKeychain final : public Keychain {
public:
    std::map<std::string, std::string, std::less<>> items;
    bool refuse = false;  // every call fails, as without a Secret Service
    int stores = 0;

    std::optional<std::string> read(std::string_view account) override {
        if (refuse) return std::nullopt;
        auto found = items.find(account);
        if (found == items.end()) return std::nullopt;
        return found->second;
    }
    bool store(std::string_view account, std::string_view text) override {
        ++stores;
        if (refuse) return false;
        items[std::string(account)] = std::string(text);
        return true;
    }
    bool remove(std::string_view account) override {
        if (refuse) return false;
        if (auto found = items.find(account); found != items.end()) items.erase(found);
        return true;
    }
};

} // namespace vantorell_ui::keychain
