/*
 * Exercises the text helpers with tables of inputs and expected results, the cleaning functions
 * also with generated text, and the numeric casts and I/O error texts with a few fixed values. The
 * generated test builds each text and the letters that must survive it side by side, and
 * acting_characters supplies both part of its input and the list of what may not remain. Each test
 * builds its own data, so their order does not matter.
 */
#include "base/text.h"

#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/numeric.h"

namespace vantorell_base {
namespace {

TEST(Utf8, LossyReplacesEachMaximalIllFormedSubpart) {
    struct Case {
        std::string input;
        std::string expected;
    };
    // Literals are split after some hex escapes because \x takes every hexadecimal digit that
    // follows, and "\xFFb" would be one escape.
    const Case cases[] = {
        {"plain", "plain"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
        {"\xE2\x82", "\xEF\xBF\xBD"},                      // truncated three-byte sequence: one
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: three
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},          // over-long: two
        {"\xF0\x9F\x8E\xB5", "\xF0\x9F\x8E\xB5"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lossy_utf8(c.input), c.expected) << c.input;
        EXPECT_EQ(is_utf8(c.input), c.input == c.expected) << c.input;
    }
}

// Every control character (C0, DEL, C1, line and paragraph separators) and every bidirectional
// formatting character, in UTF-8.
std::vector<std::string> acting_characters() {
    std::vector<std::string> out;
    const auto utf8 = [](char32_t c) {
        std::string s;
        if (c < 0x80) {
            s += static_cast<char>(c);
        } else if (c < 0x800) {
            s += static_cast<char>(0xC0 | (c >> 6));
            s += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            // U+2028 becomes E2 80 A8. Three bytes suffice, as the highest character encoded here
            // is U+2069.
            s += static_cast<char>(0xE0 | (c >> 12));
            s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            s += static_cast<char>(0x80 | (c & 0x3F));
        }
        return s;
    };
    // NUL is included; it is appended as a char, so the string holds one byte instead of being
    // empty.
    for (char32_t c = 0; c < 0x20; ++c) out.push_back(utf8(c));
    for (char32_t c = 0x7F; c <= 0x9F; ++c) out.push_back(utf8(c));
    for (char32_t c : {0x2028u, 0x2029u, 0x061Cu, 0x200Eu, 0x200Fu, 0x202Au, 0x202Bu, 0x202Cu, 0x202Du, 0x202Eu,
                       0x2066u, 0x2067u, 0x2068u, 0x2069u}) {
        out.push_back(utf8(c));
    }
    return out;
}

TEST(Printable, ControlsBecomeBlanksAndMarksAreLeftOut) {
    struct Case {
        std::string text;
        std::string want;
    };
    // Only the ESC byte of an escape sequence turns into a blank; the rest of it is visible and
    // stays. BEL followed by ESC therefore leaves two blanks.
    const Case cases[] = {
        {"Arlo Venn", "Arlo Venn"},
        {"ev\x1b]0;PWNED\x07\x1b[31m red.flac", "ev ]0;PWNED  [31m red.flac"},
        {"a\tb\nc\rd", "a b c d"},
        {"\xC2\x9B" "31m \x7F", " 31m  "},
        {"\u202EcalF.exe", "calF.exe"},
        {"\u2066Arlo\u200E \u200FVenn\u2069\u202A\u202B\u202C\u202D\u2067\u2068\u061C", "Arlo Venn"},
        {"line\u2028para\u2029end", "line para end"},
        {"bad \xFF bytes", "bad \uFFFD bytes"},
        {"caf\u00E9 \u00A0 \U0001F3B5", "caf\u00E9 \u00A0 \U0001F3B5"},
    };
    for (const Case& c : cases) EXPECT_EQ(printable(c.text), c.want) << c.text;
    // Lines of the program's own keep their breaks; everything else is cleaned alike.
    EXPECT_EQ(printable_lines("\rindexing 1/2  a\x1b[2Jb\u202E\n\tdone\n"), "\rindexing 1/2  a [2Jb\n\tdone\n");
    // a, b, the blank for ESC and seven x make ten; the mark between a and b is not counted.
    EXPECT_EQ(one_line("a\u202Eb\x1b" + std::string(400, 'x'), 10), "ab " + std::string(7, 'x') + "\u2026");
    EXPECT_EQ(one_line("abc\u202E", 3), "abc");
}

// Over generated texts of ordinary letters, acting characters and broken bytes (a fixed seed):
// the cleaned text is valid UTF-8 without one acting character, and the letters stay in order.
TEST(Printable, GeneratedTextsComeOutClean) {
    const std::vector<std::string> acting = acting_characters();
    // U+05D0 is a right-to-left letter and U+200B a zero-width space: close to the marks in effect
    // or number, but both must survive.
    const std::vector<std::string> plain = {"a", "Z", " ", "\u00E9", "\u05D0", "\U0001F3B5", "\u200B"};
    // The standard fixes the output of mt19937 for a seed, and % in place of a distribution keeps
    // the texts the same with every library.
    std::mt19937 random(59);
    for (int n = 0; n < 3000; ++n) {
        std::string text, letters;
        const int pieces = static_cast<int>(random() % 24);
        for (int k = 0; k < pieces; ++k) {
            switch (random() % 4) {
            case 0: text += acting[random() % acting.size()]; break;
            // A lone continuation byte, 80 to BF. Every other piece is a complete sequence, so it
            // can join nothing and gives exactly one U+FFFD.
            case 1: text += static_cast<char>(0x80 + random() % 0x40); letters += "\uFFFD"; break;
            default: {
                const std::string& p = plain[random() % plain.size()];
                text += p;
                letters += p;
            }
            }
        }
        struct Output {
            std::string cleaned;
            bool keeps_breaks;
        };
        // At most 23 characters come out, so the limit of 1000 never cuts and one_line must agree
        // with printable.
        const Output outputs[] = {{printable(text), false}, {printable_lines(text), true}, {one_line(text, 1000), false}};
        for (const Output& o : outputs) {
            ASSERT_TRUE(is_utf8(o.cleaned)) << n << ": " << text;
            for (const std::string& a : acting) {
                if (o.keeps_breaks && (a == "\n" || a == "\r" || a == "\t")) continue;
                // A byte search suffices once the text is known to be valid: in UTF-8 no
                // character's bytes begin inside another's.
                ASSERT_EQ(o.cleaned.find(a), std::string::npos) << n << ": " << text;
            }
            std::string left, want;
            // Blanks are ignored on both sides, since one from the input looks the same as one put
            // in place of a control character.
            for (char c : o.cleaned) {
                if (c != ' ' && c != '\n' && c != '\r' && c != '\t') left += c;
            }
            for (char c : letters) {
                if (c != ' ') want += c;
            }
            ASSERT_EQ(left, want) << n << ": " << text;
        }
    }
}

TEST(Text, AddressesAreEscapedWhereABytesWouldAct) {
    EXPECT_EQ(address_escaped("https://www.example.com/u/show-1/?a=b&c=%41#x~"),
              "https://www.example.com/u/show-1/?a=b&c=%41#x~");
    EXPECT_EQ(address_escaped("/u/\x1b]0;x\x07 \"<>\\^`{|}\x7F"), "/u/%1B]0;x%07%20%22%3C%3E%5C%5E%60%7B%7C%7D%7F");
    EXPECT_EQ(address_escaped("/\u202E\u00E9"), "/%E2%80%AE%C3%A9");
    EXPECT_EQ(address_escaped(""), "");
}

TEST(Text, TrimsUnicodeWhiteSpaceOnly) {
    EXPECT_EQ(trim("  a b \t\n"), "a b");
    EXPECT_EQ(trim("\xC2\xA0\xE3\x80\x80x\xE2\x80\xA8"), "x");  // NBSP, ideographic space, LS
    EXPECT_EQ(trim("\xE2\x80\x8B" "x"), "\xE2\x80\x8B" "x");   // zero-width space is not white space
    EXPECT_EQ(trim(" \t "), "");
    // The step back from the end must take C3 A9 together and leave it.
    EXPECT_EQ(trim("\xC3\xA9 "), "\xC3\xA9");
}

TEST(Text, PadsAndCutsByCodePoints) {
    // Five bytes but three characters, so two blanks are due; counting bytes would add none.
    EXPECT_EQ(pad_right("\xC3\xA9t\xC3\xA9", 5), "\xC3\xA9t\xC3\xA9  ");
    EXPECT_EQ(pad_left("7", 3), "  7");
    EXPECT_EQ(pad_right("toolong", 3), "toolong");
    EXPECT_EQ(take_chars("\xC3\xA9t\xC3\xA9", 2), "\xC3\xA9t");
    EXPECT_EQ(char_count("\xF0\x9F\x8E\xB5x"), 2u);
}

TEST(Text, ClockShowsWholeHoursUnwrapped) {
    EXPECT_EQ(format_clock(0), "00:00:00");
    EXPECT_EQ(format_clock(3'723'000), "01:02:03");
    EXPECT_EQ(format_clock(3'723'999), "01:02:03");
    EXPECT_EQ(format_clock(100ull * 3600 * 1000), "100:00:00");
}

TEST(Numeric, SaturatingCastsAndRounding) {
    EXPECT_EQ(saturating_cast<std::uint32_t>(std::nan("")), 0u);
    EXPECT_EQ(saturating_cast<std::uint32_t>(-5.0), 0u);
    EXPECT_EQ(saturating_cast<std::uint32_t>(1e20), 4294967295u);
    EXPECT_EQ(saturating_cast<std::int32_t>(-1e20f), INT32_MIN);
    // This double is 2^64, one more than the largest 64-bit value.
    EXPECT_EQ(saturating_cast<std::uint64_t>(1.8446744073709552e19), UINT64_MAX);
    EXPECT_EQ(round_to<std::int32_t>(2.5), 3);
    EXPECT_EQ(round_to<std::int32_t>(-2.5), -3);
    // The plain sum, 4294967300, would wrap to 4.
    EXPECT_EQ(saturating_add<std::uint32_t>(4294967290u, 10u), 4294967295u);
    EXPECT_EQ(saturating_sub<std::uint64_t>(3, 5), 0u);
    EXPECT_EQ(saturating_mul<std::uint64_t>(UINT64_MAX / 2, 3), UINT64_MAX);
}

TEST(Error, OsErrorReadsSystemMessageAndNumber) {
    // errno 2 is ENOENT; the words come from the system's message table, so the expected text
    // depends on the platform.
    EXPECT_EQ(IoError::from_errno(2).text(), "No such file or directory (os error 2)");
    EXPECT_EQ(IoError::with_message("unexpected end of file").text(), "unexpected end of file");
}

TEST(Text, AsciiCaseOnly) {
    EXPECT_EQ(ascii_lower("FLAC Xone:43C \xc3\x89"), "flac xone:43c \xc3\x89");  // É is left alone
    EXPECT_EQ(ascii_upper("mp3 flac-24 \xc3\xa9"), "MP3 FLAC-24 \xc3\xa9");  // digits and é are left alone
    EXPECT_TRUE(ascii_iequal("Session", "sESSION"));
    EXPECT_FALSE(ascii_iequal("session", "sessions"));
    EXPECT_FALSE(ascii_iequal("\xc3\x89", "\xc3\xa9"));
}

TEST(Text, SplitNameAtTheLastDot) {
    struct Case {
        const char* name;
        const char* stem;
        // An optional keeps "set." (empty extension) apart from "set" (none).
        std::optional<std::string_view> extension;
    };
    const Case cases[] = {
        {"set.leveled.wav", "set.leveled", "wav"},
        {"set", "set", std::nullopt},
        {".wav", ".wav", std::nullopt},  // a leading dot starts no extension
        {"set.", "set", ""},
        {"", "", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SplitName split = split_name(c.name);
        EXPECT_EQ(split.stem, c.stem);
        EXPECT_EQ(split.extension, c.extension);
    }
}

} // namespace
} // namespace vantorell_base
