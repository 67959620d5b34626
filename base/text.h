// Small text helpers shared by the components and front ends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantorell_base {

bool is_utf8(std::string_view bytes);

// The bytes with every ill-formed UTF-8 sequence replaced by U+FFFD (one replacement per maximal
// ill-formed subpart, as the Unicode standard recommends).
std::string lossy_utf8(std::string_view bytes);

// Trims Unicode white space (the White_Space property) from both ends of UTF-8 text.
std::string_view trim(std::string_view text);

// Number of code points in UTF-8 text (console columns are counted this way).
std::size_t char_count(std::string_view text);
// The first `count` code points.
std::string_view take_chars(std::string_view text, std::size_t count);
// Pads with spaces on the right to `width` code points; longer text is left whole.
std::string pad_right(std::string_view text, std::size_t width);
std::string pad_left(std::string_view text, std::size_t width);

// ASCII letters lower-cased, every other byte as it is: for extensions, device names and keys
// that compare without regard to case but are not natural-language text.
std::string ascii_lower(std::string_view text);
// ASCII letters upper-cased, every other byte (digits included) as it is.
std::string ascii_upper(std::string_view text);
// Equal once ASCII letters are lower-cased.
bool ascii_iequal(std::string_view a, std::string_view b);

// A file name split at its last dot. A name without a dot, or whose only dot is its first
// character (".wav"), has no extension and is all stem.
struct SplitName {
    std::string_view stem;
    std::optional<std::string_view> extension;
};
SplitName split_name(std::string_view name);

// "HH:MM:SS" of whole hours (not wrapped at 24), minutes and seconds; milliseconds dropped.
std::string format_clock(std::uint64_t ms);

// A character that acts instead of showing where text is printed or stored as text: a control
// character (C0, DEL and the C1 range U+0080 to U+009F) or a line or paragraph separator.
bool is_control(char32_t c);
// A bidirectional formatting character (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to
// U+2069): it reorders what a terminal, a text list or a CUE sheet shows after it.
bool is_bidi_mark(char32_t c);

// The one cleaning of text from outside (file names, tags, imports, service replies, sidecars
// edited by hand) wherever it is printed to the terminal or written out as text: ill-formed UTF-8
// replaced by U+FFFD, every control character replaced by a space (an escape sequence or a line
// feed would act instead of showing) and every bidirectional formatting character left out.
// Linear in the text's size.
std::string printable(std::string_view text);
// The same for a whole console text made of the program's own lines with outside text in them:
// line feeds, carriage returns and tabs are kept, every other control character is a space.
std::string printable_lines(std::string_view text);

// An address from outside made inert where it is shown, copied or handed on: every byte that is
// not a visible ASCII character, and every one that cannot stand in an address as it is (the
// blank, quotation mark, angle brackets, backslash, caret, grave accent, braces and bar), written
// as "%" and two upper-case hexadecimal digits. An address that was already fit stays as it is.
std::string address_escaped(std::string_view address);

// How many characters (code points) a text from outside may take on a status line or a label.
inline constexpr std::size_t line_limit = 300;

// Text from outside (a service's message, a release's notes, a file name) made fit to show as one
// line: cleaned as printable() cleans it, and cut to `limit` characters, "…" marking a cut.
// Linear in what it reads: a text of megabytes costs no more than its first `limit` characters
// (and the marks left out among them).
std::string one_line(std::string_view text, std::size_t limit = line_limit);

} // namespace vantorell_base
