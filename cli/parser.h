// A small command-line parser driven by a grammar held as data: a program with global options and
// subcommands, each subcommand with its options and at most a few positionals. It produces the
// help, usage and version texts and rejects malformed command lines with a usage error.
//
// Conventions: "--name value", "--name=value", "-x value", "-xvalue"; a word that starts with "-"
// (other than "-" alone) is never taken as an option's value, so negative numbers are written
// "--name=-16"; "--" ends the options. Every option may be given once.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vantorell_cli {

enum class ValueType { Path, Text, U16, U32, U64, Float, Flag };

// The closed range a number must lie in beyond its type's own; a value outside it (or a float
// that is not a number) is a usage error that names the range.
struct Range {
    double low = 0.0;
    double high = 0.0;
};

struct Arg {
    std::string_view id;
    char short_name = 0;            // 0: none
    std::string_view long_name;     // empty together with short_name 0: a positional
    std::string_view value_name;    // shown as <VALUE_NAME>
    ValueType type = ValueType::Path;
    std::optional<std::string> default_text;  // converted like a typed value
    bool required = false;
    std::string_view help;
    std::optional<Range> range;  // none: any value of the type

    bool positional() const { return short_name == 0 && long_name.empty(); }
};

struct Subcommand {
    std::string_view name;
    std::string_view about;
    std::vector<Arg> args;  // in help order
};

struct Grammar {
    std::string_view name;
    std::string_view version;
    std::string_view about;
    std::vector<Arg> global;  // accepted before and after the subcommand name
    std::vector<Subcommand> subcommands;
};

using Value = std::variant<std::filesystem::path, std::string, std::uint16_t, std::uint32_t, std::uint64_t, float, bool>;

// Parsed values by argument id. Defaults are filled in; an absent flag is false; an absent
// option without a default has no entry.
struct Matches {
    std::map<std::string, Value, std::less<>> global;
    std::string subcommand;
    std::map<std::string, Value, std::less<>> values;
};

// What ends the process instead of running a command: help or version (status 0, standard
// output) or a usage error (status 2, standard error). The text ends in a line feed.
struct ParseExit {
    int status = 2;
    std::string text;
    bool to_stdout = false;
};

// `args` holds the process's arguments, the program path first.
std::expected<Matches, ParseExit> parse(const Grammar& grammar, std::span<const std::string> args);

std::string program_help(const Grammar& grammar);
std::string subcommand_help(const Grammar& grammar, const Subcommand& subcommand);

// The usage error for a value that a reader expected but did not find.
ParseExit missing_value_error(std::string_view id);

// Reads one value by id with its type; an absent value is the usage error above.
template <class T>
std::expected<T, ParseExit> value_of(const std::map<std::string, Value, std::less<>>& values, std::string_view id) {
    auto it = values.find(id);
    if (it == values.end() || !std::holds_alternative<T>(it->second)) return std::unexpected(missing_value_error(id));
    return std::get<T>(it->second);
}

// Reads an optional value by id: none when it was not given and has no default.
template <class T>
std::optional<T> optional_value_of(const std::map<std::string, Value, std::less<>>& values, std::string_view id) {
    auto it = values.find(id);
    if (it == values.end() || !std::holds_alternative<T>(it->second)) return std::nullopt;
    return std::get<T>(it->second);
}

} // namespace vantorell_cli
