/*
 * Turns the program's arguments into Matches as a Grammar table describes them, or into a
 * ParseExit with the status and text to end on. The Parser reads the words once from left to
 * right, sends each to the handler for its form, and converts and stores values as they come;
 * finish() then reports missing arguments and fills in defaults. Options are looked up in the
 * subcommand chosen so far, so a subcommand's own options have to follow its name. Help pages and
 * error messages are built from the same table, and asked-for help or version text ends with
 * status 0, errors with 2.
 */
#include "cli/parser.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <set>
#include <type_traits>

#include <fmt/format.h>

#include "base/text.h"

namespace vantorell_cli {
namespace {

constexpr std::string_view kHelpAbout = "Print this message or the help of the given subcommand(s)";

// Typed words can hold bytes that are not valid UTF-8, so they pass through here before they
// become part of a message.
std::string shown(std::string_view word) { return vantorell_base::lossy_utf8(word); }

// "--name <VALUE>", "-o, --output <OUTPUT>" or "<INPUT>", as errors name an argument.
std::string arg_name(const Arg& arg) {
    if (arg.positional()) return fmt::format("<{}>", arg.value_name);
    // An argument with no long name is known by its letter, as in "-o <OUTPUT>". Flags take no
    // value and so show none.
    std::string name = arg.long_name.empty() ? fmt::format("-{}", arg.short_name) : fmt::format("--{}", arg.long_name);
    if (arg.type != ValueType::Flag) name += fmt::format(" <{}>", arg.value_name);
    return name;
}

// The left column of an option in the help.
std::string help_column(const Arg& arg) {
    if (arg.positional()) return fmt::format("<{}>", arg.value_name);
    // Four blanks take the place of "-o, ", which keeps the long names in one column.
    std::string out = arg.short_name ? fmt::format("-{}, ", arg.short_name) : std::string("    ");
    out += fmt::format("--{}", arg.long_name);
    if (arg.type != ValueType::Flag) out += fmt::format(" <{}>", arg.value_name);
    return out;
}

// Required options are spelled out ahead of the positionals, whatever their order in the table;
// optional ones are covered by [OPTIONS]. A positional that may be left out stands in square
// brackets.
std::string usage_line(const Grammar& grammar, const Subcommand* sub) {
    if (sub == nullptr) return fmt::format("{} [OPTIONS] <COMMAND>", grammar.name);
    std::string out = fmt::format("{} {} [OPTIONS]", grammar.name, sub->name);
    for (const Arg& arg : sub->args) {
        if (!arg.positional() && arg.required) out += " " + arg_name(arg);
    }
    for (const Arg& arg : sub->args) {
        if (arg.positional()) out += arg.required ? fmt::format(" <{}>", arg.value_name) : fmt::format(" [{}]", arg.value_name);
    }
    return out;
}

// A flag shows no default, since finish() sets an absent flag to false without looking at
// default_text.
std::string with_default(const Arg& arg) {
    std::string text(arg.help);
    if (arg.default_text && arg.type != ValueType::Flag) {
        if (!text.empty()) text += ' ';
        text += fmt::format("[default: {}]", *arg.default_text);
    }
    return text;
}

// Rows of a two-column section, the right column aligned two blanks after the longest left one.
void append_rows(std::string& out, const std::vector<std::pair<std::string, std::string>>& rows) {
    std::size_t width = 0;
    for (const auto& row : rows) width = std::max(width, vantorell_base::char_count(row.first));
    for (const auto& [left, right] : rows) {
        // Without right-hand text the left column is not padded, so the line has no trailing
        // blanks. Its length still counts towards the common width.
        if (right.empty()) {
            out += fmt::format("  {}\n", left);
        } else {
            out += fmt::format("  {}  {}\n", vantorell_base::pad_right(left, width), right);
        }
    }
}

// Builds the errors that end with status 2. The subcommand picks the usage line, and null gives
// the program's own; an empty tip leaves out the whole tip block.
ParseExit usage_error(const Grammar& grammar, const Subcommand* sub, std::string message, std::string tip = {}) {
    std::string text = fmt::format("error: {}\n", message);
    if (!tip.empty()) text += fmt::format("\n  tip: {}\n", tip);
    text += fmt::format("\nUsage: {}\n\nFor more information, try '--help'.\n", usage_line(grammar, sub));
    return {2, std::move(text), false};
}

// Levenshtein distance over bytes, kept in a single row. When line i starts, row[j] is the
// distance from the first i-1 bytes of a to the first j of b, and the line rewrites it in place
// for i bytes. "ouput" against "output" gives 1, for one insertion.
std::size_t edit_distance(std::string_view a, std::string_view b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            // Saved before it is overwritten, because the next column needs it as its diagonal.
            const std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// The closest name when it is close enough to be a likely typo: at most two edits (one for short
// words), or the typed word is the beginning of the name.
std::optional<std::string_view> similar(std::string_view typed, const std::vector<std::string_view>& names) {
    std::optional<std::string_view> best;
    std::size_t best_distance = std::numeric_limits<std::size_t>::max();
    for (std::string_view name : names) {
        std::size_t distance = edit_distance(typed, name);
        // A beginning counts as one edit however much is missing: "trac" is five letters short of
        // "tracklist" but is still offered. Below three letters too many names would fit.
        if (typed.size() >= 3 && name.starts_with(typed)) distance = std::min<std::size_t>(distance, 1);
        // Strictly smaller, so the earlier name wins a tie.
        if (distance < best_distance) {
            best_distance = distance;
            best = name;
        }
    }
    const std::size_t allowed = typed.size() <= 3 ? 1 : 2;
    if (best && best_distance <= allowed) return best;
    return std::nullopt;
}

template <class T>
std::expected<T, std::string> parse_unsigned(std::string_view text) {
    if (text.empty()) return std::unexpected("cannot parse integer from empty string");
    // Digits only, so a sign or a blank, as in "+5" or " 5", is refused before the conversion.
    if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::unexpected("invalid digit found in string");
    }
    T value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The limit is that of T: 65536 is too large for a 16-bit value and fine for a 32-bit one.
    if (ec == std::errc::result_out_of_range) return std::unexpected("number too large to fit in target type");
    if (ec != std::errc() || end != text.data() + text.size()) return std::unexpected("invalid digit found in string");
    return value;
}

// Decimal text to a 32-bit float: sign, fraction, exponent, "inf", "infinity" and "nan" in any
// letter case. Values beyond the float range become infinite, values too small become zero.
std::expected<float, std::string> parse_float(std::string_view text) {
    std::string_view digits = text;
    bool negative = false;
    // The sign is taken off by hand because from_chars does not accept a leading plus.
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    // from_chars would accept a second sign or "nan(...)" payloads only in some cases; refuse them here.
    if (digits.empty() || digits.front() == '+' || digits.front() == '-') return std::unexpected("invalid float literal");
    float value = 0.0f;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // Text left over after the number, as in "1.5x", is an error. Out of range is let through here
    // and settled below.
    if (end != digits.data() + digits.size() || (ec != std::errc() && ec != std::errc::result_out_of_range)) {
        return std::unexpected("invalid float literal");
    }
    // from_chars reports too large and too small with the same code and leaves the value alone, so
    // the text is read again as a double, which tells them apart. "1e39" becomes infinity when
    // narrowed and "1e-60" becomes zero.
    if (ec == std::errc::result_out_of_range) {
        double wide = 0.0;
        auto [wide_end, wide_ec] = std::from_chars(digits.data(), digits.data() + digits.size(), wide);
        if (wide_ec == std::errc() && wide_end == digits.data() + digits.size()) {
            value = static_cast<float>(wide);
        } else {
            // Beyond even the range of a double the sign of the exponent decides: "1e-400" gives
            // zero and "1e400" infinity.
            const auto e = digits.find_first_of("eE");
            const bool tiny = e != std::string_view::npos && e + 1 < digits.size() && digits[e + 1] == '-';
            value = tiny ? 0.0f : std::numeric_limits<float>::infinity();
        }
    }
    return negative ? -value : value;
}

template <class T>
std::expected<Value, std::string> as_value(std::expected<T, std::string> parsed) {
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    return Value(*parsed);
}

// Checks the form of the text for the argument's type; the permitted range is left to convert().
// An empty path is refused, while an empty text is a valid value.
std::expected<Value, std::string> convert_type(const Arg& arg, std::string_view text) {
    switch (arg.type) {
    case ValueType::Path:
        if (text.empty()) return std::unexpected("a path cannot be empty");
        return Value(std::filesystem::path(std::string(text)));
    case ValueType::Text:
        return Value(std::string(text));
    case ValueType::U16:
        return as_value(parse_unsigned<std::uint16_t>(text));
    case ValueType::U32:
        return as_value(parse_unsigned<std::uint32_t>(text));
    case ValueType::U64:
        return as_value(parse_unsigned<std::uint64_t>(text));
    case ValueType::Float:
        return as_value(parse_float(text));
    case ValueType::Flag:
        return Value(true);
    }
    return std::unexpected("unknown value type");
}

// Conversion plus range check, used for typed values and for the defaults in the grammar alike, so
// a default outside its own range is refused too.
std::expected<Value, std::string> convert(const Arg& arg, std::string_view text) {
    auto value = convert_type(arg, text);
    if (!value || !arg.range) return value;
    const double number = std::visit(
        [](const auto& v) -> double {
            using V = std::decay_t<decltype(v)>;
            // bool is an arithmetic type in C++, so it has to be excluded by name. Whatever is not
            // a number is compared as 0.
            if constexpr (std::is_arithmetic_v<V> && !std::is_same_v<V, bool>) return static_cast<double>(v);
            else return 0.0;
        },
        *value);
    // Written so that a value that is not a number fails too.
    if (!(number >= arg.range->low && number <= arg.range->high)) {
        return std::unexpected(fmt::format("the value has to lie between {} and {}", arg.range->low, arg.range->high));
    }
    return value;
}

// Good for one run: the position, the ids seen and the matches are never reset, and finish() moves
// the matches out. The grammar and the arguments are referred to, not copied, and must outlive it.
class Parser {
public:
    Parser(const Grammar& grammar, std::span<const std::string> args) : grammar_(grammar), args_(args) {}

