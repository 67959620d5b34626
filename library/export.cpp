/*
 * Turns a tracklist into text for people, into a JSON record and into a CUE sheet, writes the
 * three sidecar files and reads the JSON one back. The formatters build whole strings in memory,
 * so write_sidecars can check the record's size before it touches the disk. File names are found
 * by one scan of the path's bytes, which both with_ext and the CUE sheet use. Reading goes through
 * a SAX reader that fills a Tracklist as the parser reports values and stops at the first one that
 * breaks the record's rules.
 */
#include "library/export.h"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/numeric.h"
#include "base/text.h"

namespace vantorell_library::exports {
namespace {

using vantorell_fingerprint::Segment;

constexpr std::string_view no_match_sentence =
    "(no tracks matched \xE2\x80\x94 the mix may be outside the library, or the pitch shift is past the match window)";

// The extent of the file name inside `native`: [start, end). Empty when the path has none.
struct NameSpan {
    // Offsets into the string that was scanned, so they are of use only with that same string;
    // both stay 0 when found is false.
    std::size_t start = 0, end = 0;
    bool found = false;
};

// Walks back from the end, one component at a time. For "sets/mix.wav/" the last slash is dropped
// and the span is [5, 12); for "a/." the "." is passed over and the span is [0, 1), the "a".
NameSpan file_name_span(const std::string& native) {
    std::size_t end = native.size();
    for (;;) {
        while (end > 0 && native[end - 1] == '/') --end;
        if (end == 0) return {};
        // The search starts at the component's last character, which is not a slash after the loop
        // above; end is at least 1 here, so end - 1 cannot wrap.
        const std::size_t slash = native.rfind('/', end - 1);
        const std::size_t start = slash == std::string::npos ? 0 : slash + 1;
        const std::string_view component(native.data() + start, end - start);
        if (component == ".") {
            if (start == 0) return {};  // a leading "." is the current folder, not a name
            end = start;
            continue;
        }
        // A ".." stands for a parent folder whose name the text does not give, so the scan stops
        // instead of taking an earlier component.
        if (component == "..") return {};
        return {start, end, true};
    }
}

// Cleaning comes after the join, so the artist, the separator and the title go through printable
// as one text.
std::string segment_name(const Segment& s) {
    if (s.artist.empty()) return vantorell_base::printable(s.title);
    return vantorell_base::printable(fmt::format("{} - {}", s.artist, s.title));
}

std::string head(std::string_view title, std::string_view description) {
    const std::string_view t = vantorell_base::trim(title);
    const std::string_view d = vantorell_base::trim(description);
    std::string out;
    if (!t.empty()) fmt::format_to(std::back_inserter(out), "{}\n", t);
    if (!d.empty()) fmt::format_to(std::back_inserter(out), "{}\n", d);
    // The blank line parts the head from the list; with nothing written above, the list starts on
    // the first line.
    if (!t.empty() || !d.empty()) out += '\n';
    return out;
}

// Milliseconds are cut off, not rounded: 3,599,999 gives "59:59" and 3,725,000 gives "1:02:05".
// The test is on ms, but the switch to hours falls exactly on second 3600.
std::string chapter_time(std::uint64_t ms) {
    const std::uint64_t seconds = ms / 1000;
    if (ms < 3'600'000) return fmt::format("{}:{:02}", seconds / 60, seconds % 60);
    return fmt::format("{}:{:02}:{:02}", seconds / 3600, seconds / 60 % 60, seconds % 60);
}

// Sum of the segments' lengths; a segment that ends before it starts adds nothing.
std::uint64_t covered_ms(const Tracklist& list) {
    // Lengths are added as they are, without merging, so time shared by two overlapping segments
    // counts for both.
    std::uint64_t covered = 0;
    for (const Segment& s : list.segments)
        covered = vantorell_base::saturating_add(covered, vantorell_base::saturating_sub(s.end_ms, s.start_ms));
    return covered;
}

// Covered share of the recording, in single precision as stored; 0 for an unknown length.
float coverage(const Tracklist& list) {
    if (list.mix_duration_ms == 0) return 0.0f;
    return static_cast<float>(covered_ms(list)) / static_cast<float>(list.mix_duration_ms);
}

// ---- JSON writing -------------------------------------------------------------------------

void append_json_string(std::string& out, std::string_view raw) {
    // The record must stay valid JSON whatever bytes a text holds, and shown as it is (cat, a
    // pager) it must not act on a terminal nor reorder what follows: every control character and
    // bidirectional mark is written as an escape, which reads back as the same text.
    const std::string text = vantorell_base::lossy_utf8(raw);
    out += '"';
    // Decodes one code point per turn. The text is valid UTF-8 after lossy_utf8, so the lead byte
    // alone gives the length and text[i + k] stays inside the string.
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const std::size_t len = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
        char32_t c = len == 1 ? lead : len == 2 ? lead & 0x1F : len == 3 ? lead & 0x0F : lead & 0x07;
        for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            // Four hex digits can name code points up to U+FFFF only, so this form relies on both
            // tests accepting nothing above that.
            if (vantorell_base::is_control(c) || vantorell_base::is_bidi_mark(c))
                fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<unsigned>(c));
            else
                out.append(text, i, len);
        }
        i += len;
    }
    out += '"';
}

