/*
 * Validates, decodes, trims, measures, cleans and formats text held as UTF-8 bytes. Validation,
 * repair, trimming and cleaning step through the bytes by the length sequence_length accepts, and
 * decode_at runs only on a sequence it has accepted. Counting, cutting and padding look at single
 * bytes without checking sequences, so they give code points only for well-formed input. No state
 * is kept between calls. trim, take_chars and split_name return views into the caller's bytes,
 * which must outlive the result.
 */
#include "base/text.h"

#include <fmt/format.h>

namespace vantorell_base {
namespace {

// Length of the well-formed UTF-8 sequence at the start of `s`, or 0 when it is ill-formed; on
// 0, `bad` receives the length of the maximal ill-formed subpart (at least 1).
std::size_t sequence_length(std::string_view s, std::size_t& bad) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    // Reads the first byte unchecked, so `s` must not be empty; the callers' loops test their
    // index against the size first.
    const unsigned char b0 = byte(0);
    bad = 1;
    if (b0 < 0x80) return 1;
    std::size_t need;
    // Only the second byte ever gets a narrower range than 80 to BF; that is enough to rule out
    // over-long forms, surrogates and values past U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 3;
        // E0 A0 80 is U+0800, the first value that needs three bytes, and ED 9F BF is U+D7FF, the
        // last before the surrogates.
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t i = 1; i < need; ++i) {
        if (i >= s.size()) return 0;
        const unsigned char b = byte(i);
        const unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
        if (b < l || b > h) return 0;
        // Grows with each accepted byte, so the byte that fails is left for the next call: E2 82
        // 41 gives 0 with `bad` 2, and 41 is then read as a letter.
        bad = i + 1;
    }
    return need;
}

// Checks nothing: `len` must be what sequence_length returned at `i`. C3 A9 gives (3 << 6) | 0x29,
// which is U+00E9.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t len) {
    const auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k])); };
    switch (len) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    }
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

std::size_t lead_length(unsigned char b) {
    return b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
}

} // namespace

bool is_utf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t bad;
        const std::size_t len = sequence_length(bytes.substr(i), bad);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t bad;
        const std::size_t len = sequence_length(bytes.substr(i), bad);
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            // `bad` is at least 1, so the loop ends on any input; the three-byte replacement may
            // grow the result past the reserved size.
            i += bad;
        } else {
            out.append(bytes.substr(i, len));
            i += len;
        }
    }
    return out;
}

std::string_view trim(std::string_view text) {
    // Leading side: decode forward.
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t bad;
        const std::size_t len = sequence_length(text.substr(begin), bad);
        if (len == 0 || !is_white_space(decode_at(text, begin, len))) break;
        begin += len;
    }
    // Trailing side: step back to each code point's lead byte.
    std::size_t end = text.size();
    while (end > begin) {
        // For x E2 80 A8 the start moves back from A8 to E2, the three bytes decode to U+2028, and
        // the end drops to just after x. Four bytes is the longest step.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
        std::size_t bad;
        const std::size_t len = sequence_length(text.substr(start, end - start), bad);
        // The sequence must fill the whole span; otherwise stray continuation bytes at the end
        // would be dropped along with a shorter character before them.
        if (len != end - start || !is_white_space(decode_at(text, start, len))) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

std::size_t char_count(std::string_view text) {
    std::size_t count = 0;
    for (unsigned char c : text) count += (c & 0xC0) != 0x80;
    return count;
}

std::string_view take_chars(std::string_view text, std::size_t count) {
    std::size_t i = 0;
    while (i < text.size() && count > 0) {
        // A sequence cut short at the end can carry `i` past the size, hence the std::min below.
        i += lead_length(static_cast<unsigned char>(text[i]));
        --count;
    }
    return text.substr(0, std::min(i, text.size()));
}

std::string pad_right(std::string_view text, std::size_t width) {
    std::string out(text);
    const std::size_t n = char_count(text);
    if (n < width) out.append(width - n, ' ');
    return out;
}

std::string pad_left(std::string_view text, std::size_t width) {
    const std::size_t n = char_count(text);
    std::string out(n < width ? width - n : 0, ' ');
    out.append(text);
    return out;
}

std::string format_clock(std::uint64_t ms) {
    const std::uint64_t seconds = ms / 1000;
    return fmt::format("{:02}:{:02}:{:02}", seconds / 3600, seconds / 60 % 60, seconds % 60);
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029; }

bool is_bidi_mark(char32_t c) {
    return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

namespace {

// Appends the cleaned form of `text` to `out`, up to `limit` characters ("…" marking a cut);
// `keep` says which control characters stay as they are.
template <class Keep>
void append_clean(std::string& out, std::string_view text, std::size_t limit, Keep keep) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t bad;
        const std::size_t len = sequence_length(text.substr(i), bad);
        const char32_t c = len == 0 ? 0xFFFD : decode_at(text, i, len);
        // Marks are dropped before the limit is tested, so they take up no room and a mark after
        // the last allowed character causes no "…".
        if (is_bidi_mark(c)) {
            i += len;
            continue;
        }
        // Tested only when another character is waiting to go out: text of exactly `limit`
        // characters stays whole, and a cut one holds `limit` plus the "…".
        if (count == limit) {
            out += "\u2026";
            return;
        }
        if (len == 0) out += "\xEF\xBF\xBD";
        else if (is_control(c) && !keep(c)) out += ' ';
        else out.append(text.substr(i, len));
        i += len == 0 ? bad : len;
        ++count;
    }
}

} // namespace

std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_clean(out, text, std::string_view::npos, [](char32_t) { return false; });
    return out;
}

std::string printable_lines(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_clean(out, text, std::string_view::npos, [](char32_t c) { return c == '\n' || c == '\r' || c == '\t'; });
    return out;
}

std::string one_line(std::string_view text, std::size_t limit) {
    std::string out;
    // Nothing is reserved here, as the text may be far longer than the limit.
    append_clean(out, text, limit, [](char32_t) { return false; });
    return out;
}

std::string address_escaped(std::string_view address) {
    std::string out;
    out.reserve(address.size());
    for (const char c : address) {
        const auto b = static_cast<unsigned char>(c);
        // "%" passes unchanged, so escapes already present are not escaped again and a second call
        // changes nothing.
        if (b > 0x20 && b < 0x7F && std::string_view("\"<>\\^`{|}").find(c) == std::string_view::npos) {
            out += c;
        } else {
            fmt::format_to(std::back_inserter(out), "%{:02X}", b);
        }
    }
    return out;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

SplitName split_name(std::string_view name) {
    const auto dot = name.rfind('.');
    // A dot at the end still counts: "set." has an empty extension, which is not the same as
    // std::nullopt.
    if (dot == std::string_view::npos || dot == 0) return {name, std::nullopt};
    return {name.substr(0, dot), name.substr(dot + 1)};
}

} // namespace vantorell_base
