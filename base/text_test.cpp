#include "base/text.h"

#include <optional>
#include <string_view>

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

TEST(Text, TrimsUnicodeWhiteSpaceOnly) {
    EXPECT_EQ(trim("  a b \t\n"), "a b");
    EXPECT_EQ(trim("\xC2\xA0\xE3\x80\x80x\xE2\x80\xA8"), "x");  // NBSP, ideographic space, LS
    EXPECT_EQ(trim("\xE2\x80\x8B" "x"), "\xE2\x80\x8B" "x");   // zero-width space is not white space
    EXPECT_EQ(trim(" \t "), "");
    EXPECT_EQ(trim("\xC3\xA9 "), "\xC3\xA9");
}

TEST(Text, PadsAndCutsByCodePoints) {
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
    EXPECT_EQ(saturating_cast<std::uint64_t>(1.8446744073709552e19), UINT64_MAX);
    EXPECT_EQ(round_to<std::int32_t>(2.5), 3);
    EXPECT_EQ(round_to<std::int32_t>(-2.5), -3);
    EXPECT_EQ(saturating_add<std::uint32_t>(4294967290u, 10u), 4294967295u);
    EXPECT_EQ(saturating_sub<std::uint64_t>(3, 5), 0u);
    EXPECT_EQ(saturating_mul<std::uint64_t>(UINT64_MAX / 2, 3), UINT64_MAX);
}

TEST(Error, OsErrorReadsSystemMessageAndNumber) {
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