// The shortest decimal text that reads back to the same single-precision value: plain notation
// with a decimal point from 1e-6 up to 1e13 (1.0, 0.25, 0.000123), exponent form outside it
// (1e-7, 1.5e20); null when the value is not finite.
void append_json_float(std::string& out, float value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    // The sign is written first and then dropped, so the code below sees positive values only;
    // negative zero comes out as "-0.0".
    if (std::signbit(value)) out += '-';
    value = std::fabs(value);
    if (value == 0.0f) {
        out += "0.0";
        return;
    }
    char buffer[64];
    // Without a precision argument to_chars gives the shortest digits that read back to the same
    // float. Scientific form puts one digit before the point, which makes digits and exponent easy
    // to take apart.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    const std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
    const std::size_t e = text.find('e');
    std::string digits;
    for (const char c : text.substr(0, e))
        if (c != '.') digits += c;
    int exponent = 0;
    std::string_view exponent_text = text.substr(e + 1);
    // from_chars does not accept a leading plus sign, which to_chars writes for exponents of zero
    // and above.
    if (!exponent_text.empty() && exponent_text.front() == '+') exponent_text.remove_prefix(1);
    std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);

    // value = 0.digits x 10^point
    const int length = static_cast<int>(digits.size());
    // For 12.5 the text is "1.25e+01": digits "125", exponent 1, point 2, so two digits stand
    // before the decimal point.
    const int point = exponent + 1;
    const int last = point - length;  // exponent of the last digit
    // A last digit at or above the units place means a whole number: 150 has digits "15", point 3
    // and last 1, so one zero is added, giving "150.0".
    if (last >= 0 && point <= 13) {
        out += digits;
        out.append(static_cast<std::size_t>(last), '0');
        out += ".0";
    } else if (point > 0 && point <= 13) {
        // The point falls inside the digits here, since last is negative, so both parts hold at
        // least one digit.
        out += digits.substr(0, static_cast<std::size_t>(point));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(point));
    } else if (point > -6 && point <= 0) {
        // Zeros fill the gap after the point: 0.000123 has point -3 and gets three of them, while
        // 0.25 has point 0 and gets none.
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else if (length == 1) {
        // A single digit takes no decimal point, as in "1e-7"; point - 1 is the exponent to_chars
        // gave.
        fmt::format_to(std::back_inserter(out), "{}e{}", digits, point - 1);
    } else {
        fmt::format_to(std::back_inserter(out), "{}.{}e{}", digits.substr(0, 1), digits.substr(1), point - 1);
    }
}

