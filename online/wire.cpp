#include "online/wire.h"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"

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

namespace {

// The value built as the parser reads it, one event at a time: every open array or object is on
// a stack, and a key is refused when the object being built holds it already. Each event costs
// constant time (an object's key, the logarithm of the object's size), so the whole reading is
// linear in the text and holds the value and the open containers, nothing more.
class StrictBuilder {
public:
    explicit StrictBuilder(json& root) : root_(root) {}

    bool null() { return put(nullptr); }
    bool boolean(bool value) { return put(value); }
    bool number_integer(json::number_integer_t value) { return put(value); }
    bool number_unsigned(json::number_unsigned_t value) { return put(value); }
    bool number_float(json::number_float_t value, const json::string_t&) { return put(value); }
    bool string(json::string_t& value) { return put(std::move(value)); }
    bool binary(json::binary_t& value) { return put(json::binary(std::move(value))); }

    bool start_object(std::size_t) { return open(json::object()); }
    bool key(json::string_t& name) {
        json& object = *open_.back();
        // A key named twice refuses the whole text.
        if (object.contains(name)) return false;
        slot_ = &object[std::move(name)];
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(json::array()); }
    bool end_array() { return close(); }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

private:
    // Places a value where the text has it: the whole, the next item of the open array, or the
    // member whose key came last.
    template <class Value>
    json* place(Value&& value) {
        if (open_.empty()) {
            root_ = json(std::forward<Value>(value));
            return &root_;
        }
        json& container = *open_.back();
        if (container.is_array()) {
            container.emplace_back(std::forward<Value>(value));
            return &container.back();
        }
        *slot_ = json(std::forward<Value>(value));
        return slot_;
    }
    template <class Value>
    bool put(Value&& value) {
        place(std::forward<Value>(value));
        return true;
    }
    bool open(json empty) {
        // The pointer stays good: only the innermost open container grows, and growing moves its
        // items, never the containers that hold it.
        open_.push_back(place(std::move(empty)));
        return true;
    }
    bool close() {
        open_.pop_back();
        return true;
    }

    json& root_;
    std::vector<json*> open_;
    json* slot_ = nullptr;
};

}  // namespace

std::optional<json> parse_strict(std::string_view text) {
    json value;
    StrictBuilder builder(value);
    try {
        if (!json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json, true)) return std::nullopt;
    } catch (const json::exception&) {
        return std::nullopt;
    }
    return value;
}

std::string without_userinfo(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t from = 0;
    for (std::size_t mark = text.find("://"); mark != std::string_view::npos; mark = text.find("://", from)) {
        const std::size_t host = mark + 3;
        out.append(text.substr(from, host - from));
        // The authority ends where the path, query or fragment begins, or at a space or quote.
        std::size_t end = host;
        while (end < text.size() && std::string_view("/?#\"' \t\r\n<>").find(text[end]) == std::string_view::npos) ++end;
        const std::size_t at = text.substr(host, end - host).rfind('@');
        from = at == std::string_view::npos ? host : host + at + 1;
    }
    out.append(text.substr(from));
    return out;
}

std::string shown(std::string_view text, std::vector<std::string> secrets, std::size_t limit) {
    std::erase_if(secrets, [](const std::string& s) { return s.empty(); });
    // Longest first, so that no shorter secret leaves part of a longer one standing.
    std::ranges::sort(secrets, [](const auto& a, const auto& b) { return a.size() > b.size(); });
    std::string hidden(text);
    for (const std::string& secret : secrets) {
        constexpr std::string_view mask = "(hidden)";
        for (std::size_t at = hidden.find(secret); at != std::string::npos; at = hidden.find(secret, at + mask.size())) {
            hidden.replace(at, secret.size(), mask);
        }
    }
    return vantorell_base::one_line(without_userinfo(hidden), limit);
}

std::string service_text(std::string_view text, std::size_t limit) {
    const std::string clean = vantorell_base::printable(text);
    const std::string_view kept = vantorell_base::trim(clean);
    const std::string_view shown = vantorell_base::take_chars(kept, limit);
    // Cut only when something other than white space follows.
    if (shown.size() == kept.size()) return std::string(kept);
    return fmt::format("{}\u2026", vantorell_base::trim(shown));
}

}  // namespace vantorell_online::wire
