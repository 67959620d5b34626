/*
 * Brings an XML document to UTF-8, cuts it into tag events and decodes attribute values. as_utf8
 * comes first, because PullReader looks for markup as single ASCII bytes and would not find it in
 * UTF-16. Each call of next() moves one position forward through the text, and a stack of open
 * names checks that end tags match. Attributes are split but left escaped, so a caller runs
 * unescape on the raw values it wants. Names and values are views, so the document, or `converted`
 * when that holds it, must stay alive and unchanged while they are used.
 */
#include "library/xml.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>
#include <unicode/ucnv.h>

#include "base/text.h"
#include "library/utf8.h"

namespace vantorell_library::xml {
namespace {

// Exactly the four characters XML counts as white space; std::isspace would depend on the locale
// and also take form feeds.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// `at` must not lie beyond the end, or substr throws; near the end substr gives a shorter piece,
// which then compares unequal.
bool starts_with(std::string_view text, std::size_t at, std::string_view prefix) {
    return text.substr(at, prefix.size()) == prefix;
}

// Decodes "65" and "x41" alike to U+0041. The "x" has to be lower case: "X41" is read as decimal
// and fails at its first character.
std::optional<char32_t> character_reference(std::string_view body) {
    // body is what stands between "&#" and ";"
    int base = 10;
    if (!body.empty() && body.front() == 'x') {
        base = 16;
        body.remove_prefix(1);
    }
    if (body.empty()) return std::nullopt;
    std::uint32_t value = 0;
    const auto r = std::from_chars(body.data(), body.data() + body.size(), value, base);
    // The end pointer has to be reached, so "65a" is refused rather than read as 65. Signs and
    // spaces are refused too, as is a number that overflows 32 bits.
    if (r.ec != std::errc{} || r.ptr != body.data() + body.size()) return std::nullopt;
    // Zero is refused along with what UTF-8 cannot encode: surrogates and values above the last
    // code point.
    if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
    return static_cast<char32_t>(value);
}

// The value of `encoding="..."` in an XML declaration at the start of the document; empty when
// there is none.
std::string_view declared_encoding(std::string_view document) {
    if (!document.starts_with("<?xml")) return {};
    const std::string_view declaration = document.substr(0, document.find("?>"));
    std::size_t at = declaration.find("encoding");
    if (at == std::string_view::npos) return {};
    at += 8;
    while (at < declaration.size() && is_space(declaration[at])) ++at;
    if (at >= declaration.size() || declaration[at] != '=') return {};
    ++at;
    while (at < declaration.size() && is_space(declaration[at])) ++at;
    if (at >= declaration.size() || (declaration[at] != '"' && declaration[at] != '\'')) return {};
    // The closing mark has to be of the same kind as the opening one, so the other kind may stand
    // inside the value.
    const std::size_t close = declaration.find(declaration[at], at + 1);
    if (close == std::string_view::npos) return {};
    return declaration.substr(at + 1, close - at - 1);
}

// An encoding's name as XML spells one: a letter, then letters, digits, ".", "_" and "-".
bool is_encoding_name(std::string_view name) {
    const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    // The name goes on to ICU, where a comma would begin converter options; the permitted letters
    // and signs leave that out, and a NUL that would cut the name short as well.
    if (name.empty() || name.size() > 40 || !letter(name.front())) return false;
    return std::ranges::all_of(name, [&](char c) {
        return letter(c) || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    });
}

// `bytes` converted from `encoding` into `converted`. `declared`: the name was read from a
// declaration in ASCII, so an encoding of wider units cannot be the document's.
std::expected<std::string_view, std::string> convert(std::string_view bytes, std::string_view encoding, bool declared,
                                                     std::string& converted) {
    // ICU needs a terminated string, which a view into the document is not.
    const std::string name(encoding);
    const auto unreadable = [&] {
        return std::unexpected(fmt::format("The export is written in the encoding {}, which cannot be read.", name));
    };
    UErrorCode status = U_ZERO_ERROR;
    UConverter* from = ucnv_open(name.c_str(), &status);
    if (U_FAILURE(status)) return unreadable();
    // This converter is opened only to learn that the encoding exists and how wide its smallest
    // character is: 1 byte for windows-1252, 2 for UTF-16. It is closed before either way out.
    const bool narrow = ucnv_getMinCharSize(from) == 1;
    ucnv_close(from);
    if (declared && !narrow) {
        return std::unexpected(fmt::format("The export declares the encoding {}, but it is not written in it.", name));
    }
    // ICU counts in int32, and the limit leaves room for every input byte to grow to three bytes
    // of UTF-8.
    if (bytes.size() > static_cast<std::size_t>(INT32_MAX / 3)) return unreadable();
    const auto length = static_cast<std::int32_t>(bytes.size());
    status = U_ZERO_ERROR;
    // A first run without a buffer only measures, so a buffer overflow is the expected status
    // here. The single windows-1252 byte E9 needs 2 bytes, C3 A9. The target encoding comes before
    // the source in the arguments.
    const std::int32_t needed = ucnv_convert("UTF-8", name.c_str(), nullptr, 0, bytes.data(), length, &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return unreadable();
    converted.resize(static_cast<std::size_t>(needed));
    // ICU functions return at once when handed a failing status, so the overflow left by the
    // measuring run has to be cleared.
    status = U_ZERO_ERROR;
    // The buffer has exactly the measured size; the missing terminator is a warning to ICU, which
    // U_FAILURE does not count.
    ucnv_convert("UTF-8", name.c_str(), converted.data(), needed, bytes.data(), length, &status);
    if (U_FAILURE(status)) return unreadable();
    return std::string_view(converted);
}

} // namespace

// Tries the evidence in order of strength: a byte order mark, then the zero bytes of UTF-16, then
// the declaration. The view returned points into `document` when nothing had to be converted.
std::expected<std::string_view, std::string> as_utf8(std::string_view document, std::string& converted) {
    const auto starts = [&](std::string_view bytes) { return document.starts_with(bytes); };
    using namespace std::string_view_literals;
    const auto names_utf8 = [](std::string_view name) {
        // ASCII is a subset of UTF-8, so both names share the path that checks the bytes and
        // converts nothing.
        return vantorell_base::ascii_iequal(name, "UTF-8") || vantorell_base::ascii_iequal(name, "UTF8") ||
               vantorell_base::ascii_iequal(name, "US-ASCII") || vantorell_base::ascii_iequal(name, "ASCII");
    };
    // Text read as UTF-8 must be UTF-8 throughout: read any other way, every name with a letter
    // beyond ASCII would be lost.
    if (starts("\xEF\xBB\xBF"sv)) {
        const std::string_view rest = document.substr(3);
        if (vantorell_base::is_utf8(rest)) return rest;
        // A mark put before text that was never converted: the declaration says what it is.
        const std::string_view name = declared_encoding(rest);
        // A declaration that is missing, or that names UTF-8 again, offers no other encoding to
        // try.
        if (is_encoding_name(name) && !names_utf8(name)) return convert(rest, name, true, converted);
        return std::unexpected(
            std::string("The export begins with the mark of UTF-8 but is not written in UTF-8, so its names cannot be read."));
    }
    // UTF-16, by its byte order mark or by the "<?" that a declaration begins with.
    if (starts("\xFE\xFF"sv)) return convert(document.substr(2), "UTF-16BE", false, converted);
    // The two bytes of the mark are cut off, or they would come out as a U+FEFF at the head of the
    // text.
    if (starts("\xFF\xFE"sv)) return convert(document.substr(2), "UTF-16LE", false, converted);
    // The sv suffix keeps the zero bytes. As a plain C string this literal would end at its first
    // byte, and the empty prefix would match every document.
    if (starts("\0<\0?"sv)) return convert(document, "UTF-16BE", false, converted);
    if (starts("<\0?\0"sv)) return convert(document, "UTF-16LE", false, converted);
    const std::string_view name = declared_encoding(document);
    if (name.empty()) {
        if (vantorell_base::is_utf8(document)) return document;
        return std::unexpected(std::string(
            "The export is not written in UTF-8 and does not name the encoding it is written in, so its names cannot be read."));
    }
    if (!is_encoding_name(name)) return std::unexpected(std::string("The export names an encoding that is not one."));
    if (names_utf8(name)) {
        if (vantorell_base::is_utf8(document)) return document;
        return std::unexpected(fmt::format("The export declares the encoding {}, but it is not written in it.", name));
    }
    return convert(document, name, true, converted);
}

// Works in one pass and never looks at its own output again, so "&amp;lt;" gives "&lt;" and not
// "<".
std::expected<std::string, std::string> unescape(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size();) {
        if (raw[i] != '&') {
            out += raw[i++];
            continue;
        }
        // The name is all that stands before the next semicolon, however far: "Tom & Jerry;" is
        // refused for the entity "& Jerry;", while "Tom & Jerry" has no reference at all.
        const std::size_t semicolon = raw.find(';', i + 1);
        if (semicolon == std::string_view::npos) return std::unexpected(std::string("holds an \"&\" that begins no reference"));
        const std::string_view name = raw.substr(i + 1, semicolon - i - 1);
        // As written, made fit to stand in a sentence.
        const auto written = [&] { return vantorell_base::one_line(raw.substr(i, semicolon + 1 - i), 40); };
        if (name == "lt") out += '<';
        else if (name == "gt") out += '>';
        else if (name == "amp") out += '&';
        else if (name == "apos") out += '\'';
        else if (name == "quot") out += '"';
        else if (!name.empty() && name.front() == '#') {
            const auto c = character_reference(name.substr(1));
            if (!c) return std::unexpected(fmt::format("holds {}, which is not a character", written()));
            append_utf8(out, *c);
        } else if (name.empty()) {
            return std::unexpected(std::string("holds an \"&\" that begins no reference"));
        } else {
            return std::unexpected(
                fmt::format("uses the entity {}, which is not one of the five that XML itself defines", written()));
        }
        i = semicolon + 1;
    }
    // Checked on the finished text, which covers the bytes copied through as well as the decoded
    // references.
    if (!vantorell_base::is_utf8(out)) return std::unexpected(std::string("is not UTF-8 text"));
    return out;
}

// Keeps the text for later calls and moves to the end. The offset counts in the document given to
// the reader, so after a conversion it is not an offset in the original bytes.
std::unexpected<std::string> PullReader::fail(std::size_t at, std::string_view what) {
    failed_ = fmt::format("XML error at byte {}: {}", at, what);
    pos_ = doc_.size();
    return std::unexpected(*failed_);
}

std::expected<PullReader::Event, std::string> PullReader::next() {
    // Clearing comes first, so End, Eof and a repeated error carry no attributes, and those of the
    // last tag are gone once next() is called again.
    attributes_.clear();
    if (failed_) return std::unexpected(*failed_);
    for (;;) {
        // Everything before the next "<" is text and is skipped unchecked, stray "&" and ">"
        // included.
        const std::size_t lt = doc_.find('<', pos_);
        if (lt == std::string_view::npos) {  // text up to the end
            pos_ = doc_.size();
            // Eof is given only when every start tag was closed. Further calls then give Eof
            // again, as the position stays at the end.
            if (!open_.empty())
                return fail(doc_.size(), fmt::format("the document ends inside <{}>", vantorell_base::lossy_utf8(open_.back())));
            return Event{Kind::Eof, {}};
        }
        pos_ = lt;
        const auto skip_to = [&](std::string_view close) {
            const std::size_t end = doc_.find(close, pos_);
            if (end == std::string_view::npos) return false;
            pos_ = end + close.size();
            return true;
        };
        if (starts_with(doc_, pos_, "<?")) {
            if (!skip_to("?>")) return fail(lt, "unterminated processing instruction");
        } else if (starts_with(doc_, pos_, "<!--")) {
            // Stepping over the opening keeps its own dashes from closing it: "<!-->" would
            // otherwise pass as a whole comment.
            pos_ += 4;
            if (!skip_to("-->")) return fail(lt, "unterminated comment");
        } else if (starts_with(doc_, pos_, "<![CDATA[")) {
            pos_ += 9;
            if (!skip_to("]]>")) return fail(lt, "unterminated CDATA section");
        } else if (starts_with(doc_, pos_, "<!DOCTYPE")) {
            // Passed over whole, internal subset included; nothing in it is read.
            std::size_t i = pos_ + 9;
            // In <!DOCTYPE a [<!ENTITY x "]>">]> the quotation marks hide the first "]>", depth 1
            // hides the ">" that ends the entity, and the last "]" brings depth back to 0 so that
            // the final ">" ends the loop.
            int depth = 0;
            char quote = 0;
            for (; i < doc_.size(); ++i) {
                const char c = doc_[i];
                if (quote != 0) {
                    if (c == quote) quote = 0;
                } else if (c == '"' || c == '\'') {
                    quote = c;
                } else if (c == '[') {
                    ++depth;
                } else if (c == ']') {
                    // A stray "]" must not take the depth below zero, or the closing ">" would be
                    // missed.
                    if (depth > 0) --depth;
                } else if (c == '>' && depth == 0) {
                    break;
                }
            }
            if (i >= doc_.size()) return fail(lt, "unterminated document type declaration");
            pos_ = i + 1;
        } else if (starts_with(doc_, pos_, "<!")) {
            // Has to follow the three tests for longer openings that also begin with "<!". What is
            // left, such as a lower-case "<!doctype", is an error.
            return fail(lt, "unknown markup declaration");
        } else if (starts_with(doc_, pos_, "</")) {
            return end_tag();
        } else {
            return tag();
        }
    }
}

std::expected<PullReader::Event, std::string> PullReader::end_tag() {
    const std::size_t start = pos_;
    std::size_t i = pos_ + 2;
    while (i < doc_.size() && !is_space(doc_[i]) && doc_[i] != '>') ++i;
    const std::string_view name = doc_.substr(pos_ + 2, i - pos_ - 2);
    while (i < doc_.size() && is_space(doc_[i])) ++i;
    if (i >= doc_.size() || doc_[i] != '>') return fail(start, "malformed end tag");
    // Tested before back() is called, which is undefined on an empty vector.
    if (open_.empty())
        return fail(start, fmt::format("end tag </{}> without a start tag", vantorell_base::lossy_utf8(name)));
    // Only the innermost open element may close: in <a><b></a> the end tag meets "b" and fails.
    if (open_.back() != name)
        return fail(start, fmt::format("end tag </{}> does not match <{}>", vantorell_base::lossy_utf8(name),
                                       vantorell_base::lossy_utf8(open_.back())));
    open_.pop_back();
    pos_ = i + 1;
    return Event{Kind::End, name};
}

std::expected<PullReader::Event, std::string> PullReader::tag() {
    const std::size_t start = pos_;
    // The tag ends at the first ">" outside quotation marks.
    std::size_t i = pos_ + 1;
    char quote = 0;
    for (; i < doc_.size(); ++i) {
        const char c = doc_[i];
        if (quote != 0) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '>') {
            break;
        } else if (c == '<') {
            // Outside quotation marks a "<" usually means the tag before it was never closed, so
            // the error points at the "<" and not at the start of the tag.
            return fail(i, "\"<\" inside a tag");
        }
    }
    if (i >= doc_.size()) return fail(start, "unterminated tag");
    std::string_view body = doc_.substr(start + 1, i - start - 1);
    const bool empty = !body.empty() && body.back() == '/';
    // The slash goes before the name is cut, so <TRACK/> is named "TRACK" and not "TRACK/".
    if (empty) body.remove_suffix(1);
    std::size_t name_end = 0;
    while (name_end < body.size() && !is_space(body[name_end])) ++name_end;
    const std::string_view name = body.substr(0, name_end);
    if (name.empty()) return fail(start, "a tag without a name");
    read_attributes(body.substr(name_end));
    pos_ = i + 1;
    // An empty element is not put on the stack, and no End event follows it.
    if (empty) return Event{Kind::Empty, name};
    open_.push_back(name);
    return Event{Kind::Start, name};
}