    std::expected<Matches, ParseExit> run() {
        // The first word is the program's name, so one word means that nothing was asked for. The
        // help text then comes with status 2, unlike help that was requested.
        if (args_.size() <= 1) return std::unexpected(ParseExit{2, program_help(grammar_), false});
        bool only_positionals = false;
        // The loop header has no step because take() and help_subcommand() may read further words.
        // Whoever reads a word advances next_.
        for (next_ = 1; next_ < args_.size();) {
            const std::string& word = args_[next_++];
            std::optional<ParseExit> stop;
            // The separator works once a subcommand is chosen; before that "--" goes to
            // short_option() and is refused. After it each word is a positional, even a second
            // "--". A lone "-" is a positional with or without it.
            if (!only_positionals && word == "--" && sub_ != nullptr) {
                only_positionals = true;
            } else if (!only_positionals && word.starts_with("--") && word.size() > 2) {
                stop = long_option(word);
            } else if (!only_positionals && word.starts_with('-') && word.size() > 1) {
                stop = short_option(word);
            } else if (sub_ == nullptr) {
                stop = subcommand(word);
            } else {
                stop = positional(word);
            }
            if (stop) return std::unexpected(std::move(*stop));
        }
        // Reached when the words ran out with nothing but global options read. finish() relies on
        // this check, as it uses sub_ without testing it.
        if (sub_ == nullptr) {
            std::string names;
            for (const Subcommand& s : grammar_.subcommands) names += fmt::format("{}, ", s.name);
            names += "help";
            return std::unexpected(usage_error(
                grammar_, nullptr,
                fmt::format("'{}' requires a subcommand but one was not provided\n  [subcommands: {}]", grammar_.name,
                            names)));
        }
        return finish();
    }

private:
    // The subcommand's options come first, so one of them hides a global option of the same name.
    // The pointers lead into the grammar itself, which store() depends on.
    std::vector<const Arg*> options_in_scope() const {
        std::vector<const Arg*> out;
        if (sub_ != nullptr) {
            for (const Arg& a : sub_->args) {
                if (!a.positional()) out.push_back(&a);
            }
        }
        for (const Arg& a : grammar_.global) out.push_back(&a);
        return out;
    }

