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
#include "fingerprint/identify.h"
#include "loudness/level.h"

namespace vantorell_cli {

// The levelling group parses straight into the loudness component's settings, whose defaults are
// the options' defaults.
using LevelArgs = vantorell_loudness::LevelParams;

// The matching group sets the first three identification parameters; the ratio and the run keep
// their defaults.
using MatchArgs = vantorell_fingerprint::IdentifyParams;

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
