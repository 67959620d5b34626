// Bounded fuzzing of the two history readers: mutated session files and XML exports must never
// crash, hang or produce text that is not UTF-8, and whatever they return must make a sound
// tracklist. The iteration counts are fixed, so a run takes the same work every time.
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/text.h"
#include "library/history.h"

namespace vantorell_library::history {
namespace {

// The inverse of the reader's big-endian decoding: each cast keeps the low byte of its shifted
// value.
std::string be32(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

std::string chunk(std::string_view tag, std::string_view payload) {
    return std::string(tag) + be32(static_cast<std::uint32_t>(payload.size())) + std::string(payload);
}

// Four entries that reach both text paths: the 6-byte title is read as big-endian UTF-16 and the
// 5-byte artist as UTF-8. Literals with embedded NULs carry an explicit length, since the plain
// constructor would stop at the first NUL.
std::string serato_seed() {
    std::string out = chunk("vrsn", std::string("\0" "2\0.\0" "0", 6));
    for (int i = 0; i < 4; ++i) {
        std::string fields = be32(6) + be32(6) + std::string("\0T\0i\0t", 6);
        fields += be32(7) + be32(5) + "Artst";
        fields += be32(53) + be32(4) + be32(1'700'000'000u + static_cast<std::uint32_t>(i) * 200);
        // A second, too short start field makes read_play drop the valid one before it, so the
        // unmutated seed gives plays without start times.
        fields += be32(53) + be32(3) + "abc";
        out += chunk("oent", chunk("adat", fields) + chunk("xxxx", "zz"));
    }
    return out;
}

// Packs many constructs into one small export: both quote styles, a named and a numeric reference,
// a declared entity, a comment, CDATA, a processing instruction, a lower-case element and a
// playlist key (9) with no track in the collection.
const std::string rekordbox_seed = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE x [<!ENTITY e "v">]>
<DJ_PLAYLISTS Version="1.0.0">
  <COLLECTION Entries="3">
    <TRACK TrackID="5" Name="Night &amp; Ferry" Artist="Arlo" Album="EP" TotalTime="215"/>
    <TRACK TrackID="7" Name="Dub" Artist='A&#x42;' TotalTime="+340"></TRACK>
    <!-- note --><![CDATA[ <x> ]]><?pi x?>
  </COLLECTION>
  <PLAYLISTS><NODE Name="ROOT"><NODE Name="HISTORY 1"><TRACK Key="5"/><TRACK Key="9"/></NODE>
  <node Name="history"/><TRACK Key="7"/></NODE></PLAYLISTS>
</DJ_PLAYLISTS>
)";

constexpr int iterations = 60'000;

// Derives all its choices from one seeded generator, so a failing input comes back on the next run
// with the same standard library. The order of calls matters: an added draw changes every input
// after it.
class Mutator {
public:
    explicit Mutator(std::uint64_t seed) : rng_(seed) {}

    // Gives a value from 0 to n - 1, and 0 for n = 0, where n - 1 would wrap.
    std::size_t below(std::size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

    // Applies 1 to 8 random edits to its own copy of the input. `tokens` must not be empty,
    // because one edit indexes it without a check.
    std::string mutate(std::string s, const std::vector<std::string>& tokens) {
        const std::size_t steps = 1 + below(8);
        for (std::size_t k = 0; k < steps; ++k) {
            // May equal s.size(), which insert, erase and resize all accept; erasing there removes
            // nothing.
            const std::size_t at = below(s.size() + 1);
            switch (below(7)) {
            case 0:  // flip a byte
                if (!s.empty()) s[below(s.size())] ^= static_cast<char>(1 << below(8));
                break;
            case 1:  // a random byte
                s.insert(at, 1, static_cast<char>(below(256)));
                break;
            case 2:  // cut a range
                s.erase(at, below(16) + 1);
                break;
            case 3:  // repeat a range
                if (!s.empty()) {
                    const std::size_t from = below(s.size());
                    // substr makes a copy first, so inserting a string's own bytes into it is well
                    // defined.
                    s.insert(at, s.substr(from, below(64) + 1));
                }
                break;
            case 4:  // a token of the format
                s.insert(at, tokens[below(tokens.size())]);
                break;
            case 5:  // truncate
                s.resize(at);
                break;
            default:  // overwrite with a big-endian number (chunk lengths)
                if (s.size() >= 4) {
                    const std::uint32_t values[] = {0, 1, 3, 4, 7, 8, 0xFFFFFFFFu, 0x7FFFFFFFu,
                                                    static_cast<std::uint32_t>(below(1 << 12))};
                    // The offset is at most s.size() - 4, so exactly four bytes are overwritten
                    // and the size stays the same. The extreme values test the length checks in
                    // chunk walking.
                    s.replace(below(s.size() - 3), 4, be32(values[below(std::size(values))]));
                }
            }
        }
        return s;
    }

private:
    std::mt19937_64 rng_;
};

// A failed ASSERT leaves only this function, so callers have to check HasFatalFailure afterwards.
void expect_sound(const std::vector<Played>& plays, std::uint64_t recording_ms) {
    for (const Played& p : plays) {
        ASSERT_TRUE(vantorell_base::is_utf8(p.artist));
        ASSERT_TRUE(vantorell_base::is_utf8(p.title));
        ASSERT_TRUE(vantorell_base::is_utf8(p.release));
    }
    const auto list = plays_to_tracklist(plays, recording_ms);
    ASSERT_GE(list.mix_duration_ms, recording_ms);
    for (const auto& s : list.segments) {
        // A segment may pass the list's length only through its 1 ms minimum. At a start of
        // UINT64_MAX nothing can be added, so an end equal to the start is accepted there.
        ASSERT_LE(s.end_ms, std::max(list.mix_duration_ms, s.start_ms + (s.start_ms == UINT64_MAX ? 0 : 1)));
        ASSERT_TRUE(s.end_ms > s.start_ms || s.start_ms == UINT64_MAX);
    }
}

TEST(HistoryFuzz, SeratoSessions) {
    const std::string seed = serato_seed();
    const std::vector<std::string> tokens{"oent", "adat", "vrsn", be32(6), be32(7), be32(53), be32(0), be32(4),
                                          std::string("\0", 1), std::string("\xD8\x00", 2), "\xFF\xFE"};
    Mutator m(0x5E5A70);
    ASSERT_EQ(parse_serato_session(seed).plays.size(), 4u);
    for (int i = 0; i < iterations; ++i) {
        // Every tenth input grows from 0 to 63 zero bytes instead of the seed, to reach shapes far
        // from a valid session.
        const std::string input = i % 10 == 0 ? m.mutate(std::string(m.below(64), '\0'), tokens) : m.mutate(seed, tokens);
        const auto plays = parse_serato_session(input).plays;
        for (const Played& p : plays) {
            ASSERT_TRUE(!p.artist.empty() || !p.title.empty());
            ASSERT_EQ(vantorell_base::trim(p.title), p.title);
            ASSERT_FALSE(p.duration_ms);
        }
        // About half the runs use 0, an unknown recording length, so both ways of ending the last
        // play are reached.
        expect_sound(plays, m.below(2) != 0 ? 0 : m.below(10'000'000));
        if (testing::Test::HasFatalFailure()) {
            ADD_FAILURE() << "input " << i << ": " << fmt::format("{:02x}", fmt::join(input, " "));
            return;
        }
    }
}

TEST(HistoryFuzz, RekordboxXml) {
    // Besides markup fragments, these include a TotalTime too large for 64 bits and a reference to
    // 1114112 (0x110000), one past the last Unicode code point.
    const std::vector<std::string> tokens{"<", ">", "/>", "</", "</NODE>", "<NODE Name=\"History\">", "<TRACK Key=\"5\"/>",
                                          "<TRACK TrackID=\"9\" TotalTime=\"99999999999999999999\"/>", "\"", "'", "&",
                                          "&amp;", "&#x", "&#1114112;", ";", "<!--", "-->", "<![CDATA[", "]]>", "<?",
                                          "?>", "<!DOCTYPE", "[", "]", "=", " ", "\xC3", "\xFF", "encoding=\"UTF-16\"",
                                          "encoding='windows-1252'", "\xEF\xBB\xBF", "\xFE\xFF", std::string("\0", 1)};
    // The export as written, declared Latin-1 with a letter of it, and in UTF-16 after a byte
    // order mark: each of the reader's ways in.
    std::string latin1 = rekordbox_seed;
    latin1.replace(latin1.find("UTF-8"), 5, "ISO-8859-1");
    // A lone 0xF6 is not valid UTF-8, so this seed parses only if the declared encoding is
    // honoured.
    latin1.replace(latin1.find("Arlo"), 4, "Arl\xF6");
    std::string utf16 = "\xFF\xFE";
    // The seed is pure ASCII, so a zero after each byte makes it UTF-16LE. Its declaration still
    // says UTF-8, so the byte order mark has to decide.
    for (const char c : rekordbox_seed) utf16 += std::string{c, '\0'};
    const std::string seeds[] = {rekordbox_seed, latin1, utf16};
    Mutator m(0xCEB0C5);
    for (const std::string& seed : seeds) {
        const auto seeded = parse_rekordbox_xml(seed);
        ASSERT_TRUE(seeded) << seeded.error().text();
        ASSERT_EQ(seeded->size(), 2u);
    }
    int failures = 0;
    for (int i = 0; i < iterations; ++i) {
        const std::string input = m.mutate(seeds[i % std::size(seeds)], tokens);
        const auto plays = parse_rekordbox_xml(input);
        // Refusing a mutated export is a normal outcome; its message must still be UTF-8, even if
        // it quotes damaged input.
        if (!plays) {
            ++failures;
            ASSERT_TRUE(vantorell_base::is_utf8(plays.error().text()));
            continue;
        }
        for (const Played& p : *plays) ASSERT_FALSE(p.start_secs);
        expect_sound(*plays, m.below(2) != 0 ? 0 : m.below(10'000'000));
        if (testing::Test::HasFatalFailure()) {
            ADD_FAILURE() << "input " << i << ":\n" << input;
            return;
        }
    }
    // Both outcomes were exercised.
    EXPECT_GT(failures, iterations / 50);
    EXPECT_LT(failures, iterations - iterations / 50);
}

} // namespace
} // namespace vantorell_library::history