    // The page depends on what was read so far: "--help" before the subcommand describes the
    // program, after it the subcommand. Parsing stops there, so missing arguments go unreported.
    ParseExit help_exit() const {
        return {0, sub_ ? subcommand_help(grammar_, *sub_) : program_help(grammar_), true};
    }

    ParseExit unexpected(std::string_view word, std::string tip = {}) const {
        return usage_error(grammar_, sub_, fmt::format("unexpected argument '{}' found", shown(word)), std::move(tip));
    }

    std::optional<ParseExit> long_option(const std::string& word) {
        const auto eq = word.find('=');
        // Split at the first "=", so "--output=a=b" has the name "output" and the value "a=b". The
        // count is eq - 2 because the name starts after the two dashes.
        const std::string_view name = std::string_view(word).substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
        std::optional<std::string_view> inline_value;
        // "--output=" gives an empty value, which differs from no value: take() then does not turn
        // to the next word.
        if (eq != std::string::npos) inline_value = std::string_view(word).substr(eq + 1);

        // Built-in names are tried before the grammar's. After a subcommand "version" is looked up
        // like any other name.
        if (name == "help" || (name == "version" && sub_ == nullptr)) {
            if (inline_value) {
                return usage_error(grammar_, sub_,
                                   fmt::format("unexpected value '{}' for '--{}' found; no more were expected",
                                               shown(*inline_value), name));
            }
            if (name == "help") return help_exit();
            return ParseExit{0, fmt::format("{} {}\n", grammar_.name, grammar_.version), true};
        }
        for (const Arg* arg : options_in_scope()) {
            if (arg->long_name == name) return take(*arg, inline_value);
        }
        std::vector<std::string_view> names;
        for (const Arg* arg : options_in_scope()) names.push_back(arg->long_name);
        // Help and version are not in the grammar and have to be added, so that "--hlep" gets a
        // tip as well.
        names.push_back("help");
        if (sub_ == nullptr) names.push_back("version");
        std::string tip;
        if (auto near = similar(name, names)) tip = fmt::format("a similar argument exists: '--{}'", *near);
        return unexpected(word, std::move(tip));
    }

