/*
 * Checks how a tracklist becomes a plain list, a post, a chapter list, a review listing, a JSON
 * record and a CUE sheet, and how the record is read back. The tests build segments with seg and
 * list_of, then compare what the format functions return or what write_sidecars leaves on disk.
 * Tests that touch the disk work in a TempDir of their own, and the audio path they pass serves
 * only to name the sidecars. golden_list and golden_json describe the same record and have to
 * change together. Where jq and cueprint are installed, they read the JSON and CUE output
 * independently.
 */
#include "library/export.h"

#include <signal.h>
#include <vector>
#include <algorithm>
#include <sys/stat.h>
#include <functional>
#include <sys/resource.h>

#include <bit>
#include <cmath>
#include <random>
#include <limits>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/text.h"
#include "library/history.h"
#include "testing/testing.h"

namespace vantorell_library::exports {
namespace {

using vantorell_fingerprint::Segment;
using vantorell_testing::have_program;
using vantorell_testing::read_file;
using vantorell_testing::run;
using vantorell_testing::TempDir;
using vantorell_testing::write_file;

// An end_ms of 0 stands for "not given" and becomes one minute after the start, so seg(30'000,
// "A", "T") ends at 90'000. Position, tempo and index keep the defaults of Segment; votes and
// confidence are set so that a review row shows 100%.
Segment seg(std::uint64_t start_ms, std::string artist, std::string title, std::uint64_t end_ms = 0) {
    Segment s;
    s.start_ms = start_ms;
    s.end_ms = end_ms != 0 ? end_ms : start_ms + 60'000;
    s.artist = std::move(artist);
    s.title = std::move(title);
    s.votes = 1;
    s.confidence = 1.0f;
    return s;
}

// A duration left at 0 means the mix has no known length, which makes the coverage 0. Tests that
// check a percentage have to pass one.
Tracklist list_of(std::vector<Segment> segments, std::uint64_t mix_duration_ms = 0) {
    return Tracklist{std::move(segments), mix_duration_ms};
}

// The three escaped bytes are a dash in UTF-8. The plain list, the post and the .txt sidecar are
// all compared with this one sentence, including its line end.
const std::string no_match =
    "(no tracks matched \xE2\x80\x94 the mix may be outside the library, or the pitch shift is past the match window)\n";

// ---- plain, post and chapter lists ---------------------------------------------------------

TEST(ExportText, PlainAndChapterTimes) {
    struct Case {
        std::uint64_t start_ms;
        std::string plain, chapter;
    };
    // Times are cut to whole seconds, not rounded: 999 ms is still second 0 and 3'599'999 ms is
    // still 59:59. The plain form pads to three fields, while the chapter form drops the hour
    // below 3'600'000 ms and does not pad its first field. For 760'000 ms, 760 s is 12 * 60 + 40,
    // so 00:12:40 and 12:40. Hours grow past two digits at 100.
    const Case cases[] = {
        {0, "00:00:00", "0:00"},
        {999, "00:00:00", "0:00"},
        {65'000, "00:01:05", "1:05"},
        {760'000, "00:12:40", "12:40"},
        {3'599'999, "00:59:59", "59:59"},
        {3'600'000, "01:00:00", "1:00:00"},
        {3'723'000, "01:02:03", "1:02:03"},
        {360'000'000, "100:00:00", "100:00:00"},
    };
    for (const Case& c : cases) {
        const Tracklist list = list_of({seg(c.start_ms, "A", "T")});
        EXPECT_EQ(format_plain(list), c.plain + " A - T\n") << c.start_ms;
        // The lead line depends on the raw milliseconds, not on the printed time. A start of 999
        // ms prints as 0:00 yet is not zero, so the list begins with two 0:00 lines.
        const std::string lead = c.start_ms == 0 ? "" : "0:00 Start\n";
        EXPECT_EQ(format_youtube(list, "", ""), lead + c.chapter + " A - T\n") << c.start_ms;
    }
}

TEST(ExportText, SegmentNames) {
    struct Case {
        std::string artist, title, name;
    };
    // Only an empty artist removes the separator. An empty title keeps it, which leaves "Arlo Venn
    // - " with a space at the end, and two empty names leave only the time and its space.
    const Case cases[] = {
        {"Arlo Venn", "Night Ferry", "Arlo Venn - Night Ferry"},
        {"", "Night Ferry", "Night Ferry"},
        {"Arlo Venn", "", "Arlo Venn - "},
        {"", "", ""},
        {" ", "Night Ferry", "  - Night Ferry"},  // a blank artist is not empty
        {"  Arlo ", " Ferry ", "  Arlo  -  Ferry "},  // used untrimmed
    };
    for (const Case& c : cases) {
        const Tracklist list = list_of({seg(0, c.artist, c.title)});
        EXPECT_EQ(format_plain(list), "00:00:00 " + c.name + "\n") << c.artist << "|" << c.title;
        EXPECT_EQ(format_youtube(list, "", ""), "0:00 " + c.name + "\n") << c.artist << "|" << c.title;
    }
}

TEST(ExportText, PlainListGolden) {
    // 245'500 ms is 4 min 5.5 s and prints as 00:04:05, the half second dropped. Quotation marks
    // pass through the plain list unchanged; only the CUE sheet replaces them.
    const Tracklist list = list_of({seg(0, "Arlo Venn", "Night Ferry"), seg(245'500, "", "Untitled Dub"),
                                    seg(3'723'000, "Mireille K", "Salt \"Live\"")});
    EXPECT_EQ(format_plain(list),
              "00:00:00 Arlo Venn - Night Ferry\n"
              "00:04:05 Untitled Dub\n"
              "01:02:03 Mireille K - Salt \"Live\"\n");
}

TEST(ExportText, EmptyListSentences) {
    // The 5'000 ms length has no effect on these formats. The plain list and the post say that
    // nothing matched, but the chapter list has no such sentence and falls back to its lead line.
    const Tracklist empty = list_of({}, 5'000);
    EXPECT_EQ(format_plain(empty), no_match);
    EXPECT_EQ(format_post(empty, "Friday", ""), "Friday\n\n" + no_match);
    EXPECT_EQ(format_youtube(empty, "", ""), "0:00 Start\n");
    // With no segments the lead line stays "Start" even though a title is given; a list whose
    // first segment starts late uses the title there instead.
    EXPECT_EQ(format_youtube(empty, " Friday ", "Live"), "Friday\nLive\n\n0:00 Start\n");
}

TEST(ExportText, PostHead) {
    const Tracklist list = list_of({seg(0, "A", "T")});
    struct Case {
        std::string title, description, head;
    };
    // Title and description are trimmed separately, and each one that is left takes its own line.
    // A blank line follows only if at least one was left, so input made of white space alone gives
    // no head at all. Both formats have to build the same head.
    const Case cases[] = {
        {"", "", ""},
        {"  Friday Session \t", "", "Friday Session\n\n"},
        {"", " recorded live ", "recorded live\n\n"},
        {"Friday", "recorded live", "Friday\nrecorded live\n\n"},
        {"\xC2\xA0 ", "\n", ""},  // Unicode white space only
    };
    for (const Case& c : cases) {
        EXPECT_EQ(format_post(list, c.title, c.description), c.head + "00:00:00 A - T\n") << c.title;
        EXPECT_EQ(format_youtube(list, c.title, c.description), c.head + "0:00 A - T\n") << c.title;
    }
}

TEST(ExportText, ChapterListLeadLine) {
    const Tracklist late = list_of({seg(30'000, "A", "T"), seg(95'000, "B", "U")});
    // The trimmed title appears twice, once in the head and once as the name of the 0:00 chapter
    // that fills the gap before 0:30.
    EXPECT_EQ(format_youtube(late, "  Friday  ", ""), "Friday\n\n0:00 Friday\n0:30 A - T\n1:35 B - U\n");
    // A blank title leaves nothing to name the first chapter, so it falls back to "Start". The
    // description is not used in its place.
    EXPECT_EQ(format_youtube(late, "   ", "desc"), "desc\n\n0:00 Start\n0:30 A - T\n1:35 B - U\n");
    const Tracklist at_zero = list_of({seg(0, "A", "T"), seg(95'000, "B", "U")});
    EXPECT_EQ(format_youtube(at_zero, "Friday", ""), "Friday\n\n0:00 A - T\n1:35 B - U\n");
    // Only the first segment in list order decides; nothing is sorted.
    const Tracklist unsorted = list_of({seg(95'000, "B", "U"), seg(0, "A", "T")});
    EXPECT_EQ(format_youtube(unsorted, "", ""), "0:00 Start\n1:35 B - U\n0:00 A - T\n");
}

// ---- review listing ------------------------------------------------------------------------

TEST(ExportReview, RowsAndCoverage) {
    // The segments cover 240'000 and 75'000 ms of 4'000'000, which is 7.875% and prints as 8%, so
    // the coverage is rounded rather than cut. The confidence 0.994 likewise prints as 99%. The
    // first row has no tempo note because its ratio is left at the default.
    Segment a = seg(0, "Arlo Venn", "Night Ferry", 240'000);
    a.confidence = 0.994f;
    a.track_position_ms = 12'000;
    Segment b = seg(3'725'000, "", "Untitled Dub", 3'800'000);
    b.confidence = 1.0f;
    b.track_position_ms = 3'723'000;
    b.tempo_ratio = 1.023f;
    const Tracklist list = list_of({a, b}, 4'000'000);
    EXPECT_EQ(format_review(list),
              "00:00:00  Arlo Venn - Night Ferry   99%   file 00:00:12\n"
              "01:02:05  Untitled Dub   100%   file 01:02:03  +2.3%\n"
              "coverage 8%  \xC2\xB7  2 tracks  \xC2\xB7  01:06:40\n");
}

TEST(ExportReview, TempoNoteThreshold) {
    struct Case {
        float ratio;
        std::string note;
    };
    // The note appears once the ratio is about 1.5% away from 1 in either direction, and it
    // carries a sign and one decimal: 0.984 gives -1.6%. NaN must give no note, which a plain
    // "distance at least the threshold" comparison does by being false.
    const Case cases[] = {
        {1.0f, ""}, {1.014f, ""}, {1.015f, ""},  // 1.015f - 1 lies just below the threshold
        {1.016f, "  +1.6%"}, {0.984f, "  -1.6%"}, {1.25f, "  +25.0%"},
        {std::numeric_limits<float>::quiet_NaN(), ""},
    };
    for (const Case& c : cases) {
        Segment s = seg(0, "", "T");
        s.tempo_ratio = c.ratio;
        const std::string review = format_review(list_of({s}, 60'000));
        // Keeps only the segment row, without its line end, so the coverage line after it cannot
        // affect the comparison.
        const std::string row = review.substr(0, review.find('\n'));
        EXPECT_EQ(row, "00:00:00  T   100%   file 00:00:00" + c.note) << c.ratio;
    }
}

TEST(ExportReview, CoverageEdges) {
    // An empty list prints no rows and no sentence about missing matches, only the summary line.
    // The length is still shown: 90'000 ms is 00:01:30.
    EXPECT_EQ(format_review(list_of({}, 90'000)), "coverage 0%  \xC2\xB7  0 tracks  \xC2\xB7  00:01:30\n");
    // No length: coverage 0 whatever the segments.
    const std::string no_length = format_review(list_of({seg(0, "A", "T")}, 0));
    EXPECT_NE(no_length.find("coverage 0%  \xC2\xB7  1 tracks  \xC2\xB7  00:00:00\n"), std::string::npos);
    // Overlaps count twice; a segment ending before its start adds nothing.
    Segment backwards = seg(50'000, "C", "V");
    // The length of this segment would be 10'000 - 50'000, which wraps round to a huge number in
    // unsigned arithmetic. It has to count as 0 while the segment still counts as a track.
    backwards.end_ms = 10'000;
    // 60'000 + 60'000 + 0 over 100'000 gives 120%. The lengths are simply added, so the figure is
    // neither merged over the shared 30 s nor capped at 100.
    const std::string overlap =
        format_review(list_of({seg(0, "A", "T", 60'000), seg(30'000, "B", "U", 90'000), backwards}, 100'000));
    EXPECT_NE(overlap.find("coverage 120%  \xC2\xB7  3 tracks"), std::string::npos) << overlap;
    // Empty artist and title leave the names column empty between its separators.
    const std::string blank = format_review(list_of({seg(0, "", "")}, 60'000));
    // Two spaces before the empty name and three after it make the five spaces expected here. The
    // + 1 keeps the line end in the compared text.
    EXPECT_EQ(blank.substr(0, blank.find('\n') + 1), "00:00:00     100%   file 00:00:00\n");
}

// ---- JSON record -----------------------------------------------------------------------------

Tracklist golden_list() {
    // The index 7 is there to show that it is not stored: golden_json has no such member, and the
    // round trip test expects 1 in its place.
    Segment a = seg(0, "Arlo Venn", "Night Ferry (Dub & Mix)", 240'000);
    a.release = "Harbour EP";
    a.path = "/music/Arlo Venn/night ferry.flac";
    a.index = 7;
    a.votes = 31;
    a.confidence = 0.875f;
    a.track_position_ms = 1'500;
    a.tempo_ratio = 1.0f;
    // Holds what a name may have to lose: a line break, a tab, a control character and a text
    // direction mark. In the record each of the three controls becomes a space and the mark
    // vanishes, while the quotation marks and the backslash stay and are escaped.
    Segment b = seg(240'000, "", "Say \"Yes\"\\\n\t\x01\u202E", 600'000);
    // The path carries the same kinds of characters as the title but must survive unchanged, since
    // it has to name the real file. The record therefore writes them as escapes instead of
    // cleaning them.
    b.path = "/music/\u202Eodd\n\t\x01\x7F\u0085.flac";
    b.votes = 9;
    b.confidence = 0.1f;
    b.tempo_ratio = 1.016f;
    // The lengths are 240'000 and 360'000 ms, so 600'000 of 800'000 gives the coverage 0.75 in
    // golden_json.
    return list_of({a, b}, 800'000);
}

const char* const golden_json = R"json({
  "mix_duration_ms": 800000,
  "coverage": 0.75,
  "segments": [
    {
      "start_ms": 0,
      "end_ms": 240000,
      "artist": "Arlo Venn",
      "title": "Night Ferry (Dub & Mix)",
      "path": "/music/Arlo Venn/night ferry.flac",
      "votes": 31,
      "confidence": 0.875,
      "track_position_ms": 1500,
      "tempo_ratio": 1.0,
      "release": "Harbour EP"
    },
    {
      "start_ms": 240000,
      "end_ms": 600000,
      "artist": "",
      "title": "Say \"Yes\"\\   ",
      "path": "/music/\u202eodd\n\t\u0001\u007f\u0085.flac",
      "votes": 9,
      "confidence": 0.1,
      "track_position_ms": 0,
      "tempo_ratio": 1.016,
      "release": ""
    }
  ]
})json";

TEST(ExportJson, GoldenText) {
    EXPECT_EQ(format_json(golden_list()), golden_json);
    // A length of 0 must not lead to a division: the coverage is 0.0, not null. The empty array
    // stays on one line.
    EXPECT_EQ(format_json(list_of({}, 0)), "{\n  \"mix_duration_ms\": 0,\n  \"coverage\": 0.0,\n  \"segments\": []\n}");
}

TEST(ExportJson, ShortestSinglePrecisionText) {
    struct Case {
        float value;
        std::string text;
    };
    // Each number takes the fewest digits that still name the same float. The float nearest 1e12
    // is really 999999995904, yet 1000000000000.0 is enough to find it again. Whole numbers keep
    // ".0", exponents start at 1e13 and below 0.000001, and the sign of -0.0 is kept. JSON has no
    // text for NaN or infinity, so those become null.
    const Case cases[] = {
        {1.0f, "1.0"}, {0.0f, "0.0"}, {-0.0f, "-0.0"}, {0.1f, "0.1"}, {0.994f, "0.994"},
        {1.016f, "1.016"}, {-0.5f, "-0.5"}, {123456.0f, "123456.0"}, {16777216.0f, "16777216.0"},
        {1e12f, "1000000000000.0"}, {1e13f, "1e13"}, {1.5e20f, "1.5e20"}, {0.000123f, "0.000123"},
        {0.000001f, "0.000001"}, {1e-7f, "1e-7"}, {1.25e-9f, "1.25e-9"},
        {std::numeric_limits<float>::max(), "3.4028235e38"},
        {std::numeric_limits<float>::denorm_min(), "1e-45"},
        {std::numeric_limits<float>::quiet_NaN(), "null"},
        {std::numeric_limits<float>::infinity(), "null"},
        {-std::numeric_limits<float>::infinity(), "null"},
    };
    for (const Case& c : cases) {
        Segment s = seg(0, "", "");
        s.confidence = c.value;
        const std::string json = format_json(list_of({s}, 60'000));
        // The comma and line end are part of the search so that a longer number cannot match by
        // its beginning: without them "0.1" would also be found in "0.10000000149".
        EXPECT_NE(json.find("\"confidence\": " + c.text + ",\n"), std::string::npos) << c.text << "\n" << json;
    }
}

// Writes the record of `list` as a sidecar and asks jq whether it is JSON.
void expect_jq_accepts(const std::filesystem::path& json) {
    if (!have_program("jq")) GTEST_SKIP() << "jq is not installed";
    const auto r = run({"jq", "-e", ".", json.string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
}

TEST(ExportJson, JqAcceptsEveryRecord) {
    TempDir dir;
    // These bytes could not be copied into the record as they are: JSON text must be UTF-8, and
    // control characters below 0x20 may not stand unescaped inside a string.
    Segment odd = seg(0, "\xFF\xFE broken", "bell \x07 and \x7F");  // not UTF-8, control characters
    odd.confidence = std::numeric_limits<float>::quiet_NaN();
    odd.tempo_ratio = std::numeric_limits<float>::infinity();
    const Tracklist lists[] = {golden_list(), list_of({}, 0), list_of({odd}, 1)};
    int n = 0;
    for (const Tracklist& list : lists) {
        const auto audio = dir / fmt::format("take{}.wav", n++);
        ASSERT_TRUE(write_sidecars(audio, list));
        expect_jq_accepts(with_ext(audio, "json"));
        // Counts the segments as jq sees them, so a record that is valid JSON but has lost a
        // segment fails here.
        const auto r = run({"jq", "-r", ".segments | length", with_ext(audio, "json").string()});
        EXPECT_EQ(r.out, fmt::format("{}\n", list.segments.size()));
    }
    // jq reads the same numbers back.
    const auto r = run({"jq", "-c", "[.coverage, .segments[].tempo_ratio, .segments[].confidence]",
                        (dir / "take0.json").string()});
    EXPECT_EQ(r.out, "[0.75,1,1.016,0.875,0.1]\n");
}

TEST(ExportJson, WriteThenReadRoundTrip) {
    TempDir dir;
    // Only the last extension is replaced, so the record has to be set.leveled.json and not
    // set.json.
    const auto audio = dir / "set.leveled.wav";
    const Tracklist list = golden_list();
    ASSERT_TRUE(write_sidecars(audio, list));
    EXPECT_EQ(read_file(dir / "set.leveled.json"), golden_json);
    const auto back = read_sidecar(audio);
    ASSERT_TRUE(back);
    Tracklist expected = list;
    // The index is not stored. The reader numbers segments from 1 in file order, so the first one
    // comes back as 1 although golden_list gave it 7.
    for (std::size_t i = 0; i < expected.segments.size(); ++i) expected.segments[i].index = static_cast<std::uint32_t>(i + 1);
    // Names are stored cleaned; the path is the file's own and reads back whole.
    expected.segments[1].title = "Say \"Yes\"\\   ";
    EXPECT_EQ(*back, expected);
}

// Every finite single-precision value, written in its shortest text, reads back bit for bit.
TEST(ExportJson, FloatsRoundTripExactly) {
    // The seed is fixed so that the generator gives the same sequence on each run and a failing
    // index can be looked up again.
    std::mt19937 random(20260315);
    std::vector<Segment> segments;
    for (int i = 0; i < 4000; ++i) {
        Segment s = seg(static_cast<std::uint64_t>(i) * 1000, "A", "T");
        // Random bit patterns reach denormals, negative zero and extreme exponents, which a range
        // of ordinary numbers would hardly touch. NaN and infinity are drawn again because they
        // are written as null and cannot come back.
        do s.confidence = std::bit_cast<float>(static_cast<std::uint32_t>(random())); while (!std::isfinite(s.confidence));
        do s.tempo_ratio = std::bit_cast<float>(static_cast<std::uint32_t>(random())); while (!std::isfinite(s.tempo_ratio));
        // Random bits seldom land in the range a confidence or a tempo really has. One segment in
        // four therefore gets a confidence between 0 and 1, and another one in four a ratio
        // between 0.5 and 2.
        if (i % 4 == 0) s.confidence = std::uniform_real_distribution<float>(0.0f, 1.0f)(random);
        if (i % 4 == 1) s.tempo_ratio = std::uniform_real_distribution<float>(0.5f, 2.0f)(random);
        s.index = static_cast<std::uint32_t>(i + 1);
        segments.push_back(s);
    }
    const Tracklist list = list_of(segments, 4'000'000);
    TempDir dir;
    ASSERT_TRUE(write_sidecars(dir / "floats.wav", list));
    const auto back = read_sidecar(dir / "floats.wav");
    ASSERT_TRUE(back);
    ASSERT_EQ(back->segments.size(), segments.size());
    for (std::size_t i = 0; i < segments.size(); ++i) {
        // The bits are compared because == would accept 0.0 for -0.0, and the sign has to survive
        // too.
        EXPECT_EQ(std::bit_cast<std::uint32_t>(back->segments[i].confidence), std::bit_cast<std::uint32_t>(segments[i].confidence)) << i;
        EXPECT_EQ(std::bit_cast<std::uint32_t>(back->segments[i].tempo_ratio), std::bit_cast<std::uint32_t>(segments[i].tempo_ratio)) << i;
    }
    expect_jq_accepts(dir / "floats.json");
}

TEST(ExportJson, NonFiniteNumbersReadBackAsDefaults) {
    TempDir dir;
    const auto audio = dir / "set.wav";
    Segment s = seg(0, "A", "T");
    // Both values are written as null, which the reader takes as "not given". The two defaults
    // differ: the confidence becomes 0, the ratio becomes 1, meaning no change of tempo.
    s.confidence = std::numeric_limits<float>::quiet_NaN();
    s.tempo_ratio = std::numeric_limits<float>::infinity();
    ASSERT_TRUE(write_sidecars(audio, list_of({s, seg(60'000, "B", "U")}, 120'000)));
    const auto back = read_sidecar(audio);
    ASSERT_TRUE(back) << "a record with null numbers must not lose the tracklist";
    ASSERT_EQ(back->segments.size(), 2u);
    EXPECT_EQ(back->segments[0].confidence, 0.0f);
    EXPECT_EQ(back->segments[0].tempo_ratio, 1.0f);
    // The segment after the one with null values must also arrive, which shows that the reader
    // went on past it.
    EXPECT_EQ(back->segments[1].title, "U");
}

TEST(ExportJson, StrictReader) {
    const std::string seg_ok = R"({"start_ms": 1, "end_ms": 2})";
    // Builds a record around the given segments. The text in extra goes in right after the
    // duration, so it has to bring its own leading comma.
    const auto record = [](const std::string& segments, const std::string& extra = "") {
        return R"({"mix_duration_ms": 10)" + extra + R"(, "segments": [)" + segments + "]}";
    };
    struct Case {
        std::string name;
        std::string json;
        bool readable;
    };
    // The duration, the segments array and each segment's start_ms and end_ms are required.
    // Integers must be written as integers, so 2.0 is refused, and must fit: 4294967295 votes are
    // accepted, 4294967296 are not. Null is accepted only for confidence and tempo. Unknown
    // members may have any shape, but a key given twice is refused even inside them. One bad
    // segment makes the whole record unreadable, as in "missing end_ms", where the first segment
    // is fine.
    const Case cases[] = {
        {"minimal", record(seg_ok), true},
        {"no segments", record(""), true},
        {"trailing white space", record(seg_ok) + " \n\t", true},
        {"unknown members of any shape", record(R"({"start_ms": 1, "end_ms": 2, "x": {"a": [1, {"b": null}]}, "y": true})",
                                                R"(, "coverage": "n/a", "z": [[]])"), true},
        {"largest u32 votes", record(R"({"start_ms": 1, "end_ms": 2, "votes": 4294967295})"), true},
        {"largest u64 start", record(R"({"start_ms": 18446744073709551615, "end_ms": 2})"), true},
        {"integer and exponent confidence", record(R"({"start_ms": 1, "end_ms": 2, "confidence": 1, "tempo_ratio": 1e0})"), true},
        {"null confidence and tempo", record(R"({"start_ms": 1, "end_ms": 2, "confidence": null, "tempo_ratio": null})"), true},
        {"empty", "", false},
        {"white space only", "  \n", false},
        {"trailing text", record(seg_ok) + "x", false},
        {"second value", record(seg_ok) + " {}", false},
        {"top-level array", "[" + record(seg_ok) + "]", false},
        {"duplicate top-level key", record(seg_ok, R"(, "mix_duration_ms": 10)"), false},
        {"duplicate segment key", record(R"({"start_ms": 1, "end_ms": 2, "title": "a", "title": "b"})"), false},
        {"duplicate key in an ignored member", record(seg_ok, R"(, "x": {"a": 1, "a": 2})"), false},
        {"missing end_ms", record(seg_ok + R"(, {"start_ms": 5})"), false},
        {"missing start_ms", record(R"({"end_ms": 5})"), false},
        {"missing mix_duration_ms", R"({"segments": []})", false},
        {"missing segments", R"({"mix_duration_ms": 1})", false},
        {"segments not an array", R"({"mix_duration_ms": 1, "segments": {}})", false},
        {"segment not an object", record("[1, 2]"), false},
        {"string start_ms", record(R"({"start_ms": "1", "end_ms": 2})"), false},
        {"fractional end_ms", record(R"({"start_ms": 1, "end_ms": 2.0})"), false},
        {"negative start_ms", record(R"({"start_ms": -1, "end_ms": 2})"), false},
        {"negative duration", R"({"mix_duration_ms": -10, "segments": []})", false},
        {"u64 overflow", record(R"({"start_ms": 18446744073709551616, "end_ms": 2})"), false},
        {"u32 overflow votes", record(R"({"start_ms": 1, "end_ms": 2, "votes": 4294967296})"), false},
        {"u32 overflow position", record(R"({"start_ms": 1, "end_ms": 2, "track_position_ms": 4294967296})"), false},
        {"numeric title", record(R"({"start_ms": 1, "end_ms": 2, "title": 5})"), false},
        {"null artist", record(R"({"start_ms": 1, "end_ms": 2, "artist": null})"), false},
        {"string confidence", record(R"({"start_ms": 1, "end_ms": 2, "confidence": "0.5"})"), false},
        {"boolean tempo", record(R"({"start_ms": 1, "end_ms": 2, "tempo_ratio": true})"), false},
        {"syntax error", record(seg_ok).substr(1), false},
        {"comment", "/* c */" + record(seg_ok), false},
        {"invalid UTF-8 in a string", record("{\"start_ms\": 1, \"end_ms\": 2, \"title\": \"\xFF\"}"), false},
    };
    TempDir dir;
    const auto audio = dir / "take.flac";
    for (const Case& c : cases) {
        // Each case overwrites the same file. No take.flac is ever created: read_sidecar uses the
        // audio path only to find take.json.
        write_file(dir / "take.json", c.json);
        EXPECT_EQ(read_sidecar(audio).has_value(), c.readable) << c.name << ": " << c.json;
    }
}

TEST(ExportJson, ReaderDefaultsAndStoredOrder) {
    TempDir dir;
    // Members come in an unusual order, and the coverage of 7 does not fit the segments. It must
    // be ignored, because coverage is worked out from the segments and not read. The starts 8000,
    // 1000, 5000 are out of order so that any sorting would show.
    write_file(dir / "mix.json", R"({"segments": [
        {"end_ms": 9000, "start_ms": 8000, "title": "  late  "},
        {"start_ms": 1000, "end_ms": 2000, "artist": "A", "votes": 3, "confidence": 0.5,
         "track_position_ms": 40, "tempo_ratio": 0.98, "path": "p", "release": "R"},
        {"start_ms": 5000, "end_ms": 4000}
    ], "coverage": 7, "mix_duration_ms": 12000})");
    // A path without an extension gets .json added, so "mix" leads to mix.json.
    const auto list = read_sidecar(dir / "mix");
    ASSERT_TRUE(list);
    EXPECT_EQ(list->mix_duration_ms, 12000u);
    ASSERT_EQ(list->segments.size(), 3u);
    const Segment& first = list->segments[0];
    EXPECT_EQ(first.index, 1u);
    // Spaces at either end are part of the stored name. Trimming happens to the title and
    // description of a post, not to names that are read back.
    EXPECT_EQ(first.title, "  late  ");
    EXPECT_EQ(first.artist, "");
    EXPECT_EQ(first.release, "");
    EXPECT_EQ(first.votes, 0u);
    EXPECT_EQ(first.confidence, 0.0f);
    // A missing ratio reads as 1, not 0, so that the review shows no tempo note for it.
    EXPECT_EQ(first.tempo_ratio, 1.0f);
    const Segment& second = list->segments[1];
    EXPECT_EQ(second.index, 2u);
    EXPECT_EQ(second.start_ms, 1000u);
    EXPECT_EQ(second.votes, 3u);
    EXPECT_EQ(second.confidence, 0.5f);
    EXPECT_EQ(second.track_position_ms, 40u);
    EXPECT_EQ(second.tempo_ratio, 0.98f);
    EXPECT_EQ(second.path, "p");
    EXPECT_EQ(second.release, "R");
    EXPECT_EQ(list->segments[2].index, 3u);
    EXPECT_EQ(list->segments[2].end_ms, 4000u);  // kept as stored
}

TEST(ExportJson, MissingOrUnreadableSidecar) {
    TempDir dir;
    EXPECT_FALSE(read_sidecar(dir / "nothing.wav"));
    // A folder under the sidecar's name exists but cannot be read as a file. It gives the same
    // empty result as a missing one, not an exception.
    std::filesystem::create_directory(dir / "folder.json");
    EXPECT_FALSE(read_sidecar(dir / "folder.wav"));
}

// ---- CUE sheet and the files ---------------------------------------------------------------

// Asks cueprint for the sheet's tracks as "number|title|performer" lines.
std::string cueprint_tracks(const std::filesystem::path& cue) {
    const auto r = run({"cueprint", "-i", "cue", "-d", "", "-t", "%n|%t|%p\n", cue.string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "") << cue;
    return r.out;
}

TEST(ExportCue, GoldenSheet) {
    TempDir dir;
    Segment a = seg(0, "Arlo Venn", "Night \"Ferry\"");
    // CUE times are minutes, seconds and frames, with 75 frames to a second. 61'500 ms is 1 min 1
    // s and 37.5 frames, cut to 37, so the sheet shows 01:01:37.
    Segment b = seg(61'500, "", "Untitled Dub");
    // There is no hour field, so 4'500'000 ms is written as 75:00:00 and not as 01:15:00.
    Segment c = seg(4'500'000, "Mireille \"K\"", "");
    const auto audio = dir / "set.leveled.wav";
    ASSERT_TRUE(write_sidecars(audio, list_of({a, b, c}, 5'000'000)));
    // A quotation mark inside a name would end the quoted field early, so it becomes an
    // apostrophe. An empty artist leaves out the PERFORMER line, but an empty title still writes
    // TITLE with nothing in it.
    EXPECT_EQ(read_file(dir / "set.leveled.cue"),
              "PERFORMER \"Vantorell\"\n"
              "TITLE \"Set\"\n"
              "FILE \"set.leveled.wav\" WAVE\n"
              "  TRACK 01 AUDIO\n"
              "    TITLE \"Night 'Ferry'\"\n"
              "    PERFORMER \"Arlo Venn\"\n"
              "    INDEX 01 00:00:00\n"
              "  TRACK 02 AUDIO\n"
              "    TITLE \"Untitled Dub\"\n"
              "    INDEX 01 01:01:37\n"
              "  TRACK 03 AUDIO\n"
              "    TITLE \"\"\n"
              "    PERFORMER \"Mireille 'K'\"\n"
              "    INDEX 01 75:00:00\n");
    // The quotation marks stay in the text list and the JSON record.
    EXPECT_EQ(read_file(dir / "set.leveled.txt"), format_plain(list_of({a, b, c})));
    EXPECT_NE(read_file(dir / "set.leveled.json").find(R"("title": "Night \"Ferry\"")"), std::string::npos);
    // Skipping comes last, so the comparisons above have run even where cueprint is not installed.
    if (!have_program("cueprint")) GTEST_SKIP() << "cueprint is not installed";
    EXPECT_EQ(cueprint_tracks(dir / "set.leveled.cue"),
              "1|Night 'Ferry'|Arlo Venn\n2|Untitled Dub|\n3||Mireille 'K'\n");
}

TEST(ExportCue, FileTypeFromTheName) {
    struct Case {
        std::string name, type;
    };
    // Upper and lower case do not matter, and .m4a or a name without a known type falls back to
    // WAVE.
    const Case cases[] = {
        {"take.MP3", "MP3"}, {"take.mp3", "MP3"}, {"take.aif", "AIFF"}, {"take.AIFF", "AIFF"},
        {"take.flac", "FLAC"}, {"take.wav", "WAVE"}, {"take.wave", "WAVE"}, {"take.m4a", "WAVE"},
        {"take", "WAVE"}, {"mp3", "MP3"},  // no dot: the whole name decides
    };
    TempDir dir;
    for (const Case& c : cases) {
        ASSERT_TRUE(write_sidecars(dir / c.name, list_of({seg(0, "A", "T")}, 60'000)));
        // The names that begin with "take" all share take.cue, so each sheet has to be read before
        // the next case replaces it.
        const std::string cue = read_file(with_ext(dir / c.name, "cue"));
        // The FILE line keeps the spelling of the name, as in take.MP3, although its type is
        // always in capitals.
        EXPECT_NE(cue.find(fmt::format("\nFILE \"{}\" {}\n", c.name, c.type)), std::string::npos) << cue;
    }
}

TEST(ExportSidecars, ControlCharactersBecomeSpaces) {
    // A tag that would retitle and clear the terminal, a title that would add a track to the
    // CUE sheet, a C1 control: shown as spaces in the text list, the review and the CUE sheet.
    TempDir dir;
    const Tracklist list = list_of({seg(0, "DJ\x1b]0;owned\x07\x1b[2J", "Intro\nTRACK 99 AUDIO\r"),
                                    seg(60'000, "B\x7f\u0085", "Outro")},
                                   120'000);
    ASSERT_TRUE(write_sidecars(dir / "set.wav", list));
    const std::string cue = read_file(dir / "set.cue");
    // The line feed is not in the searched set because the files need it between lines; the count
    // of lines below covers that case. U+0085 takes two bytes in UTF-8 and needs a search of its
    // own.
    for (const std::string& text : {read_file(dir / "set.txt"), cue, format_review(list)}) {
        EXPECT_EQ(text.find_first_of("\x1b\x07\x7f\r"), std::string::npos) << text;
        EXPECT_EQ(text.find("\u0085"), std::string::npos) << text;
    }
    // Each control character becomes exactly one space. "owned" is followed by two, for the bell
    // and the escape, and "B" by two more before the separator.
    EXPECT_EQ(read_file(dir / "set.txt"), "00:00:00 DJ ]0;owned  [2J - Intro TRACK 99 AUDIO \n00:01:00 B   - Outro\n");
    // Three header lines and four for each of the two tracks: TRACK, TITLE, PERFORMER and INDEX,
    // 11 in all. A line break that got through from the title would make 12.
    EXPECT_EQ(std::count(cue.begin(), cue.end(), '\n'), 3 + 2 * 4);
    EXPECT_NE(cue.find("    TITLE \"Intro TRACK 99 AUDIO \"\n"), std::string::npos) << cue;
    // The JSON record stores them as the other two files show them.
    EXPECT_EQ(read_sidecar(dir / "set.wav")->segments[0].title, "Intro TRACK 99 AUDIO ");
}

// A record too large to be read back (its backslashes escaped twice over) is not written, and
// nothing else either: the files beside the take keep the list they held.
TEST(ExportSidecars, ARecordThatCouldNotBeReadBackIsNotWritten) {
    TempDir dir;
    const Tracklist kept = list_of({seg(0, "A", "T")}, 60'000);
    ASSERT_TRUE(write_sidecars(dir / "set.wav", kept));
    const std::string txt = read_file(dir / "set.txt"), json = read_file(dir / "set.json"), cue = read_file(dir / "set.cue");
    // JSON writes a backslash as two characters, so half the limit plus one already passes the
    // limit before the rest of the record is added. The name itself takes only about half the
    // limit in memory, so the size has to be judged on the finished text.
    const Tracklist huge = list_of({seg(0, std::string((vantorell_base::max_whole_file_bytes / 2) + 1, '\\'), "T")}, 60'000);
    const auto written = write_sidecars(dir / "set.wav", huge);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().text(), "the tracklist record would hold more than 64 MiB, more than can be read back");
    // The text list and the CUE sheet of the new tracklist have no such limit to fail on here, so
    // they stay old only because the record is checked before any file is replaced.
    EXPECT_EQ(read_file(dir / "set.txt"), txt);
    EXPECT_EQ(read_file(dir / "set.json"), json);
    EXPECT_EQ(read_file(dir / "set.cue"), cue);
    EXPECT_EQ(read_sidecar(dir / "set.wav")->segments.size(), 1u);
}

TEST(ExportCue, HundredthTrack) {
    TempDir dir;
    std::vector<Segment> segments;
    // Tracks start 30 s apart, so the hundredth starts at 99 * 30 = 2970 s, which is 49:30:00 in
    // the sheet. Its number simply grows to three digits, and the track is not dropped.
    for (int i = 0; i < 100; ++i) segments.push_back(seg(static_cast<std::uint64_t>(i) * 30'000, "A", fmt::format("T{}", i + 1)));
    ASSERT_TRUE(write_sidecars(dir / "long.wav", list_of(segments, 3'000'000)));
    const std::string cue = read_file(dir / "long.cue");
    EXPECT_NE(cue.find("  TRACK 09 AUDIO\n"), std::string::npos);
    EXPECT_NE(cue.find("  TRACK 99 AUDIO\n"), std::string::npos);
    EXPECT_NE(cue.find("  TRACK 100 AUDIO\n    TITLE \"T100\"\n    PERFORMER \"A\"\n    INDEX 01 49:30:00\n"),
              std::string::npos);
    // The CUE format itself stops at 99 tracks, so cueprint reads the sheet up to there.
    if (!have_program("cueprint")) GTEST_SKIP() << "cueprint is not installed";
    // Removes the hundredth track and writes the sheet again under the same name, so that cueprint
    // is given 99 tracks.
    segments.pop_back();
    ASSERT_TRUE(write_sidecars(dir / "long.wav", list_of(segments, 3'000'000)));
    const std::string tracks = cueprint_tracks(dir / "long.cue");
    EXPECT_EQ(std::count(tracks.begin(), tracks.end(), '\n'), 99);
    EXPECT_NE(tracks.find("\n99|T99|A\n"), std::string::npos);
}

TEST(ExportSidecars, EmptyTracklist) {
    TempDir dir;
    // An empty tracklist still writes all three files: the sentence, a record with no segments,
    // and a CUE sheet that ends after its FILE line.
    ASSERT_TRUE(write_sidecars(dir / "quiet.mp3", list_of({}, 0)));
    EXPECT_EQ(read_file(dir / "quiet.txt"), no_match);
    EXPECT_EQ(read_file(dir / "quiet.json"), format_json(list_of({}, 0)));
    EXPECT_EQ(read_file(dir / "quiet.cue"), "PERFORMER \"Vantorell\"\nTITLE \"Set\"\nFILE \"quiet.mp3\" MP3\n");
    const auto back = read_sidecar(dir / "quiet.mp3");
    // An empty list must read back as a list. Only a missing or unreadable record gives no value,
    // and callers can tell the two apart.
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->segments.empty());
}

TEST(ExportSidecars, NamedByTheExtensionRule) {
    struct Case {
        std::string path, json;
    };
    // Only the last part of the path counts, so the dot in dir.d is left alone. Slashes at the end
    // and a final "/." are dropped first, which turns "a/b.wav//" into "a/b.json". A dot that
    // begins the name starts no extension, so .hidden gains one instead of losing its name. Where
    // no file name is left, as in "/", ".." or "a/..", the path comes back unchanged.
    const Case cases[] = {
        {"set.wav", "set.json"},
        {"set.leveled.wav", "set.leveled.json"},
        {"set", "set.json"},
        {"file.", "file.json"},
        {".hidden", ".hidden.json"},
        {".hidden.wav", ".hidden.json"},
        {"..x", "..json"},
        {"dir.d/set", "dir.d/set.json"},
        {"out/", "out.json"},
        {"a/b.wav//", "a/b.json"},
        {"foo/.", "foo.json"},
        {"/abs/take.flac", "/abs/take.json"},
        {"", ""},
        {"/", "/"},
        {".", "."},
        {"./", "./"},
        {"..", ".."},
        {"a/..", "a/.."},
    };
    // native() compares the exact text. Comparing two paths goes part by part and would not notice
    // a doubled slash.
    for (const Case& c : cases) EXPECT_EQ(with_ext(c.path, "json").native(), c.json) << c.path;
}

TEST(ExportSidecars, FirstFailureEndsTheCall) {
    TempDir dir;
    // The text list cannot be written: a folder stands where it should go.
    std::filesystem::create_directory(dir / "set.txt");
    std::filesystem::create_directory(dir / "set.txt" / "inside");
    const auto result = write_sidecars(dir / "set.wav", list_of({seg(0, "A", "T")}, 60'000));
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().code(), 0);
    // The other two places are free, so both files could have been written; neither may appear
    // once the text list has failed.
    EXPECT_FALSE(std::filesystem::exists(dir / "set.json"));
    EXPECT_FALSE(std::filesystem::exists(dir / "set.cue"));
    // A missing folder fails the same way and creates nothing.
    EXPECT_FALSE(write_sidecars(dir / "missing" / "set.wav", list_of({}, 0)));
    // The target folder is never created on the caller's behalf.
    EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

// A write that runs out of room must leave the previous sidecars whole: the JSON record is the
// only stored copy of an edited tracklist.
TEST(ExportSidecars, FailedRewriteKeepsTheOldFiles) {
    TempDir dir;
    const auto audio = dir / "set.wav";
    const Tracklist old_list = list_of({seg(0, "Old", "Record")}, 60'000);
    ASSERT_TRUE(write_sidecars(audio, old_list));
    const std::string old_txt = read_file(dir / "set.txt");

    std::vector<Segment> many;
    // Each row of the text list takes 38 bytes, so 200 rows make 7600, well past the cap of 1024
    // set below. The one-track files written before are already on disk and are not affected by
    // the cap.
    for (int i = 0; i < 200; ++i) many.push_back(seg(static_cast<std::uint64_t>(i) * 1000, "Artist", "A long enough title"));
    // Cap the size of any file this process writes, as a full disk would.
    ::signal(SIGXFSZ, SIG_IGN);
    // Writing past the limit raises SIGXFSZ, which ends the process by default. With the signal
    // ignored, the write fails with EFBIG and the code under test gets to handle it.
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    rlimit cap = saved;
    // Only the soft limit is lowered. The hard limit stays as it was, so the process can raise the
    // soft one again without special rights.
    cap.rlim_cur = 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &cap), 0);
    // The limit holds for the whole process, so it is put back before anything is checked. An
    // ASSERT placed between would return early and leave the cap on for the tests that follow.
    const auto result = write_sidecars(audio, list_of(many, 200'000));
    ::setrlimit(RLIMIT_FSIZE, &saved);

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), EFBIG);
    // The error names the file it happened to.
    EXPECT_TRUE(result.error().text().starts_with(fmt::format("could not write {}", (dir / "set.").string())))
        << result.error().text();
    EXPECT_EQ(read_file(dir / "set.txt"), old_txt);
    const auto back = read_sidecar(audio);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->segments.size(), 1u);
    // No temporary file is left behind.
    int entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
    // The three are the old .txt, .json and .cue files. A fourth would be a partly written file
    // that was not removed.
    EXPECT_EQ(entries, 3);
}

} // namespace
} // namespace vantorell_library::exports

namespace vantorell_library::exports {
namespace {

// The marks that reorder what follows them, as UTF-8.
const std::vector<std::string> bidi_marks = {"\u061C", "\u200E", "\u200F", "\u202A", "\u202B", "\u202C", "\u202D",
                                             "\u202E", "\u2066", "\u2067", "\u2068", "\u2069"};

// Names from a file's tags, a rekordbox export and a list edited by hand, carrying marks that
// reorder text and controls that act on a terminal: the three sidecars hold neither, the JSON
// record not even escaped, and the path a row names stays the file's own.
TEST(ExportSidecars, NamesFromEverySourceAreStoredClean) {
    TempDir dir;
    // The first mark makes the letters after it display from right to left, so "nneV olrA" would
    // look like "Arlo Venn". Cleaning removes the mark but does not reorder anything, which is why
    // the stored name reads backwards.
    Segment tagged = seg(0, "\u202EnneV olrA", "Night\u2066 Ferry\u2069\x1b[31m", 60'000);
    tagged.release = "Harbour\u200F EP\u061C";
    tagged.path = "/music/\u202Eevil.flac";

    // The marks are written as character references, so they exist only after the XML has been
    // parsed. Cleaning the raw text of the export would miss them.
    const std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?><DJ_PLAYLISTS Version="1.0.0"><COLLECTION>)"
                            R"(<TRACK TrackID="1" Name="Salt&#x202E;" Artist="Mireille&#x2067; K" Album="&#x200E;Salt"/>)"
                            R"(</COLLECTION></DJ_PLAYLISTS>)";
    const auto plays = vantorell_library::history::parse_rekordbox_xml(xml);
    ASSERT_TRUE(plays) << plays.error().text();
    const Tracklist imported = vantorell_library::history::plays_to_tracklist(*plays, 600'000);
    ASSERT_EQ(imported.segments.size(), 1u);

    // Written directly and not through write_sidecars, so nothing has cleaned these names before
    // they are loaded. The escapes are decoded by the JSON reader.
    write_file(dir / "edited.json", R"({"mix_duration_ms": 600000, "segments": [{"start_ms": 0, "end_ms": 1000,)"
                                    R"( "artist": "\u2066A\u202bB\u001b]0;x\u0007", "title": "T\u200f\u009b2J"}]})");
    const auto edited = load_sidecar(dir / "edited.wav");
    // Both layers have to be checked: the outer one tells whether loading worked, the inner one
    // whether there was a list. That is also why the value is taken out with two stars below.
    ASSERT_TRUE(edited && *edited);

    const Tracklist lists[] = {list_of({tagged}, 600'000), imported, **edited};
    for (std::size_t n = 0; n < std::size(lists); ++n) {
        SCOPED_TRACE(n);
        const auto audio = dir / fmt::format("take{}.wav", n);
        ASSERT_TRUE(write_sidecars(audio, lists[n]));
        for (const auto& file : {with_ext(audio, "txt"), with_ext(audio, "json"), with_ext(audio, "cue")}) {
            const std::string text = read_file(file);
            for (const std::string& mark : bidi_marks) EXPECT_EQ(text.find(mark), std::string::npos) << file << "\n" << text;
            EXPECT_EQ(text.find_first_of("\x1b\x07\r"), std::string::npos) << text;
            EXPECT_EQ(text.find("\u009b"), std::string::npos) << text;
        }
        // The names read back clean too; only the path keeps what the file's name holds.
        const auto back = read_sidecar(audio);
        ASSERT_TRUE(back);
        for (const Segment& s : back->segments) {
            for (const std::string& name : {s.artist, s.title, s.release}) {
                // Cleaning a name that is already clean must change nothing, so this finds
                // whatever else printable would remove or replace, beyond the marks searched for
                // next.
                EXPECT_EQ(name, vantorell_base::printable(name));
                for (const std::string& mark : bidi_marks) EXPECT_EQ(name.find(mark), std::string::npos) << name;
            }
        }
        expect_jq_accepts(with_ext(audio, "json"));
    }
    // The marks leave no space behind, but the escape character does: "Ferry", then one space,
    // then "[31m".
    EXPECT_EQ(read_file(dir / "take0.txt"), "00:00:00 nneV olrA - Night Ferry [31m\n");
    EXPECT_EQ(read_sidecar(dir / "take0.wav")->segments[0].release, "Harbour EP");
    EXPECT_EQ(read_sidecar(dir / "take0.wav")->segments[0].path, "/music/\u202Eevil.flac");
    // The two marks around "A" vanish and "AB" closes up, while the escape, the bell and U+009B
    // each turn into a space. The bell's space and the separator give the two spaces before the
    // dash.
    EXPECT_EQ(read_file(dir / "take2.txt"), "00:00:00 AB ]0;x  - T 2J\n");
}

// The three files are one unit: a place that cannot take one of them (a folder, a FIFO, a
// device, a link to one, or a link that leads nowhere) leaves all three as they were, creates
// nothing, and the error names that place.
TEST(ExportSidecars, OneFileThatCannotBeWrittenWritesNone) {
    const Tracklist old_list = list_of({seg(0, "Old", "Record")}, 60'000);
    const Tracklist new_list = list_of({seg(0, "New", "Record")}, 60'000);
    struct Case {
        const char* name;
        const char* ext;  // the sidecar put out of reach
        std::function<void(const std::filesystem::path&)> make;
    };
    // Each make function puts an obstacle where a sidecar should go. Opening a FIFO for writing
    // normally waits for a reader, and /dev/null would accept the record and lose it, so neither
    // shows up as a plain write error. The link to elsewhere.json leads into a folder that exists,
    // so writing through it would succeed and create a file there.
    const Case cases[] = {
        {"json is a folder", "json", [](const auto& p) { std::filesystem::create_directories(p / "inside"); }},
        {"json is a FIFO", "json", [](const auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }},
        {"json links to a device", "json", [](const auto& p) { std::filesystem::create_symlink("/dev/null", p); }},
        {"json links nowhere", "json",
         [](const auto& p) { std::filesystem::create_symlink(p.parent_path() / "gone" / "set.json", p); }},
        {"json links to a missing file", "json",
         [](const auto& p) { std::filesystem::create_symlink(p.parent_path() / "elsewhere.json", p); }},
        {"cue is a folder", "cue", [](const auto& p) { std::filesystem::create_directories(p); }},
        {"cue links to a FIFO", "cue",
         [](const auto& p) {
             ASSERT_EQ(::mkfifo((p.parent_path() / "pipe").c_str(), 0644), 0);
             // A relative link target is looked up from the folder of the link, so "pipe" means
             // the FIFO created beside it.
             std::filesystem::create_symlink("pipe", p);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto audio = dir / "set.wav";
        ASSERT_TRUE(write_sidecars(audio, old_list));
        const std::string txt = read_file(dir / "set.txt");
        const auto blocked = with_ext(audio, c.ext);
        // The first write left a regular file here, and a link or FIFO cannot be created over an
        // existing name.
        std::filesystem::remove(blocked);
        c.make(blocked);
        // Taken after the obstacle is in place, so it counts as part of the state to be kept. The
        // names are sorted because a directory is listed in no fixed order.
        const std::vector<std::string> before = [&] {
            std::vector<std::string> names;
            for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename());
            std::ranges::sort(names);
            return names;
        }();
        const auto written = write_sidecars(audio, new_list);
        ASSERT_FALSE(written);
        // For a link, the error has to name the link and not the place it leads to.
        EXPECT_NE(written.error().text().find(blocked.string()), std::string::npos) << written.error().text();
        // Nothing stands in the way of the text list itself. It stays old only if all three places
        // are looked at before the first file is replaced.
        EXPECT_EQ(read_file(dir / "set.txt"), txt);
        // In the JSON cases the old record was removed to make room for the obstacle, so there is
        // none to read back.
        if (std::string_view(c.ext) != "json") {
            EXPECT_EQ(read_sidecar(audio)->segments[0].artist, "Old");
        }
        std::vector<std::string> after;
        for (const auto& e : std::filesystem::directory_iterator(dir.path())) after.push_back(e.path().filename());
        std::ranges::sort(after);
        EXPECT_EQ(after, before);
        // The comparison of names would show this file as well; the check states directly that
        // nothing was written through the dangling link.
        EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere.json"));
    }
}

// A failure of the system names the file it happened to (a full disk: FailedRewriteKeepsTheOldFiles).
TEST(ExportSidecars, SystemErrorsNameTheirFile) {
    TempDir dir;
    // A regular file used as if it were a folder makes the system refuse the path with ENOTDIR,
    // which is number 20 in the expected message.
    write_file(dir / "plain", "x");
    const auto under_a_file = write_sidecars(dir / "plain" / "set.wav", list_of({}, 0));
    ASSERT_FALSE(under_a_file);
    // The whole message is compared: the sidecar's path, the system's own words and the error
    // number. It names the text list, although the other two files could not be written there
    // either.
    EXPECT_EQ(under_a_file.error().text(),
              fmt::format("could not write {}: Not a directory (os error 20)", (dir / "plain" / "set.txt").string()));
    EXPECT_EQ(under_a_file.error().code(), ENOTDIR);
}

} // namespace
} // namespace vantorell_library::exports