// ---- JSON reading -------------------------------------------------------------------------

using Json = nlohmann::json;

// A strict reader of the sidecar record: known members must have their types, required ones
// must be present, and any object with a repeated key rejects the whole record.
class SidecarReader final : public nlohmann::json_sax<Json> {
public:
    // Filled while parsing goes on, so it can hold part of a record after a failure; use it only
    // once the parse has succeeded and complete is true.
    Tracklist list;
    bool complete = false;

private:
    // Other marks an object or array inside a member that is not used; its contents are walked but
    // not stored.
    enum class Frame { Top, Segments, Segment, Other };
    enum class Kind { Null, Bool, Negative, Unsigned, Float, String, Object, Array };

    // One entry for each object or array that is still open. The keys belong to that one object,
    // so the same name may occur again in the next segment.
    struct Open {
        Frame frame;
        std::unordered_set<std::string> keys;
        bool has_start = false, has_end = false;  // Segment
        bool has_duration = false, has_segments = false;  // Top
    };

    // One shape for every kind of parser event. u also carries negative integers as their 64-bit
    // pattern, so look at kind before reading it; text points to the parser's string and is used
    // only during the callback.
    struct Value {
        Kind kind;
        std::uint64_t u = 0;
        double d = 0.0;
        const std::string* text = nullptr;  // the string, or the number's own text
    };

    std::vector<Open> stack_;
    // Set by key() and read by the value that follows it. Array elements have no key, and the
    // Segments frame does not look at this one.
    std::string key_;
    // The stack is empty both before the root and after it has closed; this flag tells the two
    // apart, so that a second root is refused.
    bool root_seen_ = false;

    static std::optional<float> as_float(const Value& v) {
        switch (v.kind) {
        case Kind::Unsigned: return static_cast<float>(v.u);
        case Kind::Negative: return static_cast<float>(static_cast<std::int64_t>(v.u));
        case Kind::Float: {
            // Read the number's text straight into single precision: going through double
            // could round twice and miss the stored value.
            float f = 0.0f;
            const auto r = std::from_chars(v.text->data(), v.text->data() + v.text->size(), f);
            // The whole text must have been taken; if not, the double the parser made is narrowed
            // instead.
            if (r.ec == std::errc{} && r.ptr == v.text->data() + v.text->size()) return f;
            return static_cast<float>(v.d);
        }
        default: return std::nullopt;
        }
    }

    bool push(Frame frame) {
        stack_.push_back(Open{frame, {}});
        return true;
    }

    // Skips a member that the record does not use, whatever its value.
    bool skip(const Value& v) {
        if (v.kind == Kind::Object || v.kind == Kind::Array) return push(Frame::Other);
        return true;
    }

    bool on_value(const Value& v) {
        if (stack_.empty()) {
            if (root_seen_ || v.kind != Kind::Object) return false;
            root_seen_ = true;
            return push(Frame::Top);
        }
        Open& open = stack_.back();
        switch (open.frame) {
        case Frame::Other: return skip(v);
        case Frame::Top:
            if (key_ == "mix_duration_ms") {
                if (v.kind != Kind::Unsigned) return false;
                list.mix_duration_ms = v.u;
                open.has_duration = true;
                return true;
            }
            if (key_ == "segments") {
                if (v.kind != Kind::Array) return false;
                // Set before the push: growing the stack may move its entries, after which the
                // reference `open` would dangle.
                open.has_segments = true;
                return push(Frame::Segments);
            }
            return skip(v);
        case Frame::Segments:
            if (v.kind != Kind::Object) return false;
            list.segments.emplace_back();
            // The number is the size after the append, so the first stored segment gets 1. The
            // file's own members do not set it.
            list.segments.back().index = static_cast<std::uint32_t>(list.segments.size());
            return push(Frame::Segment);
        case Frame::Segment: return segment_member(open, list.segments.back(), v);
        }
        return false;
    }

