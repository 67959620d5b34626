/*
 * Checks the rules mainly through one table: cases() builds tracklists with the violations they
 * should give, and the Cases test runs check_tracklist on each and compares the results in order.
 * The helpers produce lists without gaps and with a separate release per track, so that a case
 * breaks just the rule it is about; cases about timing then adjust start and end times by hand.
 * Further tests cover the subscriber-only advice and the three functions that normalize or
 * classify names.
 */
#include "mixcloud-rules/rules.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vantorell_mixcloud_rules {
namespace {

constexpr std::uint64_t kMinute = 60'000;

// Back-to-back three-minute tracks from the given artists and releases.
std::vector<Track> back_to_back(const std::vector<std::pair<std::string, std::string>>& entries) {
    std::vector<Track> tracks;
    // Each track starts where the one before it ends, so neighbours have a gap of 0, and one track
    // in between makes a gap of 180000 ms, well over the 30000 ms that end a run.
    std::uint64_t at = 0;
    for (const auto& [artist, release] : entries) {
        tracks.push_back({artist, "Title " + std::to_string(tracks.size() + 1), release, at, at + 3 * kMinute});
        at += 3 * kMinute;
    }
    return tracks;
}

// n tracks by `artist`, each from its own release.
std::vector<std::pair<std::string, std::string>> by(const std::string& artist, int n, int first_release = 0) {
    // A second call for the same artist needs a first_release beyond the numbers already used, or
    // releases repeat and the release rules come into play: by("A", 3) uses A0 to A2, so the next
    // call starts at 3.
    std::vector<std::pair<std::string, std::string>> out;
    for (int i = 0; i < n; ++i) out.emplace_back(artist, "Release " + artist + std::to_string(first_release + i));
    return out;
}

// Keeps the order of the parts, so expected positions can be counted off from the calls: three by
// A and one by B put the next track at position 4.
std::vector<std::pair<std::string, std::string>> join(std::initializer_list<std::vector<std::pair<std::string, std::string>>> parts) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// One violation as it should be reported. Positions are 0-based, while the track numbers inside
// advice texts start at 1.
struct Expected {
    ViolationKind kind;
    std::string title;
    std::vector<std::size_t> tracks;
    std::string advice;  // checked when not empty
};

// The violations must be listed in the order check_tracklist reports them, since they are compared
// index by index.
struct Case {
    const char* name;
    std::vector<Track> tracks;
    bool subscriber_only;
    std::vector<Expected> violations;
    bool passed;
};

std::vector<Case> cases() {
    std::vector<Case> out;
    out.push_back({"empty list passes", {}, false, {}, true});
    // The three minutes of B are too long to bridge, so A has runs of 3 and 1; its total of 4 is
    // exactly the limit.
    out.push_back({"four by one artist, never four in a row, pass",
                   back_to_back(join({by("A", 3), by("B", 1), by("A", 1, 3)})), false, {}, true});
    // The 5 in the advice is the standard limit plus one, and the 8 is the subscriber-only limit.
    out.push_back({"a fifth track by one artist breaks the count",
                   back_to_back(join({by("A", 3), by("B", 1), by("A", 2, 3)})),
                   false,
                   {{ViolationKind::ArtistCount, "5 tracks by A (limit: 4)", {0, 1, 2, 4, 5},
                     "Remove 1 track(s) by A or switch (5-8 tracks from one artist makes it subscriber-only) "
                     "to a subscriber-only show"}},
                   false});
    {
        // A A A B A A A B A A: eight by A never more than three in a row.
        auto entries = join({by("A", 3), by("B", 1), by("A", 3, 3), by("B", 1, 1), by("A", 2, 6)});
        out.push_back({"eight by one artist pass a subscriber-only check", back_to_back(entries), true, {}, true});
        // The added track lands at position 10 and makes the last run 8, 9, 10. That is still
        // within three in a row, so the count alone is exceeded.
        entries.push_back({"A", "Release A9"});
        out.push_back({"a ninth by one artist breaks the subscriber-only count", back_to_back(entries), true,
                       {{ViolationKind::ArtistCount, "9 tracks by A (limit: 8)", {0, 1, 2, 4, 5, 6, 8, 9, 10}, ""}},
                       false});
    }
    // Five spellings share the key "a". The track by x splits them into runs of 3 and 2, and the
    // title quotes the first spelling, "A".
    out.push_back({"featured artists, case and blanks make one artist",
                   back_to_back({{"A", "r1"}, {"a feat. B", "r2"}, {" A  ft. C ", "r3"}, {"x", "r4"},
                                 {"A featuring D", "r5"}, {"A ft E", "r6"}}),
                   false,
                   {{ViolationKind::ArtistCount, "5 tracks by A (limit: 4)", {0, 1, 2, 4, 5}, ""}},
                   false});
    // The last three entries pass as given information: the artist test wants the exact word
    // "unknown" in any letter case without trimming, and a release of blanks is not empty.
    out.push_back({"only unknown artists and missing releases are unverified but pass",
                   back_to_back({{"", "r1"}, {"unknown", "r2"}, {"UNKNOWN", "r3"}, {"B", ""}, {"Unknown Artist", "r5"},
                                 {" Unknown", "r6"}, {"C", "   "}}),
                   false,
                   {{ViolationKind::Unverified, "Some tracks have unknown artist or release information", {0, 1, 2, 3},
                     "Identify these tracks or manually enter artist, title, and release information in the Tracks "
                     "screen"}},
                   true});
    // The unknown track shifts the run to positions 1 to 4, so the advice names tracks 4 and 5.
    out.push_back({"an unverified entry comes first and a broken rule still fails",
                   back_to_back(join({{{"", "r0"}}, by("A", 4)})),
                   false,
                   {{ViolationKind::Unverified, "Some tracks have unknown artist or release information", {0}, ""},
                    {ViolationKind::ArtistRun, "4 consecutive tracks by A", {1, 2, 3, 4},
                     "Add a 30+ second break (from another artist) after track 4 or 5, or swap one of these tracks"}},
                   false});
    // Four tracks are within the count limit but one over the run limit, so a single violation is
    // expected.
    out.push_back({"four in a row at the start",
                   back_to_back(by("A", 4)),
                   false,
                   {{ViolationKind::ArtistRun, "4 consecutive tracks by A", {0, 1, 2, 3},
                     "Add a 30+ second break (from another artist) after track 3 or 4, or swap one of these tracks"}},
                   false});
    {
        auto tracks = back_to_back(by("A", 4));
        // Moving tracks 2 and 3 together opens one gap, between tracks 1 and 2, and leaves the
        // pair itself without a gap.
        for (std::size_t i = 2; i < 4; ++i) {
            tracks[i].start_ms += 30'000;
            tracks[i].end_ms += 30'000;
        }
        out.push_back({"a gap of exactly 30 s keeps the run", tracks, false,
                       {{ViolationKind::ArtistRun, "4 consecutive tracks by A", {0, 1, 2, 3}, ""}}, false});
        // One more millisecond passes the threshold and leaves two runs of two.
        for (std::size_t i = 2; i < 4; ++i) {
            tracks[i].start_ms += 1;
            tracks[i].end_ms += 1;
        }
        out.push_back({"a gap of 30001 ms splits the run", tracks, false, {}, true});
    }
    {
        auto tracks = back_to_back(join({by("A", 3), by("B", 1), by("A", 1, 3)}));
        tracks[3].end_ms = tracks[3].start_ms + 20'000;  // a short interloper
        // Closes up to the shortened track, so the gap across it, from the end of track 2 to the
        // start of track 4, is 20000 ms. The bridged position 3 is missing from the reported run,
        // which is why the advice says 3 or 5.
        for (std::size_t i = 4; i < 5; ++i) tracks[i].start_ms = tracks[3].end_ms;
        out.push_back({"one short interloper is bridged", tracks, false,
                       {{ViolationKind::ArtistRun, "4 consecutive tracks by A", {0, 1, 2, 4},
                         "Add a 30+ second break (from another artist) after track 3 or 5, or swap one of these "
                         "tracks"}},
                       false});
    }
    {
        // Together B and C fill just 20000 ms, less than the threshold. The run still ends,
        // because the next keyed track after B is C and not A.
        auto tracks = back_to_back(join({by("A", 3), by("B", 1), by("C", 1), by("A", 1, 3)}));
        tracks[3].end_ms = tracks[3].start_ms + 10'000;
        tracks[4].start_ms = tracks[3].end_ms;
        tracks[4].end_ms = tracks[4].start_ms + 10'000;
        tracks[5].start_ms = tracks[4].end_ms;
        out.push_back({"two short interlopers end the run", tracks, false, {}, true});
    }
    {
        auto tracks = back_to_back(join({by("A", 3), by("B", 1), by("A", 1, 3)}));
        // Without a key the track cannot end the run by itself; the 180000 ms gap does that,
        // leaving runs of 3 and 1.
        tracks[3].artist = "";  // unknown: passed over, but its three minutes count in the gap
        out.push_back({"an unknown track's length counts in the gap", tracks, false,
                       {{ViolationKind::Unverified, "Some tracks have unknown artist or release information", {3}, ""}},
                       true});
        // Now the gap is 20000 ms, so track 4 joins the run and makes it four long, and the result
        // changes from passed to failed.
        tracks[3].end_ms = tracks[3].start_ms + 20'000;
        tracks[4].start_ms = tracks[3].end_ms;
        tracks[4].end_ms = tracks[4].start_ms + 3 * kMinute;
        out.push_back({"a short unknown track neither breaks nor joins the run", tracks, false,
                       {{ViolationKind::Unverified, "Some tracks have unknown artist or release information", {3}, ""},
                        {ViolationKind::ArtistRun, "4 consecutive tracks by A", {0, 1, 2, 4}, ""}},
                       false});
    }
    // The search must resume at the track that ended A's run, position 3. Starting one later would
    // find just three tracks by B.
    out.push_back({"a run ended by another key can start the next one",
                   back_to_back(join({by("A", 3), by("B", 4)})), false,
                   {{ViolationKind::ArtistRun, "4 consecutive tracks by B", {3, 4, 5, 6}, ""}}, false});
    // With keys lacking the artist, these four tracks would exceed both the release count and the
    // release run. The double blank in the third name must not make a separate key.
    out.push_back({"two artists' Greatest Hits are different releases",
                   back_to_back({{"A", "Greatest Hits"}, {"B", "Greatest Hits"}, {"A", "greatest  hits"},
                                 {"B", "Greatest Hits"}}),
                   false, {}, true});
    // "Other" is three minutes long and splits the four tracks into two runs of two, the most
    // allowed. The differing artists keep the artist rules out.
    out.push_back({"four from one release, never three in a row, break only the release count",
                   back_to_back({{"A", "Album X"}, {"B", "Album X"}, {"C", "Other"}, {"D", "album x"}, {"E", "Album X "},
                                 {"F", "Third"}}),
                   false,
                   {{ViolationKind::ReleaseCount, "4 tracks from release \"Album X\" by A (limit: 3)", {0, 1, 3, 4},
                     "Remove 1 track(s) from \"Album X\" or swap with tracks from other releases"}},
                   false});
    // Three is within the release count but over the run limit of two, so the advice names the
    // second and third tracks of the run.
    out.push_back({"three from one release in a row",
                   back_to_back({{"A", "Album X"}, {"B", "Album X"}, {"C", "Album X"}}),
                   false,
                   {{ViolationKind::ReleaseRun, "3 consecutive tracks from \"Album X\" by A", {0, 1, 2},
                     "Add a 30+ second break (from another release) after track 2 or 3, or swap one of these tracks"}},
                   false});
    // B comes before A in the list, which tells order of appearance from alphabetical order. The
    // four checks follow as artist count, artist run, release count, release run.
    out.push_back({"every rule at once comes in pass order, groups in order of appearance",
                   back_to_back({{"B", "Y"}, {"B", "Y"}, {"B", "Y"}, {"B", "Y"}, {"B", "Y"}, {"A", "Z"}, {"A", "Z"},
                                 {"A", "Z"}, {"A", "Z"}, {"A", "Z"}}),
                   false,
                   {{ViolationKind::ArtistCount, "5 tracks by B (limit: 4)", {0, 1, 2, 3, 4}, ""},
                    {ViolationKind::ArtistCount, "5 tracks by A (limit: 4)", {5, 6, 7, 8, 9}, ""},
                    {ViolationKind::ArtistRun, "5 consecutive tracks by B", {0, 1, 2, 3, 4}, ""},
                    {ViolationKind::ArtistRun, "5 consecutive tracks by A", {5, 6, 7, 8, 9}, ""},
                    {ViolationKind::ReleaseCount, "5 tracks from release \"Y\" by B (limit: 3)", {0, 1, 2, 3, 4}, ""},
                    {ViolationKind::ReleaseCount, "5 tracks from release \"Z\" by A (limit: 3)", {5, 6, 7, 8, 9}, ""},
                    {ViolationKind::ReleaseRun, "5 consecutive tracks from \"Y\" by B", {0, 1, 2, 3, 4}, ""},
                    {ViolationKind::ReleaseRun, "5 consecutive tracks from \"Z\" by A", {5, 6, 7, 8, 9}, ""}},
                   false});
    return out;
}

TEST(CheckTracklist, Cases) {
    for (const Case& c : cases()) {
        // Adds the case name to failure messages, since all cases share one test body.
        SCOPED_TRACE(c.name);
        const CheckResult result = check_tracklist(c.tracks, c.subscriber_only);
        EXPECT_EQ(result.passed, c.passed);
        EXPECT_EQ(result.subscriber_only, c.subscriber_only);
        // Must be a fatal assertion: the loop below indexes result.violations by the expected
        // count. A failure here ends the whole test, so later cases do not run.
        ASSERT_EQ(result.violations.size(), c.violations.size());
        for (std::size_t i = 0; i < c.violations.size(); ++i) {
            const Violation& got = result.violations[i];
            const Expected& want = c.violations[i];
            EXPECT_EQ(got.kind, want.kind) << i;
            EXPECT_EQ(got.title, want.title) << i;
            EXPECT_EQ(got.tracks, want.tracks) << i;
            if (!want.advice.empty()) {
                EXPECT_EQ(got.advice, want.advice) << i;
            }
        }
        // Looking at the first entry is enough, because check_tracklist reports missing
        // information before it checks the limits. The warning must then give the same number of
        // tracks as that violation.
        const bool unverified =
            !c.violations.empty() && c.violations.front().kind == ViolationKind::Unverified;
        if (unverified) {
            ASSERT_EQ(result.warnings.size(), 1u);
            EXPECT_EQ(result.warnings[0],
                      std::to_string(c.violations.front().tracks.size()) +
                          " track(s) have missing artist or release information and cannot be fully verified");
        } else {
            EXPECT_TRUE(result.warnings.empty());
        }
    }
}

// A has 3 + 3 + 4 = 10 tracks, two over the limit of 8. The last four also form a run that is too
// long, so the test looks at the first violation instead of expecting a single one.
TEST(CheckTracklist, SubscriberAdviceNamesTheTracksOverTheLimit) {
    auto tracks = back_to_back(join({by("A", 3), by("B", 1), by("A", 3, 3), by("B", 1, 1), by("A", 4, 6)}));
    const CheckResult result = check_tracklist(tracks, true);
    ASSERT_FALSE(result.violations.empty());
    EXPECT_EQ(result.violations[0].kind, ViolationKind::ArtistCount);
    EXPECT_EQ(result.violations[0].advice, "Remove 2 track(s) by A to stay within the subscriber-only limit of 8");
}

TEST(NormalizeArtist, Keys) {
    struct KeyCase {
        const char* artist;
        const char* key;
    };
    // "Featurette" and "A & B" stay whole: a marker needs a blank in front of it, and "&" is not a
    // marker.
    const KeyCase cases[] = {
        {"Artist feat. Guest", "artist"},
        {"  The   Band  ", "the band"},
        {"A ft B feat. C", "a ft b"},        // " feat." outranks " ft " wherever it stands
        {"A featuring B", "a"},
        {"A Feat B", "a"},
        {"A\tfeat. B", "a feat. b"},         // a tab is no blank before a marker
        {"A & B", "a & b"},
        {"Featurette", "featurette"},
        {"ÀÉÎ ÕÜ", "àéî õü"},                // full Unicode lower case, not ASCII only
        {"STRASSE\u2003X", "strasse x"},      // em space is white space
        {"İstanbul", "i̇stanbul"},           // dotted capital I lower-cases to i + combining dot
        {"ΣΟΦΟΣ", "σοφος"},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_artist(c.artist), c.key) << c.artist;
}

// Unlike an artist, a release name keeps its "feat." part.
TEST(NormalizeRelease, CollapsesAndLowerCases) {
    EXPECT_EQ(normalize_release("  Album\t\tX  Deluxe "), "album x deluxe");
    EXPECT_EQ(normalize_release("Album feat. X"), "album feat. x");
    EXPECT_EQ(normalize_release(""), "");
}

TEST(IsGenericReleaseName, Names) {
    struct GenericCase {
        const char* name;
        bool generic;
    };
    // The word must stand at the start and end at a blank or the end of the name. "Remixes2" fails
    // for both "remixes" and "remix", as a digit or a letter follows them.
    const GenericCase cases[] = {
        {"Greatest Hits Vol. 2", true}, {"EP", true}, {"Remix Edition", true}, {" best   OF ", true},
        {"Compilation", true},          {"Epic", false}, {"Singles", false}, {"Remixes2", false},
        {"", false},                    {"The Best Of", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_generic_release_name(c.name), c.generic) << c.name;
}

} // namespace
} // namespace vantorell_mixcloud_rules
