// The command line of `vantorell`: the program's identity, the global --db option, the nine
// subcommands and the two option groups several of them share, declared once as data; and the
// parsed values as one record per subcommand.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "cli/parser.h"

namespace vantorell_cli {

// Levelling settings, copied one to one into the loudness component's settings.
struct LevelArgs {
    float target_lufs = -14.0f;
    float max_boost = 8.0f;
    float max_cut = 12.0f;
    float tau = 6.0f;  // seconds of gain smoothing
    float true_peak = -1.0f;
};

// Matching settings: the first three fields of the identification parameters.
struct MatchArgs {
    std::uint64_t window_ms = 12000;
    std::uint64_t hop_ms = 4000;
    std::uint32_t min_votes = 8;
};

struct Devices {};

struct Record {
    std::filesystem::path output;
    std::optional<std::string> device;  // absent: the system's default input
    std::uint16_t pair = 1;
    std::uint32_t rate = 48000;
    std::optional<std::uint64_t> seconds;  // absent: until ctrl-c
    bool process = false;
    std::string level_format = "wav";
    LevelArgs level;
    MatchArgs matching;
};

struct Index {
    std::filesystem::path path;
    std::uint64_t max_minutes = 15;
};

struct Status {};

struct Normalize {
    std::filesystem::path input;
    std::filesystem::path output;
    LevelArgs level;
};

struct Tracklist {
    std::filesystem::path input;
    MatchArgs matching;
    std::optional<std::filesystem::path> output;
};

struct Process {
    std::filesystem::path input;
    std::filesystem::path output;
    LevelArgs level;
    MatchArgs matching;
};

struct Identify {
    std::filesystem::path input;
    std::optional<std::string> token;
    std::optional<std::filesystem::path> output;
};

struct MixcloudCheck {
    std::filesystem::path input;
    bool subscriber = false;
};

using Command = std::variant<Devices, Record, Index, Status, Normalize, Tracklist, Process, Identify, MixcloudCheck>;

struct Cli {
    std::optional<std::filesystem::path> db;
    Command command;

    // The complete grammar, built once per process.
    static const Grammar& command_grammar();
};

// Parses the process's arguments (program path first) into a Cli, or says how the process ends
// instead: help or version on standard output with status 0, a usage error with status 2.
std::expected<Cli, ParseExit> parse_command_line(std::span<const std::string> args);

} // namespace vantorell_cli