    // Checks one member of the segment under construction and stores it. A known name with the
    // wrong type returns false, which ends the parse; an unknown name is skipped.
    bool segment_member(Open& open, Segment& s, const Value& v) {
        const auto u64 = [&](std::uint64_t& field) {
            if (v.kind != Kind::Unsigned) return false;
            field = v.u;
            return true;
        };
        const auto u32 = [&](std::uint32_t& field) {
            // The range check comes before the cast, which would otherwise turn 4294967296 into 0.
            if (v.kind != Kind::Unsigned || v.u > std::numeric_limits<std::uint32_t>::max()) return false;
            field = static_cast<std::uint32_t>(v.u);
            return true;
        };
        const auto text = [&](std::string& field) {
            if (v.kind != Kind::String) return false;
            field = *v.text;
            return true;
        };
        // The writer stores a value that is not finite as null: read it as absent.
        const auto number = [&](float& field) {
            // The field keeps the value a new Segment has.
            if (v.kind == Kind::Null) return true;
            const auto f = as_float(v);
            if (!f) return false;
            field = *f;
            return true;
        };
        // The flag takes the result of the conversion, so a member of the wrong type both fails
        // the parse and stays marked as missing.
        if (key_ == "start_ms") return open.has_start = u64(s.start_ms);
        if (key_ == "end_ms") return open.has_end = u64(s.end_ms);
        if (key_ == "artist") return text(s.artist);
        if (key_ == "title") return text(s.title);
        if (key_ == "path") return text(s.path);
        if (key_ == "release") return text(s.release);
        if (key_ == "votes") return u32(s.votes);
        if (key_ == "track_position_ms") return u32(s.track_position_ms);
        if (key_ == "confidence") return number(s.confidence);
        if (key_ == "tempo_ratio") return number(s.tempo_ratio);
        return skip(v);
    }

    // Runs at the end of objects and arrays alike. Required members can be judged only here, since
    // JSON members may come in any order; coverage, names, votes and the rest may be absent.
    bool close() {
        if (stack_.empty()) return false;
        const Open& open = stack_.back();
        if (open.frame == Frame::Segment && !(open.has_start && open.has_end)) return false;
        if (open.frame == Frame::Top) {
            if (!(open.has_duration && open.has_segments)) return false;
            complete = true;
        }
        stack_.pop_back();
        return true;
    }

public:
    bool null() override { return on_value({Kind::Null}); }
    bool boolean(bool) override { return on_value({Kind::Bool}); }
    // The parser sends non-negative integers to number_unsigned, so this kind is refused for times
    // and counts but accepted for the ratio and the confidence.
    bool number_integer(number_integer_t v) override {
        return on_value({Kind::Negative, static_cast<std::uint64_t>(v)});
    }
    bool number_unsigned(number_unsigned_t v) override { return on_value({Kind::Unsigned, v}); }
    bool number_float(number_float_t v, const string_t& text) override {
        return on_value({Kind::Float, 0, v, &text});
    }
    bool string(string_t& v) override { return on_value({Kind::String, 0, 0.0, &v}); }
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override { return on_value({Kind::Object}); }
    bool key(string_t& k) override {
        // insert reports whether the key was new; a repeated one returns false and stops the
        // parse, rather than letting the later value win.
        if (stack_.empty() || !stack_.back().keys.insert(k).second) return false;
        key_ = k;
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return on_value({Kind::Array}); }
    bool end_array() override { return close(); }
    // Returning false makes sax_parse report failure without throwing, so load_sidecar can give
    // its own sentence.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }
};

// ---- CUE sheet ----------------------------------------------------------------------------

