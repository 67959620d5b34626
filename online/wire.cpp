#include "online/wire.h"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <set>
#include <vector>

#include <fmt/format.h>

namespace vantorell_online::wire {

using nlohmann::json;

std::string random_boundary() {
    std::array<std::uint8_t, 16> bits{};
    std::size_t got = 0;
    while (got < bits.size()) {
        const ssize_t n = ::getrandom(bits.data() + got, bits.size() - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::abort();  // the kernel's random source is always there on supported systems
        }
        got += static_cast<std::size_t>(n);
    }
    std::string out = "vantorell";
    for (std::uint8_t b : bits) out += fmt::format("{:02x}", b);
    return out;
}

bool breaks_out(std::string_view value, std::string_view boundary) {
    const std::string delimiter = fmt::format("\r\n--{}", boundary);
    if (value.starts_with(std::string_view(delimiter).substr(2))) return true;
    return std::search(value.begin(), value.end(),
                       std::boyer_moore_horspool_searcher(delimiter.begin(), delimiter.end())) != value.end();
}

std::string boundary_for(std::initializer_list<std::string_view> values) {
    for (;;) {
        std::string boundary = random_boundary();
        if (std::ranges::none_of(values, [&](std::string_view v) { return breaks_out(v, boundary); })) {
            return boundary;
        }
    }
}

std::optional<json> parse_strict(std::string_view text) {
    bool repeated = false;
    std::vector<std::set<std::string>> keys;
    const json::parser_callback_t watch = [&](int, json::parse_event_t event, json& parsed) {
        if (event == json::parse_event_t::object_start) keys.emplace_back();
        else if (event == json::parse_event_t::object_end && !keys.empty()) keys.pop_back();
        else if (event == json::parse_event_t::key && !keys.empty() && parsed.is_string()) {
            if (!keys.back().insert(parsed.get<std::string>()).second) repeated = true;
        }
        return true;
    };
    try {
        json value = json::parse(text, watch);
        if (repeated) return std::nullopt;
        return value;
    } catch (const json::exception&) {
        return std::nullopt;
    }
}

}  // namespace vantorell_online::wire
