/*
 * Checks the command line from three sides: through parse_command_line in-process, through
 * value_of directly, and by running the built program. Most cases are rows in two tables, one of
 * lines that must parse and one of lines that must end the run. An accepted row carries a function
 * that inspects the resulting Cli, while a refused row carries the expected status, stream and a
 * fragment of the text. The program test adds what the in-process ones cannot see, namely the real
 * streams and exit codes.
 */
#include "cli/grammar.h"

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/testing.h"

namespace vantorell_cli {
namespace {

using Path = std::filesystem::path;

// Puts the program name in front, since the parser expects it as the first argument, so tables
// list only what a user types after it. The words are taken by value, which leaves the table row
// unchanged and keeps the strings alive during the parse.
std::expected<Cli, ParseExit> parse_words(std::vector<std::string> words) {
    words.insert(words.begin(), "vantorell");
    return parse_command_line(words);
}

// std::get throws when the variant holds another command, so a line parsed into the wrong type
// fails the test instead of reading a wrong record. The reference lives only as long as the Cli
// passed in.
template <class T>
const T& as(const Cli& cli) {
    return std::get<T>(cli.command);
}

// One command line that must parse. The name labels failures, and the check runs only after the
// parse has succeeded.
struct Accepted {
    const char* name;
    std::vector<std::string> words;
    std::function<void(const Cli&)> check;
};

// The defaults are locals that some checks capture by reference; they outlive the loop that calls
// those checks. Comparing with them rather than with literals lets the components change a default
// without breaking the row.
TEST(Grammar, AcceptedCommandLines) {
    const LevelArgs level_defaults;
    const MatchArgs match_defaults;
    const Accepted cases[] = {
        {"devices", {"devices"}, [](const Cli& c) {
             EXPECT_TRUE(std::holds_alternative<Devices>(c.command));
             EXPECT_FALSE(c.db);
         }},
        {"--db before the subcommand", {"--db", "lib.vantorell", "status"}, [](const Cli& c) {
             EXPECT_TRUE(std::holds_alternative<Status>(c.command));
             EXPECT_EQ(c.db, Path("lib.vantorell"));
         }},
        {"--db after the subcommand", {"status", "--db", "lib.vantorell"}, [](const Cli& c) {
             EXPECT_EQ(c.db, Path("lib.vantorell"));
         }},
        {"--db=value on a command that never opens the library", {"devices", "--db=x"}, [](const Cli& c) {
             // The global option is accepted even where the command makes no use of it.
             EXPECT_EQ(c.db, Path("x"));
         }},
        {"record with defaults", {"record", "-o", "take.wav"}, [&](const Cli& c) {
             // Nothing but the required output is given, so every other field shows its default.
             // Device and seconds must be absent rather than hold an empty text or a zero.
             const auto& r = as<Record>(c);
             EXPECT_EQ(r.output, Path("take.wav"));
             EXPECT_FALSE(r.device);
             EXPECT_EQ(r.pair, 1);
             EXPECT_EQ(r.rate, 48000u);
             EXPECT_FALSE(r.seconds);
             EXPECT_FALSE(r.process);
             EXPECT_EQ(r.level_format, "wav");
             EXPECT_EQ(r.level.target_lufs, level_defaults.target_lufs);
             EXPECT_EQ(r.matching.window_ms, match_defaults.window_ms);
         }},
        {"record with every option", {"record", "--output=t.flac", "-d", "Mixer", "--pair", "0", "--rate", "4294967295",
                                      "--seconds", "18446744073709551615", "--process", "--level-format", "mp3",
                                      "--tau=0", "--min-votes", "0"},
         [](const Cli& c) {
             // The largest values of their types must fit: 4294967295 is 2^32 - 1 for the rate and
             // 18446744073709551615 is 2^64 - 1 for the seconds. Pair 0, the format "mp3" and zero
             // votes pass as well, because the grammar sets no range or list of choices for them.
             const auto& r = as<Record>(c);
             EXPECT_EQ(r.device, "Mixer");
             EXPECT_EQ(r.pair, 0);
             EXPECT_EQ(r.rate, 4294967295u);
             EXPECT_EQ(r.seconds, 18446744073709551615ull);
             EXPECT_TRUE(r.process);
             EXPECT_EQ(r.level_format, "mp3");
             EXPECT_EQ(r.level.tau, 0.0f);
             EXPECT_EQ(r.matching.min_votes, 0u);
         }},
        {"empty device text is handed on", {"record", "-o", "t.wav", "--device", ""}, [](const Cli& c) {
             // An empty text differs from an absent option: this comparison fails if the optional
             // holds nothing.
             EXPECT_EQ(as<Record>(c).device, "");
         }},
        {"short option with its value attached", {"record", "-ot.wav", "-dUSB"}, [](const Cli& c) {
             // The rest of the word after the short letter is the value, so "-ot.wav" splits into
             // -o and "t.wav".
             EXPECT_EQ(as<Record>(c).output, Path("t.wav"));
             EXPECT_EQ(as<Record>(c).device, "USB");
         }},
        {"index", {"index", "/music", "--max-minutes", "0"}, [](const Cli& c) {
             // A cap of 0 is kept as given and is not replaced by the default of 15.
             EXPECT_EQ(as<Index>(c).path, Path("/music"));
             EXPECT_EQ(as<Index>(c).max_minutes, 0u);
         }},
        {"index default cap", {"index", "m"}, [](const Cli& c) { EXPECT_EQ(as<Index>(c).max_minutes, 15u); }},
        {"matching at the ends of its ranges", {"tracklist", "s.wav", "--window-ms", "1000", "--hop-ms", "600000"},
         [](const Cli& c) {
             // The bounds are inclusive. This row takes the lowest window and the highest hop, and
             // the next one takes the opposite ends.
             EXPECT_EQ(as<Tracklist>(c).matching.window_ms, 1000u);
             EXPECT_EQ(as<Tracklist>(c).matching.hop_ms, 600000u);
         }},
        {"ceilings at the ends of their range", {"process", "i.wav", "-o", "o.wav", "--true-peak=-60", "--hop-ms=100",
                                                 "--window-ms=600000"},
         [](const Cli& c) {
             // -60 is the lowest ceiling allowed. It is written with "=" because a value that
             // starts with a dash is not accepted after a blank.
             EXPECT_EQ(as<Process>(c).level.true_peak, -60.0f);
             EXPECT_EQ(as<Process>(c).matching.hop_ms, 100u);
         }},
        {"a ceiling at full scale", {"normalize", "i.wav", "-o", "o.wav", "--true-peak", "0"},
         [](const Cli& c) { EXPECT_EQ(as<Normalize>(c).level.true_peak, 0.0f); }},
        {"negative levelling values with =", {"normalize", "in.wav", "-o", "out.wav", "--target-lufs=-16",
                                              "--true-peak=-2.5", "--max-boost=1e1"},
         [](const Cli& c) {
             // Covers a negative whole number, a negative fraction and an exponent, where 1e1
             // reads as 10. max_cut is not on the line and must keep its default of 12, which
             // shows that setting some of the group leaves the rest alone.
             const auto& n = as<Normalize>(c);
             EXPECT_EQ(n.level.target_lufs, -16.0f);
             EXPECT_EQ(n.level.true_peak, -2.5f);
             EXPECT_EQ(n.level.max_boost, 10.0f);
             EXPECT_EQ(n.level.max_cut, 12.0f);
         }},
        {"not-a-number and infinity pass the parser", {"normalize", "in.wav", "-o", "o.wav", "--tau", "nan",
                                                       "--max-cut", "inf", "--max-boost=-INFINITY"},
         [](const Cli& c) {
             // These three options have no range, so special floats reach the command. NaN
             // compares unequal even to itself, hence isnan instead of EXPECT_EQ.
             const auto& n = as<Normalize>(c);
             EXPECT_TRUE(std::isnan(n.level.tau));
             EXPECT_EQ(n.level.max_cut, INFINITY);
             EXPECT_EQ(n.level.max_boost, -INFINITY);
         }},
        {"tracklist output is optional", {"tracklist", "set.wav"}, [](const Cli& c) {
             // A missing output is no error for this command, unlike for `process` and
             // `normalize`.
             EXPECT_FALSE(as<Tracklist>(c).output);
             EXPECT_EQ(as<Tracklist>(c).matching.hop_ms, 4000u);
         }},
        {"tracklist with output and matching", {"tracklist", "set.wav", "--window-ms", "6000", "-o", "out/mix.flac"},
         [](const Cli& c) {
             EXPECT_EQ(as<Tracklist>(c).output, Path("out/mix.flac"));
             EXPECT_EQ(as<Tracklist>(c).matching.window_ms, 6000u);
         }},
        {"process", {"process", "-o", "l.wav", "in.wav", "--hop-ms", "2000"}, [](const Cli& c) {
             // The option comes before the positional here, so the input has to be found by its
             // kind and not by its place on the line.
             EXPECT_EQ(as<Process>(c).input, Path("in.wav"));
             EXPECT_EQ(as<Process>(c).output, Path("l.wav"));
             EXPECT_EQ(as<Process>(c).matching.hop_ms, 2000u);
         }},
        {"identify with an empty token", {"identify", "set.wav", "--token", ""}, [](const Cli& c) {
             // An empty token counts as given, so the command can tell it from a missing one.
             EXPECT_EQ(as<Identify>(c).token, "");
             EXPECT_FALSE(as<Identify>(c).output);
         }},
        {"mixcloud-check", {"mixcloud-check", "set.wav"}, [](const Cli& c) {
             EXPECT_FALSE(as<MixcloudCheck>(c).subscriber);
         }},
        {"mixcloud-check --subscriber", {"mixcloud-check", "--subscriber", "set.wav"}, [](const Cli& c) {
             EXPECT_TRUE(as<MixcloudCheck>(c).subscriber);
         }},
        {"-- ends the options", {"normalize", "-o", "o.wav", "--", "-in.wav"}, [](const Cli& c) {
             // After "--" a word with a leading dash is a plain positional, which is the way to
             // name such a file.
             EXPECT_EQ(as<Normalize>(c).input, Path("-in.wav"));
         }},
        {"a path that is not UTF-8 is kept as bytes", {"status", "--db", "lib\xff"}, [](const Cli& c) {
             // The byte 0xff cannot occur in UTF-8. Paths keep it, whereas text options such as
             // --token refuse it in the table of refused lines.
             EXPECT_EQ(c.db->string(), "lib\xff");
         }},
    };
    for (const Accepted& c : cases) {
        SCOPED_TRACE(c.name);
        auto cli = parse_words(c.words);
        // Has to be an ASSERT, since the next line dereferences the result. A failure leaves the
        // whole test, so the rows after it do not run.
        ASSERT_TRUE(cli.has_value()) << cli.error().text;
        c.check(*cli);
    }
}

// One command line that must end the run. `contains` is a fragment to be found anywhere in the
// text, which keeps rows independent of the wording around it.
struct Refused {
    const char* name;
    std::vector<std::string> words;
    int status;
    bool to_stdout;
    std::string contains;
};

// Status and stream go together in these rows: 0 with standard output for help and version, 2 with
// standard error for the rest. The out-of-range rows use the first value that no longer fits, such
// as 65536 for a 16-bit pair, and the range rows include near misses such as a hop of 99 and a
// ceiling of 0.1.
TEST(Grammar, HelpVersionAndUsageErrors) {
    const Refused cases[] = {
        {"nothing at all shows the help on stderr", {}, 2, false, "Usage: vantorell [OPTIONS] <COMMAND>"},
        {"--help", {"--help"}, 0, true, "Commands:\n  devices "},
        {"-V", {"-V"}, 0, true, "vantorell 0.2.6\n"},
        {"--version", {"--version"}, 0, true, "vantorell 0.2.6\n"},
        {"help", {"help"}, 0, true, "mixcloud-check  Check a tracklist against Mixcloud Featured Artist Rules"},
        {"help of a subcommand", {"help", "index"}, 0, true,
         "--max-minutes <MAX_MINUTES>  Skip files longer than this. Recorded sets are not tracks [default: 15]"},
        {"subcommand -h", {"status", "-h"}, 0, true, "How many tracks are in the library"},
        {"help wins over missing arguments", {"normalize", "--help"}, 0, true, "[default: -14]"},
        {"options but no subcommand", {"--db", "lib"}, 2, false, "requires a subcommand"},
        {"unknown subcommand with a suggestion", {"stauts"}, 2, false,
         "unrecognized subcommand 'stauts'\n\n  tip: a similar subcommand exists: 'status'"},
        {"unknown subcommand far from any", {"zzz"}, 2, false, "unrecognized subcommand 'zzz'\n\nUsage:"},
        {"help of an unknown subcommand", {"help", "recrod"}, 2, false, "a similar subcommand exists: 'record'"},
        {"negative value after a blank", {"normalize", "a.wav", "-o", "b.wav", "--target-lufs", "-16"}, 2, false,
         "'--target-lufs=-16'"},
        {"negative max-cut after a blank", {"process", "a.wav", "-o", "b.wav", "--max-cut", "-3"}, 2, false,
         "'--max-cut=-3'"},
        {"u16 out of range", {"record", "-o", "t.wav", "--pair", "65536"}, 2, false,
         "invalid value '65536' for '--pair <PAIR>'"},
        {"u32 out of range", {"record", "-o", "t.wav", "--rate", "4294967296"}, 2, false, "'--rate <RATE>'"},
        {"u64 out of range", {"index", "m", "--max-minutes", "18446744073709551616"}, 2, false, "too large"},
        {"not a number", {"tracklist", "s.wav", "--min-votes", "eight"}, 2, false, "invalid value 'eight'"},
        {"a sign is no decimal integer", {"tracklist", "s.wav", "--hop-ms=+5"}, 2, false, "invalid value '+5'"},
        {"not a float", {"normalize", "a", "-o", "b", "--tau", "6s"}, 2, false, "invalid value '6s' for '--tau <TAU>'"},
        {"empty output path", {"tracklist", "s.wav", "-o", ""}, 2, false, "invalid value '' for '--output <OUTPUT>': a path cannot be empty"},
        {"empty input path", {"mixcloud-check", ""}, 2, false, "invalid value '' for '<INPUT>'"},
        {"version flag on a subcommand", {"record", "-V"}, 2, false, "unexpected argument '-V' found"},
        {"a flag takes no value", {"record", "-o", "t.wav", "--process=yes"}, 2, false,
         "unexpected value 'yes' for '--process'"},
        {"unknown option", {"status", "--verbose"}, 2, false, "unexpected argument '--verbose' found"},
        {"an option of another subcommand", {"status", "--subscriber"}, 2, false, "unexpected argument '--subscriber'"},
        {"extra positional", {"identify", "a.wav", "b.wav"}, 2, false, "unexpected argument 'b.wav' found"},
        {"missing input", {"identify"}, 2, false, "the following required arguments were not provided:\n  <INPUT>"},
        {"missing required output", {"process", "in.wav"}, 2, false, "--output <OUTPUT>"},
        {"missing index path", {"index"}, 2, false, "<PATH>"},
        {"option without its value", {"tracklist", "s.wav", "-o"}, 2, false,
         "a value is required for '--output <OUTPUT>' but none was supplied"},
        {"the same option twice", {"--db", "a", "status", "--db", "b"}, 2, false, "cannot be used multiple times"},
        {"text that is not UTF-8", {"identify", "s.wav", "--token", "t\xff"}, 2, false, "invalid UTF-8"},
        {"device that is not UTF-8", {"record", "-o", "t.wav", "-d", "\xc3"}, 2, false, "invalid UTF-8"},
        // Values that give nonsense instead of a result are refused with their range.
        {"no window", {"tracklist", "s.wav", "--window-ms", "0"}, 2, false,
         "invalid value '0' for '--window-ms <WINDOW_MS>': the value has to lie between 1000 and 600000"},
        {"no hop", {"tracklist", "s.wav", "--hop-ms", "0"}, 2, false,
         "invalid value '0' for '--hop-ms <HOP_MS>': the value has to lie between 100 and 600000"},
        {"a window of an hour", {"process", "i.wav", "-o", "o.wav", "--window-ms=3600000"}, 2, false,
         "between 1000 and 600000"},
        {"a hop too short in record", {"record", "-o", "t.wav", "--hop-ms", "99"}, 2, false, "between 100 and 600000"},
        {"a ceiling far above full scale", {"normalize", "a.wav", "-o", "b.wav", "--true-peak", "100"}, 2, false,
         "invalid value '100' for '--true-peak <TRUE_PEAK>': the value has to lie between -60 and 0"},
        {"a ceiling just above full scale", {"process", "i.wav", "-o", "o.wav", "--true-peak=0.1"}, 2, false,
         "between -60 and 0"},
        {"a ceiling that is no number", {"normalize", "a.wav", "-o", "b.wav", "--true-peak", "nan"}, 2, false,
         "between -60 and 0"},
        {"an infinite ceiling", {"normalize", "a.wav", "-o", "b.wav", "--true-peak=-inf"}, 2, false,
         "between -60 and 0"},
    };
    for (const Refused& c : cases) {
        SCOPED_TRACE(c.name);
        auto cli = parse_words(c.words);
        ASSERT_FALSE(cli.has_value());
        EXPECT_EQ(cli.error().status, c.status);
        EXPECT_EQ(cli.error().to_stdout, c.to_stdout);
        // The full text is printed on failure, because the fragment alone would not show what was
        // said instead.
        EXPECT_NE(cli.error().text.find(c.contains), std::string::npos) << cli.error().text;
        // A bare call also ends with status 2, but its text is the help and not a message, so it
        // is left out of the prefix check.
        if (c.status == 2 && !c.words.empty()) {
            EXPECT_TRUE(cli.error().text.starts_with("error: "));
        }
    }
}

TEST(Grammar, HelpTextsListEveryArgumentInOrder) {
    // Help arrives as the error side of the result, so a successful help request is a parse
    // without a value.
    auto help = parse_words({"tracklist", "--help"});
    ASSERT_FALSE(help);
    const std::string& text = help.error().text;
    // The matching group stands between the input and the output.
    const auto window = text.find("--window-ms <WINDOW_MS>  [default: 12000]");
    const auto votes = text.find("--min-votes <MIN_VOTES>  [default: 8]");
    const auto output = text.find("-o, --output <OUTPUT>");
    // These checks must come before the order checks. npos is the largest value of its type, so a
    // missing output would still satisfy votes < output.
    ASSERT_NE(window, std::string::npos);
    ASSERT_NE(votes, std::string::npos);
    ASSERT_NE(output, std::string::npos);
    // Two comparisons fix the order of the three: the window before the votes, and the votes
    // before the output.
    EXPECT_LT(window, votes);
    EXPECT_LT(votes, output);

    auto record = parse_words({"help", "record"});
    ASSERT_FALSE(record);
    // A sample of the record help, drawn from its own options and both shared groups, so dropping
    // either group would show up here.
    for (const char* piece : {"Record a stereo pair until ctrl-c", "[default: 1]", "[default: 48000]", "[default: wav]",
                              "[default: -1]", "[default: 6]", "--process  ", "Stop after this many seconds"}) {
        EXPECT_NE(record.error().text.find(piece), std::string::npos) << piece;
    }
    // Version belongs to the program alone; `record -V` is refused in the table above, and the
    // subcommand's help must not offer it.
    EXPECT_EQ(record.error().text.find("--version"), std::string::npos);
}

// Calls value_of on an empty map, a state the table rows do not reach because a parse fills in the
// default of target_lufs. The message names the id with its underscore, not the option as typed,
// since the map knows only ids.
TEST(Grammar, ReaderNamesAMissingValue) {
    std::map<std::string, Value, std::less<>> values;
    auto missing = value_of<float>(values, "target_lufs");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().status, 2);
    EXPECT_EQ(missing.error().text, "error: the following required argument was not provided: target_lufs\n");
}

// The built program: streams and exit statuses as a shell sees them.
TEST(Program, StreamsAndExitStatus) {
    using vantorell_testing::run;
    // The macro must be defined as the program's path when this test is compiled.
    const std::string program = VANTORELL_BINARY;

    // Both calls give the same help text but differ in stream and status: asking for help is a
    // success, while leaving out the command is a usage error.
    auto bare = run({program});
    auto help = run({program, "--help"});
    EXPECT_EQ(bare.exit_code, 2);
    EXPECT_EQ(bare.out, "");
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_EQ(help.err, "");
    // Equality across the two streams shows that the bare call prints the complete help and
    // nothing besides.
    EXPECT_EQ(bare.err, help.out);

    auto help_identify = run({program, "help", "identify"});
    auto identify_help = run({program, "identify", "--help"});
    EXPECT_EQ(help_identify.exit_code, 0);
    // Both spellings of a help request must give identical output, so neither may grow a text of
    // its own.
    EXPECT_EQ(help_identify.out, identify_help.out);
    EXPECT_NE(help_identify.out.find("AudD token."), std::string::npos);

    auto version = run({program, "-V"});
    EXPECT_EQ(version.exit_code, 0);
    // Compared whole, newline included, where the table row only looks for a fragment. It has to
    // change together with the version in build_grammar.
    EXPECT_EQ(version.out, "vantorell 0.2.6\n");

    // The empty output path is refused during parsing, before any command runs, so set.wav need
    // not exist for this check.
    auto usage = run({program, "tracklist", "set.wav", "-o", ""});
    EXPECT_EQ(usage.exit_code, 2);
    EXPECT_EQ(usage.out, "");
    EXPECT_TRUE(usage.err.starts_with("error: invalid value ''"));
}

} // namespace
} // namespace vantorell_cli