std::string cue_file_type(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    // A name without a dot is taken whole as the extension, so a file called just "mp3" gives MP3.
    // Case does not matter, and anything not listed below is declared WAVE.
    const std::string ext = vantorell_base::ascii_lower(dot == std::string_view::npos ? name : name.substr(dot + 1));
    if (ext == "mp3") return "MP3";
    if (ext == "aif" || ext == "aiff") return "AIFF";
    if (ext == "flac") return "FLAC";
    return "WAVE";
}

std::string cue_text(std::string_view text) {
    std::string out = vantorell_base::printable(text);
    for (char& c : out)
        if (c == '"') c = '\'';
    return out;
}

std::string format_cue(const std::filesystem::path& audio, const Tracklist& list) {
    const std::string& native = audio.native();
    const NameSpan span = file_name_span(native);
    // Stays in use when the path has no file name or its name is not valid UTF-8.
    std::string name = "set.wav";
    if (span.found) {
        const std::string_view candidate(native.data() + span.start, span.end - span.start);
        if (vantorell_base::is_utf8(candidate)) name = cue_text(candidate);
    }
    std::string out = fmt::format("PERFORMER \"Vantorell\"\nTITLE \"Set\"\nFILE \"{}\" {}\n", name, cue_file_type(name));
    std::size_t number = 0;
    for (const Segment& s : list.segments) {
        ++number;
        fmt::format_to(std::back_inserter(out), "  TRACK {:02} AUDIO\n    TITLE \"{}\"\n", number, cue_text(s.title));
        if (!s.artist.empty()) fmt::format_to(std::back_inserter(out), "    PERFORMER \"{}\"\n", cue_text(s.artist));
        // 75 frames a second; minutes are never wrapped into hours.
        const std::uint64_t frames = vantorell_base::saturating_mul<std::uint64_t>(s.start_ms, 75) / 1000;
        fmt::format_to(std::back_inserter(out), "    INDEX 01 {:02}:{:02}:{:02}\n", frames / 4500, frames / 75 % 60, frames % 75);
    }
    return out;
}

} // namespace

std::filesystem::path with_ext(const std::filesystem::path& path, std::string_view ext) {
    const std::string& native = path.native();
    const NameSpan span = file_name_span(native);
    if (!span.found) return path;
    const std::string_view name(native.data() + span.start, span.end - span.start);
    // The stem's length is counted from the start of the name, so dots in folder names play no
    // part: "sets/mix.wav" has start 5 and stem "mix", and the cut is at 8. What follows the name,
    // such as a trailing slash, is dropped.
    const std::size_t stem_end = span.start + vantorell_base::split_name(name).stem.size();
    std::string out = native.substr(0, stem_end);
    out += '.';
    out += ext;
    return out;
}

std::string format_plain(const Tracklist& list) {
    if (list.segments.empty()) return fmt::format("{}\n", no_match_sentence);
    std::string out;
    for (const Segment& s : list.segments)
        fmt::format_to(std::back_inserter(out), "{} {}\n", vantorell_base::format_clock(s.start_ms), segment_name(s));
    return out;
}

std::string format_post(const Tracklist& list, std::string_view title, std::string_view description) {
    return head(title, description) + format_plain(list);
}

std::string format_youtube(const Tracklist& list, std::string_view title, std::string_view description) {
    std::string out = head(title, description);
    if (list.segments.empty()) return out + "0:00 Start\n";
    // YouTube takes a chapter list only when it begins at 0:00, so the time before the first match
    // gets a line of its own, named by the title or "Start".
    if (list.segments.front().start_ms != 0) {
        const std::string_view t = vantorell_base::trim(title);
        fmt::format_to(std::back_inserter(out), "0:00 {}\n", t.empty() ? std::string_view("Start") : t);
    }
    for (const Segment& s : list.segments)
        fmt::format_to(std::back_inserter(out), "{} {}\n", chapter_time(s.start_ms), segment_name(s));
    return out;
}

