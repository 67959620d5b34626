#include "online/wire.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;
using vantorell_online::wire::parse_strict;

// The strict reading done the plain way, for texts of a few hundred bytes: the library's whole
// parse with a callback that keeps the keys of every open object. Its time grows with the square
// of the text (the callback parser scans the enclosing value at every closing brace), so it
// serves only as the measure of what parse_strict must accept.
std::optional<json> plain_strict(std::string_view text) {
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

TEST(StrictReading, WhatIsTakenAndWhatIsRefused) {
    struct Case {
        std::string text;
        std::optional<json> value;  // none: refused
    };
    const Case cases[] = {
        {"{}", json::object()},
        {" \t\r\n{\"a\":1}\r\n ", json{{"a", 1}}},
        {"1", json(1)},
        {"\"x\"", json("x")},
        {"null", json(nullptr)},
        {"[{\"a\":1},{\"a\":1}]", json::parse("[{\"a\":1},{\"a\":1}]")},  // the same key in sibling objects
        {"{\"a\":{\"a\":{\"a\":1}}}", json::parse("{\"a\":{\"a\":{\"a\":1}}}")},  // and at every level
        {"{\"a\":1,\"b\":{\"a\":2},\"c\":3}", json::parse("{\"a\":1,\"b\":{\"a\":2},\"c\":3}")},
        {"{\"a\":1,\"a\":1}", std::nullopt},
        {"{\"a\":1,\"a\":2}", std::nullopt},
        {"{\"a\":{\"b\":1,\"b\":2}}", std::nullopt},
        {"[{},{\"k\":null,\"k\":null}]", std::nullopt},
        {"{\"a\":{},\"a\":{}}", std::nullopt},
        {"{\"a\":[{\"b\":1}],\"b\":2,\"a\":3}", std::nullopt},     // repeated after a nested value
        {"{\"\\u0061\":1,\"a\":2}", std::nullopt},                 // the same key once unescaped
        {"{\"a\":1,\"A\":2}", json{{"a", 1}, {"A", 2}}},
        {"{\"a\":1}{}", std::nullopt},
        {"{\"a\":1} x", std::nullopt},
        {"{\"a\":1}\v", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"[1,]", std::nullopt},
        {"{\"a\":1,}", std::nullopt},
        {"// note\n{}", std::nullopt},
        {"NaN", std::nullopt},
        {"1e400", std::nullopt},
        {"\"\xff\"", std::nullopt},
        {"{\"a\"}", std::nullopt},
        {"{1:2}", std::nullopt},
        {"[", std::nullopt},
        {"{\"a\":1", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto got = parse_strict(c.text);
        EXPECT_EQ(got, c.value) << '"' << c.text << '"';
        EXPECT_EQ(got, plain_strict(c.text)) << '"' << c.text << '"';
    }
}

// A random value of small keys (so that objects often name a key twice) as text, with random
// white space, and now and then one character changed, left out or put in.
class Generator {
public:
    explicit Generator(std::uint32_t seed) : random_(seed) {}

    std::string text() {
        std::string out;
        value(out, 0);
        if (pick(4) == 0 && !out.empty()) {
            static constexpr std::string_view alphabet = "{}[],:\"a1 \\-.e";
            const std::size_t at = pick(static_cast<std::uint32_t>(out.size()));
            const char c = alphabet[pick(static_cast<std::uint32_t>(alphabet.size()))];
            switch (pick(3)) {
            case 0: out[at] = c; break;
            case 1: out.erase(at, 1); break;
            default: out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), c); break;
            }
        }
        return out;
    }

private:
    std::uint32_t pick(std::uint32_t n) { return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(random_); }

    void blank(std::string& out) {
        static constexpr std::string_view spaces[] = {"", "", "", " ", "\n", "\t", "\r\n"};
        out += spaces[pick(std::size(spaces))];
    }

    void value(std::string& out, int depth) {
        blank(out);
        const std::uint32_t kind = pick(depth > 3 ? 5 : 7);
        static constexpr std::string_view keys[] = {"a", "b", "c", "\\u0061"};
        static constexpr std::string_view scalars[] = {"0", "-1.5", "2e3", "true", "false", "null", "\"s\"", "\"\""};
        if (kind < 5) {
            out += scalars[pick(std::size(scalars))];
        } else if (kind == 5) {
            out += '[';
            const std::uint32_t n = pick(4);
            for (std::uint32_t i = 0; i < n; ++i) {
                if (i > 0) out += ',';
                value(out, depth + 1);
            }
            blank(out);
            out += ']';
        } else {
            out += '{';
            const std::uint32_t n = pick(4);
            for (std::uint32_t i = 0; i < n; ++i) {
                if (i > 0) out += ',';
                blank(out);
                out += '"';
                out += keys[pick(std::size(keys))];
                out += '"';
                blank(out);
                out += ':';
                value(out, depth + 1);
            }
            blank(out);
            out += '}';
        }
        blank(out);
    }

    std::mt19937 random_;
};

TEST(StrictReading, AgreesWithThePlainReadingOverGeneratedTexts) {
    Generator generate(59);
    int taken = 0;
    int refused = 0;
    for (int i = 0; i < 20000; ++i) {
        const std::string text = generate.text();
        const auto want = plain_strict(text);
        const auto got = parse_strict(text);
        ASSERT_EQ(got, want) << "case " << i << ": \"" << text << '"';
        (want ? taken : refused) += 1;
    }
    // Both sides of the rule were tried.
    EXPECT_GT(taken, 2000);
    EXPECT_GT(refused, 2000);
}

TEST(StrictReading, DeepNestingIsReadAndRefusedWithoutOverflow) {
    constexpr int depth = 200000;
    std::string arrays(depth, '[');
    arrays.append(depth, ']');
    const auto got = parse_strict(arrays);
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->is_array());

    std::string objects;
    for (int i = 0; i < depth; ++i) objects += "{\"a\":";
    objects += "1";
    objects.append(depth, '}');
    EXPECT_TRUE(parse_strict(objects));
    // The repeat at the very bottom is found.
    std::string repeated;
    for (int i = 0; i < depth; ++i) repeated += "{\"a\":";
    repeated += "{\"b\":1,\"b\":2}";
    repeated.append(depth, '}');
    EXPECT_FALSE(parse_strict(repeated));
}

// A reply near the size cap made of empty objects, the shape that costs a reading that scans
// the enclosing value at every closing brace the square of its size (about forty minutes here),
// read whole. The test's time limit is what catches a reading that is not linear.
TEST(StrictReading, AReplyOfMillionsOfEmptyObjectsIsReadWhole) {
    std::string text = "{\"status\":\"success\",\"pad\":[";
    std::size_t objects = 0;
    while (text.size() + 8 < 10'000'000) {
        text += objects == 0 ? "{}" : ",{}";
        ++objects;
    }
    text += "],\"end\":1}";
    auto got = parse_strict(text);
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)["pad"].size(), objects);
    EXPECT_EQ((*got)["end"], 1);
    got.reset();
    // One repeated key at the end of it all still refuses the whole.
    text.insert(text.size() - 1, ",\"status\":\"x\"");
    EXPECT_FALSE(parse_strict(text));
}

}  // namespace