// Must be asked once for each attribute, before it is appended: past the limit the question itself
// enters the name in the table.
bool PullReader::repeats_earlier(std::string_view name) {
    // A few attributes are compared one by one; past that, their names go into a table so that
    // each repeat costs one look, however many attributes a tag has.
    if (attributes_.size() < kCompared) {
        return std::ranges::any_of(attributes_, [&](const Attribute& earlier) {
            return earlier.status != Attribute::Status::Malformed && earlier.name == name;
        });
    }
    // An empty table means it was not filled for this tag yet. With 20 well-formed attributes the
    // first 16 are compared directly, the 17th copies those names in, and the rest take one lookup
    // each.
    if (names_.empty()) {
        for (const Attribute& earlier : attributes_) {
            if (earlier.status != Attribute::Status::Malformed) names_.insert(earlier.name);
        }
    }
    return !names_.insert(name).second;
}

// Never fails; what is wrong is marked on the attribute, and the caller decides. A="1" B C=3 A="2"
// gives Ok, Malformed, Malformed and Repeated.
void PullReader::read_attributes(std::string_view text) {
    if (!names_.empty()) {
        if (names_.bucket_count() > kKeptBuckets) names_ = {};
        else names_.clear();
    }
    std::size_t i = 0;
    const std::size_t n = text.size();
    const auto skip_space = [&] {
        while (i < n && is_space(text[i])) ++i;
    };
    for (;;) {
        skip_space();
        if (i >= n) return;
        const std::size_t name_start = i;
        while (i < n && !is_space(text[i]) && text[i] != '=') ++i;
        Attribute attribute{text.substr(name_start, i - name_start), {}, Attribute::Status::Ok};
        skip_space();
        if (i >= n || text[i] != '=') {
            attribute.status = Attribute::Status::Malformed;
            attributes_.push_back(attribute);
            // Nothing is skipped here: i already stands on the next name. Each round moves on,
            // since it takes at least one character of a name or an "=".
            continue;
        }
        ++i;
        skip_space();
        if (i < n && (text[i] == '"' || text[i] == '\'')) {
            const std::size_t close = text.find(text[i], i + 1);
            if (close == std::string_view::npos) {  // only when a quotation mark in the name paired it
                attribute.status = Attribute::Status::Malformed;
                attributes_.push_back(attribute);
                return;
            }
            attribute.raw_value = text.substr(i + 1, close - i - 1);
            i = close + 1;
        } else {
            const std::size_t value_start = i;
            while (i < n && !is_space(text[i])) ++i;
            attribute.raw_value = text.substr(value_start, i - value_start);
            attribute.status = Attribute::Status::Malformed;
        }
        if (attribute.name.empty()) attribute.status = Attribute::Status::Malformed;
        // Only sound attributes are compared, so a malformed one is never called repeated.
        if (attribute.status == Attribute::Status::Ok && repeats_earlier(attribute.name)) {
            attribute.status = Attribute::Status::Repeated;
        }
        attributes_.push_back(attribute);
    }
}

} // namespace vantorell_library::xml