std::string format_review(const Tracklist& list) {
    using vantorell_base::format_clock;
    std::string out;
    for (const Segment& s : list.segments) {
        // The ratio becomes a signed push: 1.03 shows as "+3.0%" and 0.97 as "-3.0%", while 1.01
        // is under the threshold and shows nothing.
        const float push = s.tempo_ratio - 1.0f;
        const std::string tempo = std::fabs(push) >= 0.015f ? fmt::format("  {:+.1f}%", push * 100.0f) : "";
        fmt::format_to(std::back_inserter(out), "{}  {}   {:.0f}%   file {}{}\n", format_clock(s.start_ms),
                       segment_name(s), s.confidence * 100.0f, format_clock(s.track_position_ms), tempo);
    }
    float percent = 0.0f;
    // With an unknown length the percentage stays 0, which avoids a division by zero.
    if (list.mix_duration_ms != 0)
        percent = static_cast<float>(covered_ms(list)) / static_cast<float>(list.mix_duration_ms) * 100.0f;
    fmt::format_to(std::back_inserter(out), "coverage {:.0f}%  \xC2\xB7  {} tracks  \xC2\xB7  {}\n", percent,
                   list.segments.size(), format_clock(list.mix_duration_ms));
    return out;
}

std::string format_json(const Tracklist& list) {
    std::string out = fmt::format("{{\n  \"mix_duration_ms\": {},\n  \"coverage\": ", list.mix_duration_ms);
    // Written for other readers of the file: SidecarReader does not know this member and skips it,
    // so a changed value here does not affect a reload.
    append_json_float(out, coverage(list));
    out += ",\n  \"segments\": [";
    bool first = true;
    for (const Segment& s : list.segments) {
        out += first ? "\n" : ",\n";
        first = false;
        fmt::format_to(std::back_inserter(out), "    {{\n      \"start_ms\": {},\n      \"end_ms\": {},\n      \"artist\": ",
                       s.start_ms, s.end_ms);
        // Names come from tags, imports, services and lists edited by hand: stored cleaned, as the
        // text list and the CUE sheet show them. The path is the file's own name and stays whole.
        append_json_string(out, vantorell_base::printable(s.artist));
        out += ",\n      \"title\": ";
        append_json_string(out, vantorell_base::printable(s.title));
        out += ",\n      \"path\": ";
        append_json_string(out, s.path);
        fmt::format_to(std::back_inserter(out), ",\n      \"votes\": {},\n      \"confidence\": ", s.votes);
        append_json_float(out, s.confidence);
        fmt::format_to(std::back_inserter(out), ",\n      \"track_position_ms\": {},\n      \"tempo_ratio\": ",
                       s.track_position_ms);
        append_json_float(out, s.tempo_ratio);
        out += ",\n      \"release\": ";
        append_json_string(out, vantorell_base::printable(s.release));
        out += "\n    }";
    }
    // An empty list closes on the same line, giving "segments": [], so the record still has the
    // member the reader requires.
    out += first ? "]\n}" : "\n  ]\n}";
    return out;
}

