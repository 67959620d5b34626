/*
 * Checks the format lookups and the levelled names with one table of cases per test. The three
 * lookup tests first compare whether a value came back and then the value itself, printing the
 * input on failure so that the row can be found. Their tables mix accepted spellings with near
 * misses, which pins how much cleaning each entry point does.
 */
#include "audio/format.h"

#include <gtest/gtest.h>

namespace vantorell_audio {
namespace {

using Kind = AudioFormat::Kind;

// Only the outside of the text is cleaned, so "m p3" and "wav." fail: inner spaces and trailing
// dots stay. "." is emptied by the dot loop, and an empty name matches no row.
TEST(AudioFormat, ParsesNamesAndExtensions) {
    struct Case {
        const char* text;
        std::optional<Kind> expected;
    };
    const Case cases[] = {
        {" .WAV ", AudioFormat::Wav},
        {"wave", AudioFormat::Wav},
        {"..aif", AudioFormat::Aiff},
        {"AIFF", AudioFormat::Aiff},
        {"Flac", AudioFormat::Flac},
        {"mp3", AudioFormat::Mp3},
        {"\u00A0\u2003flac\u3000", AudioFormat::Flac}, // Unicode white space is trimmed
        {"\tmp3\n", AudioFormat::Mp3},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {".", std::nullopt},
        {"wav5", std::nullopt},
        {"ogg", std::nullopt},
        {"m p3", std::nullopt},
        {"wav.", std::nullopt},
        {"\u0130aiff", std::nullopt}, // lower-casing is ASCII only
    };
    for (const Case& c : cases) {
        const auto parsed = AudioFormat::parse(c.text);
        // ASSERT ends the test on a mismatch, so c.expected is dereferenced below only when it
        // holds a value.
        ASSERT_EQ(parsed.has_value(), c.expected.has_value()) << '"' << c.text << '"';
        if (parsed) {
            EXPECT_EQ(Kind(*parsed), *c.expected) << c.text;
        }
    }
}

// A file's extension as the directory listing gives it: only the exact names, in any ASCII case.
TEST(AudioFormat, NamesTheFormatOfAnExtensionAsItStands) {
    struct Case {
        const char* extension;
        std::optional<Kind> expected;
    };
    // " wav" and ".wav" would pass in parse but fail here, because from_extension neither trims
    // nor drops dots.
    const Case cases[] = {
        {"WAVE", AudioFormat::Wav}, {"aif", AudioFormat::Aiff}, {"FlAc", AudioFormat::Flac},
        {"mp3", AudioFormat::Mp3},  {" wav", std::nullopt},     {".wav", std::nullopt},
        {"ogg", std::nullopt},      {"", std::nullopt},         {"\u0130aiff", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto found = AudioFormat::from_extension(c.extension);
        ASSERT_EQ(found.has_value(), c.expected.has_value()) << '"' << c.extension << '"';
        if (found) {
            EXPECT_EQ(Kind(*found), *c.expected) << c.extension;
        }
    }
}

// The row with the bad byte splits its literal, since "\xFFav" would take the a as another hex
// digit. "dir.wav/take" shows that a folder's extension does not count.
TEST(AudioFormat, ReadsTheExtensionOfAPath) {
    struct Case {
        std::string path;
        std::optional<Kind> expected;
    };
    const Case cases[] = {
        {"take.AIFF", AudioFormat::Aiff},
        {"/rec/set-2.wave", AudioFormat::Wav},
        {"dir.flac/take.mp3", AudioFormat::Mp3},
        {"..wav", AudioFormat::Wav},
        {"a.b.flac", AudioFormat::Flac},
        {".flac", std::nullopt},       // a hidden name, not an extension
        {"take", std::nullopt},
        {"dir.wav/take", std::nullopt},
        {"take.", std::nullopt},
        {"..", std::nullopt},
        {"take.ogg", std::nullopt},
        {"take.w\xFF" "av", std::nullopt}, // not valid text
    };
    for (const Case& c : cases) {
        const auto found = AudioFormat::from_path(c.path);
        ASSERT_EQ(found.has_value(), c.expected.has_value()) << c.path;
        if (found) {
            EXPECT_EQ(Kind(*found), *c.expected) << c.path;
        }
    }
}

// A name that is already levelled gets a second ".leveled", as only the last extension is
// replaced.
TEST(AudioFormat, NamesTheLeveledSibling) {
    struct Case {
        std::string path;
        Kind format;
        std::string expected;
    };
    const Case cases[] = {
        {"/rec/set-3.wav", AudioFormat::Flac, "/rec/set-3.leveled.flac"},
        {"x.leveled.wav", AudioFormat::Wav, "x.leveled.leveled.wav"},
        {"/rec/take", AudioFormat::Aiff, "/rec/take.leveled.aiff"},
        {"/rec/.hidden", AudioFormat::Mp3, "/rec/.hidden.leveled.mp3"},
        {"/rec/a.b.aif", AudioFormat::Wav, "/rec/a.b.leveled.wav"},
        {"/rec/\xFF\xFE.wav", AudioFormat::Mp3, "/rec/set.leveled.mp3"}, // stem is not valid text
        {"/", AudioFormat::Wav, "/set.leveled.wav"},                      // no last component
    };
    for (const Case& c : cases) {
        // Native strings are compared because path equality works by components and would ignore a
        // doubled slash.
        EXPECT_EQ(AudioFormat::leveled_sibling(c.path, c.format).native(), c.expected) << c.path;
    }
}

} // namespace
} // namespace vantorell_audio