    std::optional<ParseExit> short_option(const std::string& word) {
        const char letter = word[1];
        std::optional<std::string_view> inline_value;
        // Both "-ofile" and "-o=file" mean the value "file". Letters cannot be bundled: the rest
        // of the word is a value, which a flag then refuses.
        if (word.size() > 2) inline_value = std::string_view(word).substr(word[2] == '=' ? 3 : 2);
        if (letter == 'h' || (letter == 'V' && sub_ == nullptr)) {
            if (inline_value) return unexpected(word);
            if (letter == 'h') return help_exit();
            return ParseExit{0, fmt::format("{} {}\n", grammar_.name, grammar_.version), true};
        }
        for (const Arg* arg : options_in_scope()) {
            if (arg->short_name == letter) return take(*arg, inline_value);
        }
        std::string tip;
        // The advice about "--" is given only where the subcommand has a positional that could
        // take the word, as with "-5" or a file name that starts with a dash.
        if (sub_ != nullptr && sub_->args.end() != std::find_if(sub_->args.begin(), sub_->args.end(),
                                                                [](const Arg& a) { return a.positional(); })) {
            tip = fmt::format("to pass '{}' as a value, use '-- {}'", shown(word), shown(word));
        }
        return unexpected(word, std::move(tip));
    }

    // Reads the value of an option found in scope, from the same word or the next one, and stores
    // it. The id is marked as seen first, so a second use is an error even when both values agree.
    std::optional<ParseExit> take(const Arg& arg, std::optional<std::string_view> inline_value) {
        if (seen_.contains(arg.id)) {
            return usage_error(grammar_, sub_, fmt::format("the argument '{}' cannot be used multiple times", arg_name(arg)));
        }
        seen_.insert(arg.id);
        if (arg.type == ValueType::Flag) {
            // A flag is switched on by its presence alone, so "=false" after it is an error and
            // not a way to turn it off.
            if (inline_value) {
                return usage_error(grammar_, sub_,
                                   fmt::format("unexpected value '{}' for '{}' found; no more were expected",
                                               shown(*inline_value), arg_name(arg)));
            }
            return store(arg, Value(true));
        }
        std::string_view text;
        if (inline_value) {
            text = *inline_value;
        } else if (next_ < args_.size() && !(args_[next_].starts_with('-') && args_[next_].size() > 1)) {
            // The next word is taken unless it is longer than one character and starts with a
            // dash. So "-" can be a value after a blank, while a negative number has to be written
            // as "--name=-3".
            text = args_[next_++];
        } else {
            std::string tip;
            // The tip appears only when a following word was turned down for its dash; at the end
            // of the line there is nothing to quote.
            if (next_ < args_.size()) {
                const std::string written = arg.long_name.empty() ? fmt::format("-{}", arg.short_name)
                                                                  : fmt::format("--{}", arg.long_name);
                tip = fmt::format("a value may not start with '-' after a blank; to pass '{}' as the value, write '{}={}'",
                                  shown(args_[next_]), written, shown(args_[next_]));
            }
            return usage_error(grammar_, sub_,
                               fmt::format("a value is required for '{}' but none was supplied", arg_name(arg)),
                               std::move(tip));
        }
        return convert_and_store(arg, text);
    }