std::expected<void, vantorell_base::IoError> write_sidecars(const std::filesystem::path& audio,
                                                            const Tracklist& list) {
    using vantorell_base::IoError;
    using vantorell_base::path_text;
    // A record that could not be read back is not written, and neither is anything else: the
    // files beside the take keep the list they held.
    std::string json = format_json(list);
    if (json.size() > vantorell_base::max_whole_file_bytes) {
        return std::unexpected(IoError::with_message(fmt::format(
            "the tracklist record would hold more than {} MiB, more than can be read back", vantorell_base::max_whole_file_bytes >> 20)));
    }
    struct File {
        std::filesystem::path path;
        std::string text;
    };
    const File files[] = {{with_ext(audio, "txt"), format_plain(list)},
                          {with_ext(audio, "json"), std::move(json)},
                          {with_ext(audio, "cue"), format_cue(audio, list)}};
    // Every failure names its file; a refusal names it already.
    const auto named = [](const std::filesystem::path& path, const IoError& error) {
        if (error.text().find(path_text(path)) != std::string::npos) return std::unexpected(error);
        return std::unexpected(
            IoError::with_message(fmt::format("could not write {}: {}", path_text(path), error.text()), error.code()));
    };

    // The three are one unit. Every place is looked at and every new file written and synced
    // before any is put in place, so a place that cannot take its file (a folder, a FIFO, a
    // device, a link to one or to nothing) or a full disk leaves all three as they were.
    std::vector<vantorell_base::Replacement> started;
    started.reserve(std::size(files));
    for (const File& file : files) {
        // A link that leads nowhere is not followed to create what it names.
        struct stat info {};
        // lstat looks at the link itself and stat at its target, so only a link whose target is
        // missing gets in here. errno is read straight after stat, the call that set it. A place
        // with nothing there fails lstat and goes on to begin.
        if (::lstat(file.path.c_str(), &info) == 0 && S_ISLNK(info.st_mode) && ::stat(file.path.c_str(), &info) != 0 &&
            errno == ENOENT) {
            return std::unexpected(IoError::with_message(
                fmt::format("{} is a link to {}, which does not exist, so it was not replaced", path_text(file.path),
                            path_text(vantorell_base::replacement_target(file.path))),
                ENOENT));
        }
        auto replacement = vantorell_base::Replacement::begin(file.path);
        if (!replacement) return named(file.path, replacement.error());
        // Entries are added in the order of files, which is why started[i] and files[i] belong
        // together in the loops below.
        started.push_back(std::move(*replacement));
    }
    for (std::size_t i = 0; i < started.size(); ++i) {
        const std::string& text = files[i].text;
        // write may take only part of the text, so the loop goes on from what is done; a call
        // interrupted by a signal is repeated.
        for (std::size_t done = 0; done < text.size();) {
            const ssize_t n = ::write(started[i].fd(), text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return named(files[i].path, IoError::last());
            done += static_cast<std::size_t>(n);
        }
        if (auto synced = started[i].sync(); !synced) return named(files[i].path, synced.error());
    }
    // A loop of its own, entered only after every file has been written and synced; joined to the
    // loop above, it would replace the first file before the last was known to fit.
    for (std::size_t i = 0; i < started.size(); ++i) {
        if (auto committed = started[i].commit(); !committed) return named(files[i].path, committed.error());
    }
    return {};
}

std::expected<std::optional<Tracklist>, LibraryError> load_sidecar(const std::filesystem::path& audio) {
    const std::filesystem::path json = with_ext(audio, "json");
    const auto damaged = [&](std::string_view why) {
        return std::unexpected(LibraryError::message(
            fmt::format("{} could not be read as a tracklist: {}", vantorell_base::path_text(json), why)));
    };
    const auto bytes = vantorell_base::read_capped(json);
    if (!bytes) {
        // Only a missing file counts as having no sidecar; other read failures, such as a denied
        // permission, are reported.
        if (bytes.error().code() == ENOENT) return std::nullopt;
        return std::unexpected(LibraryError::message(bytes.error().text()));
    }
    SidecarReader reader;
    try {
        // The last argument makes the parser refuse text after the root object. complete is set as
        // soon as the root closes, so it would not show such text by itself.
        if (!Json::sax_parse(*bytes, &reader, Json::input_format_t::json, true) || !reader.complete) {
            return damaged("it is not a well-formed tracklist record");
        }
    } catch (const std::exception& e) {
        return damaged(e.what());
    }
    return std::move(reader.list);
}

std::optional<Tracklist> read_sidecar(const std::filesystem::path& audio) {
    auto loaded = load_sidecar(audio);
    // Drops the reason for a failure, so the caller cannot tell a damaged record from a missing
    // one; load_sidecar keeps them apart.
    if (!loaded) return std::nullopt;
    return std::move(*loaded);
}

} // namespace vantorell_library::exports
