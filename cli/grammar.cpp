/*
 * Declares the whole command line as data, then turns parsed values into typed command records.
 * The build side and the read side meet only through strings: an argument's id, or a subcommand's
 * name, must be spelled alike in both. Arguments flow from parse, which checks them against the
 * grammar, to read_command, which picks the record to fill by subcommand name. Defaults come from
 * default-constructed records, so the help text and the value in use share one source. An error at
 * either stage is passed up as a ParseExit.
 */
#include "cli/grammar.h"

#include <fmt/format.h>

namespace vantorell_cli {
namespace {

// The shortest decimal text of a default ("-14" for -14.0), so the help shows what is used.
template <class T>
std::string shortest(T value) {
    // The template keeps the value's own type. A float widened to double first would print its
    // rounding error: 0.1f would become 0.10000000149011612 in the help.
    return fmt::format("{}", value);
}

// Builds a named option without a range; `ranged` adds one afterwards. The id is the key the read
// functions use, while the long name is what the user types, so "max_boost" and "max-boost" are
// both needed. A short_name of 0 means there is no short form.
Arg option(std::string_view id, char short_name, std::string_view long_name, std::string_view value_name,
           ValueType type, std::optional<std::string> default_text, bool required, std::string_view help) {
    return Arg{id, short_name, long_name, value_name, type, std::move(default_text), required, help, std::nullopt};
}

// Both ends belong to the range: with 1000 and 600000, a window of 1000 is accepted and one of 0
// is refused.
Arg ranged(Arg arg, double low, double high) {
    arg.range = Range{low, high};
    return arg;
}

// The ranges past which an option gives nonsense rather than a result: a limiter ceiling above
// full scale or below what any broadcast asks; a voting window shorter than a second holds too
// few fingerprints to vote, and one or a hop longer than ten minutes passes over whole records;
// a hop under a tenth of a second only repeats the windows beside it.
constexpr double true_peak_low = -60.0, true_peak_high = 0.0;
// Milliseconds, held as double because Range serves integer and float options alike. Whole numbers
// of this size are exact in a double, so the integer bounds lose nothing.
constexpr double window_ms_low = 1000.0, window_ms_high = 600000.0;
constexpr double hop_ms_low = 100.0, hop_ms_high = 600000.0;

// A positional argument: no short name, no long name, and required. The value name is what
// messages show, so `index` passes its own and reports <PATH> where the others report <INPUT>.
Arg input(std::string_view id = "input", std::string_view value_name = "INPUT") {
    return Arg{id, 0, {}, value_name, ValueType::Path, std::nullopt, true, {}, std::nullopt};
}

// Appends the levelling options at the current end of the list. Each id here needs its row in
// read_level, which looks up all five; a subcommand that calls read_level must therefore have
// called this first.
void add_level_group(std::vector<Arg>& args) {
    const LevelArgs d;
    args.push_back(option("target_lufs", 0, "target-lufs", "TARGET_LUFS", ValueType::Float, shortest(d.target_lufs), false, {}));
    args.push_back(option("max_boost", 0, "max-boost", "MAX_BOOST", ValueType::Float, shortest(d.max_boost), false, {}));
    args.push_back(option("max_cut", 0, "max-cut", "MAX_CUT", ValueType::Float, shortest(d.max_cut), false, {}));
    args.push_back(option("tau", 0, "tau", "TAU", ValueType::Float, shortest(d.tau), false,
                          "Seconds the level fader takes to move. Longer avoids pumping on kicks"));
    // The one levelling option with a range. The other four take whatever parses as a float,
    // including "nan" and "inf".
    args.push_back(ranged(option("true_peak", 0, "true-peak", "TRUE_PEAK", ValueType::Float, shortest(d.true_peak), false, {}),
                          true_peak_low, true_peak_high));
}

// Counterpart of read_match, under the same rule: the three ids must agree, and a subcommand read
// with read_match needs this group. The defaults are rendered from MatchArgs, giving 12000, 4000
// and 8 in the help.
void add_match_group(std::vector<Arg>& args) {
    const MatchArgs d;
    args.push_back(ranged(option("window_ms", 0, "window-ms", "WINDOW_MS", ValueType::U64, shortest(d.window_ms), false, {}),
                          window_ms_low, window_ms_high));
    args.push_back(ranged(option("hop_ms", 0, "hop-ms", "HOP_MS", ValueType::U64, shortest(d.hop_ms), false, {}),
                          hop_ms_low, hop_ms_high));
    args.push_back(option("min_votes", 0, "min-votes", "MIN_VOTES", ValueType::U32, shortest(d.min_votes), false, {}));
}

// The order of the push_back calls is the order in which help lists arguments. Each Subcommand is
// filled completely before it is moved into the grammar, because the local is left emptied by the
// move and later additions to it would be lost.
Grammar build_grammar() {
    Grammar g;
    g.name = "vantorell";
    g.version = "0.2.6";
    g.about = "Record a DJ set from a USB mixer, even out the loudness, and build a timed tracklist from your own files.";
    // It has no default text, so an omitted --db stays absent in Cli and library_path can tell it
    // from a given one and fall back to the user's library.
    g.global.push_back(option("db", 0, "db", "DB", ValueType::Path, std::nullopt, false,
                              "Fingerprint library. Defaults to ~/.vantorell/library.vantorell or $VANTORELL_LIBRARY "
                              "(legacy: $DUNRIF_LIBRARY)"));

    g.subcommands.push_back({"devices", "List every input device the operating system exposes", {}});

    Subcommand record{"record", "Record a stereo pair until ctrl-c", {}};
    // Exists only to supply the defaults of pair, rate and level_format from the record's own
    // initializers.
    const Record r;
    record.args.push_back(option("output", 'o', "output", "OUTPUT", ValueType::Path, std::nullopt, true,
                                 "24-bit take. The extension chooses wav, aiff, aif, or flac"));
    record.args.push_back(option("device", 'd', "device", "DEVICE", ValueType::Text, std::nullopt, false,
                                 "Match part of the device name, or pass its id from `devices`"));
    record.args.push_back(option("pair", 0, "pair", "PAIR", ValueType::U16, shortest(r.pair), false,
                                 "1-based stereo pair. Pair 1 is the first two inputs"));
    record.args.push_back(option("rate", 0, "rate", "RATE", ValueType::U32, shortest(r.rate), false, {}));
    // Optional without a default: absence itself carries meaning here, namely recording until
    // ctrl-c, so no number may stand in for it.
    record.args.push_back(option("seconds", 0, "seconds", "SECONDS", ValueType::U64, std::nullopt, false,
                                 "Stop after this many seconds instead of waiting for ctrl-c"));
    record.args.push_back(option("process", 0, "process", {}, ValueType::Flag, std::nullopt, false,
                                 "After the recording stops, level it and write a tracklist"));
    // Parsed as plain text, so a format outside the three named ones, such as "mp3", passes
    // through to the command.
    record.args.push_back(option("level_format", 0, "level-format", "LEVEL_FORMAT", ValueType::Text, r.level_format,
                                 false, "Leveled file written by --process: wav, aiff, or flac"));
    add_level_group(record.args);
    add_match_group(record.args);
    g.subcommands.push_back(std::move(record));

    Subcommand index{"index", "Fingerprint a folder of your music. Re-running only reads files that changed", {}};
    index.args.push_back(input("path", "PATH"));
    index.args.push_back(option("max_minutes", 0, "max-minutes", "MAX_MINUTES", ValueType::U64,
                                shortest(vantorell_cli::Index{}.max_minutes), false,
                                "Skip files longer than this. Recorded sets are not tracks"));
    g.subcommands.push_back(std::move(index));

    g.subcommands.push_back({"status", "How many tracks are in the library", {}});

    Subcommand normalize{"normalize", "Even out short-term loudness and hold the true peak", {}};
    normalize.args.push_back(input());
    normalize.args.push_back(option("output", 'o', "output", "OUTPUT", ValueType::Path, std::nullopt, true,
                                    "Leveled file. The extension chooses wav, aiff, aif, or flac"));
    add_level_group(normalize.args);
    g.subcommands.push_back(std::move(normalize));

    Subcommand tracklist{"tracklist", "Build a timed tracklist by matching a recording against the library", {}};
    tracklist.args.push_back(input());
    // Placed between input and output on purpose: the help shows the group there, and a test
    // checks that order.
    add_match_group(tracklist.args);
    tracklist.args.push_back(option("output", 'o', "output", "OUTPUT", ValueType::Path, std::nullopt, false,
                                    "Also write txt, json, and cue next to this path. Prints to the terminal either way"));
    g.subcommands.push_back(std::move(tracklist));

    Subcommand process{"process", "Level a recording and write its tracklist", {}};
    process.args.push_back(input());
    process.args.push_back(option("output", 'o', "output", "OUTPUT", ValueType::Path, std::nullopt, true,
                                  "Leveled file. The extension chooses wav, aiff, aif, or flac"));
    add_level_group(process.args);
    add_match_group(process.args);
    g.subcommands.push_back(std::move(process));

    Subcommand identify{"identify", "Find where each record takes over, then name it from one clip", {}};
    identify.args.push_back(input());
    identify.args.push_back(option("token", 0, "token", "TOKEN", ValueType::Text, std::nullopt, false,
                                   "AudD token. Defaults to the AUDD_TOKEN environment variable. Without one, the "
                                   "handover times are still printed"));
    identify.args.push_back(option("output", 'o', "output", "OUTPUT", ValueType::Path, std::nullopt, false,
                                   "Also write txt, json, and cue next to this path"));
    g.subcommands.push_back(std::move(identify));

    Subcommand check{"mixcloud-check", "Check a tracklist against Mixcloud Featured Artist Rules", {}};
    check.args.push_back(input());
    check.args.push_back(option("subscriber", 0, "subscriber", {}, ValueType::Flag, std::nullopt, false,
                                "Check against subscriber-only limits (8 tracks per artist instead of 4)"));
    g.subcommands.push_back(std::move(check));
    return g;
}

using Values = std::map<std::string, Value, std::less<>>;

// Walks pairs of id and member pointer, so one loop body reads all five floats. The first lookup
// that fails ends the walk with its error, and the partly filled result is dropped.
std::expected<LevelArgs, ParseExit> read_level(const Values& v) {
    LevelArgs out;
    for (auto [id, field] : {std::pair{"target_lufs", &LevelArgs::target_lufs}, {"max_boost", &LevelArgs::max_boost},
                             {"max_cut", &LevelArgs::max_cut}, {"tau", &LevelArgs::tau},
                             {"true_peak", &LevelArgs::true_peak}}) {
        auto value = value_of<float>(v, id);
        if (!value) return std::unexpected(value.error());
        out.*field = *value;
    }
    return out;
}

// Each type asked for has to match the ValueType declared in add_match_group: U64 for the window
// and hop, U32 for the votes. The result is assembled only after all three reads succeed, and its
// remaining fields keep their defaults.
std::expected<MatchArgs, ParseExit> read_match(const Values& v) {
    auto window = value_of<std::uint64_t>(v, "window_ms");
    if (!window) return std::unexpected(window.error());
    auto hop = value_of<std::uint64_t>(v, "hop_ms");
    if (!hop) return std::unexpected(hop.error());
    auto votes = value_of<std::uint32_t>(v, "min_votes");
    if (!votes) return std::unexpected(votes.error());
    MatchArgs out;
    out.window_ms = *window;
    out.hop_ms = *hop;
    out.min_votes = *votes;
    return out;
}

using Path = std::filesystem::path;

// Branch order matters. `devices` and `status` take no arguments, and `record` and `index` have
// none called "input", so all four must return before the shared input lookup further down, which
// would otherwise fail for them.
std::expected<Command, ParseExit> read_command(const Matches& m) {
    const Values& v = m.values;
    const std::string& name = m.subcommand;
    if (name == "devices") return Devices{};
    if (name == "status") return Status{};
    if (name == "record") {
        auto output = value_of<Path>(v, "output");
        auto pair = value_of<std::uint16_t>(v, "pair");
        auto rate = value_of<std::uint32_t>(v, "rate");
        auto process = value_of<bool>(v, "process");
        auto level_format = value_of<std::string>(v, "level_format");
        auto level = read_level(v);
        auto matching = read_match(v);
        // All seven reads have already run; this picks the first failure in list order, with a
        // null pointer standing for success. If both output and rate failed, the error for output
        // is returned. The pointers refer to locals, so the error is copied into the result.
        for (const auto* failed : {output ? nullptr : &output.error(), pair ? nullptr : &pair.error(),
                                   rate ? nullptr : &rate.error(), process ? nullptr : &process.error(),
                                   level_format ? nullptr : &level_format.error(), level ? nullptr : &level.error(),
                                   matching ? nullptr : &matching.error()}) {
            if (failed) return std::unexpected(*failed);
        }
        // Aggregate initialization follows the field order in Record, so moving a field there
        // means moving its value here. Device and seconds stay optional, so their absence is no
        // failure.
        return Record{*output, optional_value_of<std::string>(v, "device"), *pair, *rate,
                      optional_value_of<std::uint64_t>(v, "seconds"), *process, *level_format, *level, *matching};
    }
    if (name == "index") {
        auto path = value_of<Path>(v, "path");
        if (!path) return std::unexpected(path.error());
        auto max_minutes = value_of<std::uint64_t>(v, "max_minutes");
        if (!max_minutes) return std::unexpected(max_minutes.error());
        return Index{*path, *max_minutes};
    }
    // Shared by the five commands that remain, each of which declares a positional called "input".
    auto in = value_of<Path>(v, "input");
    if (!in) return std::unexpected(in.error());
    if (name == "normalize" || name == "process") {
        auto output = value_of<Path>(v, "output");
        if (!output) return std::unexpected(output.error());
        auto level = read_level(v);
        if (!level) return std::unexpected(level.error());
        // Has to return before read_match: `normalize` is declared without the matching group, so
        // those values are not there to read.
        if (name == "normalize") return Normalize{*in, *output, *level};
        auto matching = read_match(v);
        if (!matching) return std::unexpected(matching.error());
        return Process{*in, *output, *level, *matching};
    }
    if (name == "tracklist") {
        auto matching = read_match(v);
        if (!matching) return std::unexpected(matching.error());
        return Tracklist{*in, *matching, optional_value_of<Path>(v, "output")};
    }
    if (name == "identify") {
        return Identify{*in, optional_value_of<std::string>(v, "token"), optional_value_of<Path>(v, "output")};
    }
    if (name == "mixcloud-check") {
        auto subscriber = value_of<bool>(v, "subscriber");
        if (!subscriber) return std::unexpected(subscriber.error());
        return MixcloudCheck{*in, *subscriber};
    }
    // Reached only when an input was found but no branch knows the name, as for a subcommand added
    // to the grammar without a branch here.
    return std::unexpected(ParseExit{2, "error: a subcommand is required but one was not provided\n", false});
}

} // namespace

// Built on the first call, which the language makes thread-safe, and alive until the program ends,
// so callers may hold the reference.
const Grammar& Cli::command_grammar() {
    static const Grammar grammar = build_grammar();
    return grammar;
}

std::expected<Cli, ParseExit> parse_command_line(std::span<const std::string> args) {
    auto matches = parse(Cli::command_grammar(), args);
    if (!matches) return std::unexpected(std::move(matches.error()));
    auto command = read_command(*matches);
    if (!command) return std::unexpected(std::move(command.error()));
    // --db is taken from the global values rather than the subcommand's, which lets it stand
    // before or after the subcommand name.
    return Cli{optional_value_of<std::filesystem::path>(matches->global, "db"), std::move(*command)};
}

} // namespace vantorell_cli