    std::optional<ParseExit> convert_and_store(const Arg& arg, std::string_view text) {
        // Only Text has to be valid UTF-8. A path keeps the bytes it was typed with, since file
        // names need not be UTF-8.
        if (arg.type == ValueType::Text && !vantorell_base::is_utf8(text)) {
            return usage_error(grammar_, sub_, fmt::format("invalid UTF-8 was detected in the value of '{}'", arg_name(arg)));
        }
        auto value = convert(arg, text);
        if (!value) {
            return usage_error(grammar_, sub_,
                               fmt::format("invalid value '{}' for '{}': {}", shown(text), arg_name(arg), value.error()));
        }
        return store(arg, std::move(*value));
    }

    std::optional<ParseExit> store(const Arg& arg, Value value) {
        // Compares addresses, not ids, so the argument passed in must be the grammar's own
        // element. A copy of a global option would end up among the subcommand's values.
        const bool global = std::any_of(grammar_.global.begin(), grammar_.global.end(),
                                        [&](const Arg& g) { return &g == &arg; });
        (global ? matches_.global : matches_.values)[std::string(arg.id)] = std::move(value);
        return std::nullopt;
    }

    // Called only while no subcommand is chosen, so a later "help" is an ordinary positional.
    std::optional<ParseExit> subcommand(const std::string& word) {
        if (word == "help") return help_subcommand();
        for (const Subcommand& s : grammar_.subcommands) {
            if (s.name == word) {
                sub_ = &s;
                matches_.subcommand = std::string(s.name);
                return std::nullopt;
            }
        }
        return unknown_subcommand(word);
    }

    ParseExit unknown_subcommand(std::string_view word) const {
        // Built from the table plus "help", which is handled in code and would otherwise never be
        // suggested.
        std::vector<std::string_view> names;
        for (const Subcommand& s : grammar_.subcommands) names.push_back(s.name);
        names.push_back("help");
        std::string tip;
        if (auto near = similar(word, names)) tip = fmt::format("a similar subcommand exists: '{}'", *near);
        return usage_error(grammar_, nullptr, fmt::format("unrecognized subcommand '{}'", shown(word)), std::move(tip));
    }

    // "help" alone, or "help <subcommand>": the help text on standard output.
    std::optional<ParseExit> help_subcommand() {
        if (next_ >= args_.size()) return ParseExit{0, program_help(grammar_), true};
        const std::string& name = args_[next_++];
        // At most one name may follow, and a further word is refused before the name is looked up.
        if (next_ < args_.size()) return unexpected(args_[next_]);
        if (name == "help") {
            return ParseExit{0, fmt::format("{}\n\nUsage: {} help [COMMAND]\n", kHelpAbout, grammar_.name), true};
        }
        for (const Subcommand& s : grammar_.subcommands) {
            if (s.name == name) return ParseExit{0, subcommand_help(grammar_, s), true};
        }
        return unknown_subcommand(name);
    }

    // Positionals are filled in table order, one word each, so their order in the grammar is the
    // order on the command line. A word left when all are taken is an error.
    std::optional<ParseExit> positional(const std::string& word) {
        for (const Arg& arg : sub_->args) {
            if (arg.positional() && !seen_.contains(arg.id)) {
                seen_.insert(arg.id);
                return convert_and_store(arg, word);
            }
        }
        return unexpected(word);
    }

    // Runs once the words are used up. Missing arguments are collected first, so that one message
    // lists them together, and defaults are filled in only after that check.
    std::expected<Matches, ParseExit> finish() {
        std::vector<std::string> missing;
        for (const Arg& arg : sub_->args) {
            if (arg.required && !seen_.contains(arg.id)) missing.push_back(arg_name(arg));
        }
        if (!missing.empty()) {
            std::string list;
            for (const std::string& m : missing) list += fmt::format("\n  {}", m);
            return std::unexpected(
                usage_error(grammar_, sub_, fmt::format("the following required arguments were not provided:{}", list)));
        }
        // Leaves given arguments alone. An absent flag becomes false and an absent option gets its
        // default; an option with neither value nor default has no entry in the map, and the
        // caller has to allow for that.
        auto fill = [&](const Arg& arg, auto& into) -> std::optional<ParseExit> {
            if (seen_.contains(arg.id)) return std::nullopt;
            if (arg.type == ValueType::Flag) {
                into[std::string(arg.id)] = Value(false);
            } else if (arg.default_text) {
                auto value = convert(arg, *arg.default_text);
                // The user typed nothing wrong here: this message means that the grammar holds a
                // default which fails its own type or range.
                if (!value) return usage_error(grammar_, sub_, fmt::format("invalid default for '{}'", arg_name(arg)));
                into[std::string(arg.id)] = std::move(*value);
            }
            return std::nullopt;
        };
        for (const Arg& arg : sub_->args) {
            if (auto stop = fill(arg, matches_.values)) return std::unexpected(std::move(*stop));
        }
        for (const Arg& arg : grammar_.global) {
            if (auto stop = fill(arg, matches_.global)) return std::unexpected(std::move(*stop));
        }
        // matches_ is a member, so without the move it would be copied.
        return std::move(matches_);
    }

    const Grammar& grammar_;
    std::span<const std::string> args_;
    // Index of the first word not yet read; 0 is the program's name.
    std::size_t next_ = 1;
    // Null until the subcommand's name is read. It decides which options exist, what a bare word
    // means and which usage line an error shows.
    const Subcommand* sub_ = nullptr;
    // Ids given on the command line, global and subcommand ones together. An id used in both would
    // make one argument look like a repeat of the other. The views point at the grammar's text.
    std::set<std::string_view> seen_;
    Matches matches_;
};

} // namespace

// The arguments include the program's name in first place, as in argv.
std::expected<Matches, ParseExit> parse(const Grammar& grammar, std::span<const std::string> args) {
    return Parser(grammar, args).run();
}

std::string program_help(const Grammar& grammar) {
    std::string out = fmt::format("{}\n\nUsage: {}\n\nCommands:\n", grammar.about, usage_line(grammar, nullptr));
    std::vector<std::pair<std::string, std::string>> commands;
    for (const Subcommand& s : grammar.subcommands) commands.emplace_back(std::string(s.name), std::string(s.about));
    // "help" and the two options below are handled in code, not in the table, so their rows are
    // added by hand after the grammar's own.
    commands.emplace_back("help", std::string(kHelpAbout));
    append_rows(out, commands);
    out += "\nOptions:\n";
    std::vector<std::pair<std::string, std::string>> options;
    for (const Arg& arg : grammar.global) options.emplace_back(help_column(arg), with_default(arg));
    options.emplace_back("-h, --help", "Print help");
    options.emplace_back("-V, --version", "Print version");
    append_rows(out, options);
    return out;
}

// Own options come before the global ones. There is no row for the version, because the parser
// knows that option only ahead of a subcommand.
std::string subcommand_help(const Grammar& grammar, const Subcommand& sub) {
    std::string out = fmt::format("{}\n\nUsage: {}\n", sub.about, usage_line(grammar, &sub));
    std::vector<std::pair<std::string, std::string>> positionals;
    std::vector<std::pair<std::string, std::string>> options;
    for (const Arg& arg : sub.args) {
        (arg.positional() ? positionals : options).emplace_back(help_column(arg), with_default(arg));
    }
    for (const Arg& arg : grammar.global) options.emplace_back(help_column(arg), with_default(arg));
    options.emplace_back("-h, --help", "Print help");
    // A subcommand without positionals gets no empty heading. The options section needs no such
    // test, as it has at least the help row.
    if (!positionals.empty()) {
        out += "\nArguments:\n";
        append_rows(out, positionals);
    }
    out += "\nOptions:\n";
    append_rows(out, options);
    return out;
}

// For a value found missing outside the parser. It has the status of a usage error but no usage
// line, since no grammar is at hand, and it names the argument by the id passed in.
ParseExit missing_value_error(std::string_view id) {
    return {2, fmt::format("error: the following required argument was not provided: {}\n", id), false};
}

} // namespace vantorell_cli
