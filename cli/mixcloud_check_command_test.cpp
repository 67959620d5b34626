// `vantorell mixcloud-check` run as a program on sidecar files written here.
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <fmt/format.h>

#include "testing/testing.h"

namespace vantorell_cli {
namespace {

using vantorell_testing::run;
using vantorell_testing::TempDir;

// Field order matters, because the tables below fill entries by position as artist, title,
// release. The strings go into the JSON as they are, so a quote or a backslash in one would break
// the sidecar.
struct Entry {
    std::string artist, title, release;
};

// A JSON sidecar of back-to-back three-minute segments.
void write_sidecar(const std::filesystem::path& json, const std::vector<Entry>& entries) {
    std::string segments;
    // Start of the next segment in milliseconds. After the loop it is the end of the last one and
    // so the mix duration: six entries give 1,080,000, none gives 0.
    std::uint64_t at = 0;
    for (const Entry& e : entries) {
        if (!segments.empty()) segments += ",";
        // Doubled braces are how fmt writes a literal brace, so the pairs at both ends become the
        // JSON object's own.
        segments += fmt::format(R"({{"start_ms": {}, "end_ms": {}, "artist": "{}", "title": "{}", "release": "{}"}})", at,
                                at + 180000, e.artist, e.title, e.release);
        at += 180000;
    }
    vantorell_testing::write_file(json, fmt::format(R"({{"mix_duration_ms": {}, "segments": [{}]}})", at, segments));
}

// Artist A has five tracks, one over the public limit of 4 and well within the subscriber-only 8.
// B's track in fourth place keeps A's longest run at the permitted three, and no release repeats,
// so the artist count is the only rule that can break.
const std::vector<Entry> kFiveByOneArtist{{"A", "One", "R1"},  {"A", "Two", "R2"},  {"A", "Three", "R3"},
                                          {"B", "Four", "X"}, {"A", "Five", "R4"}, {"A", "Six", "R5"}};

// Shared by the public cases that pass, the empty tracklist among them.
constexpr const char* kPublicPass =
    "✓ PASS: Mix meets Mixcloud Featured Artist Rules\n"
    "\n"
    "Checked against public limits:\n"
    "  • 4 tracks from one artist maximum\n"
    "  • 3 consecutive tracks from one artist maximum\n"
    "  • 3 tracks from one release maximum\n"
    "  • 2 consecutive tracks from one release maximum\n"
    "\n"
    "This mix can be uploaded to Mixcloud.\n";

// Runs the built program once per table row and compares the exit status and both output streams
// in full, so a change to a single character of the report fails here.
TEST(MixcloudCheckCommand, GoldenReports) {
    TempDir dir;
    const std::string program = VANTORELL_BINARY;
    // The exit code also decides the expected standard error: 1 adds the closing error line to it.
    struct Case {
        const char* name;
        std::vector<Entry> entries;
        bool subscriber;
        int exit_code;
        std::string report;
    };
    // Missing information alone keeps exit code 0: an empty artist and an empty release make the 2
    // unverified tracks of the fifth case. In the last one the artist "unknown" counts as missing
    // too, and the exit code is 1 only because three tracks in a row from X pass the limit of 2.
    // That run spans three artists, and its line names the first, C.
    const Case cases[] = {
        {"no segment passes", {}, false, 0, kPublicPass},
        {"four by one artist pass", {{"A", "1", "R1"}, {"A", "2", "R2"}, {"A", "3", "R3"}, {"B", "4", "R4"}, {"A", "5", "R5"}},
         false, 0, kPublicPass},
        {"five by one artist fail with the note",
         kFiveByOneArtist,
         false,
         1,
         "✗ FAIL: Mix violates Mixcloud Featured Artist Rules\n"
         "\n"
         "Rule violations:\n"
         "\n"
         "  1. 5 tracks by A (limit: 4)\n"
         "     Tracks: #1 (A - One), #2 (A - Two), #3 (A - Three), #5 (A - Five), #6 (A - Six)\n"
         "     Fix: Remove 1 track(s) by A or switch (5-8 tracks from one artist makes it subscriber-only) to a "
         "subscriber-only show\n"
         "\n"
         "Update the tracklist and check again before uploading to Mixcloud.\n"
         "\n"
         "Reference: https://help.mixcloud.com/hc/en-us/articles/360004031080\n"
         "Note: If you reduce the artist count to 4 or fewer, the mix can be\n"
         "available to all listeners. With 5-8 tracks from one artist, it will\n"
         "be restricted to Premium subscribers and your Creator Subscribers only.\n"
         "\n"},
        {"subscriber-only limits pass five by one artist",
         kFiveByOneArtist,
         true,
         0,
         "✓ PASS: Mix meets Mixcloud Featured Artist Rules\n"
         "\n"
         "Checked against subscriber-only limits:\n"
         "  • 8 tracks from one artist maximum\n"
         "  • 3 consecutive tracks from one artist maximum\n"
         "  • 3 tracks from one release maximum\n"
         "  • 2 consecutive tracks from one release maximum\n"
         "\n"
         "This mix can be uploaded to Mixcloud.\n"},
        {"unverified tracks only warn",
         {{"A", "One", "R1"}, {"", "Two", "R2"}, {"B", "Three", ""}},
         false,
         0,
         "⚠ WARNING: Mix has metadata issues and rule violations\n"
         "\n"
         "Metadata warnings:\n"
         "  • 2 track(s) have missing artist or release information and cannot be fully verified\n"
         "\n"
         "The mix may pass Mixcloud rules, but has unverified tracks.\n"
         "Identify or manually label these tracks to confirm compliance.\n"
         "\n"},
        {"warnings and a broken rule",
         {{"unknown", "Intro", "R0"}, {"C", "One", "X"}, {"D", "Two", "X"}, {"E", "Three", "X"}},
         true,
         1,
         "⚠ WARNING: Mix has metadata issues and rule violations\n"
         "\n"
         "Metadata warnings:\n"
         "  • 1 track(s) have missing artist or release information and cannot be fully verified\n"
         "\n"
         "Rule violations:\n"
         "\n"
         "  1. 3 consecutive tracks from \"X\" by C\n"
         "     Tracks: #2 (C - One), #3 (D - Two), #4 (E - Three)\n"
         "     Fix: Add a 30+ second break (from another release) after track 3 or 4, or swap one of these tracks\n"
         "\n"
         "Update the tracklist and check again before uploading to Mixcloud.\n"
         "\n"
         "Reference: https://help.mixcloud.com/hc/en-us/articles/360004031080\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case uses the same set.json, so the sidecar has to be written before the program
        // runs.
        write_sidecar(dir / "set.json", c.entries);
        // The audio file named here is never created: the command works from set.json, which has
        // the same stem and folder.
        std::vector<std::string> argv{program, "mixcloud-check", (dir / "set.wav").string()};
        if (c.subscriber) argv.push_back("--subscriber");
        auto result = run(argv);
        EXPECT_EQ(result.exit_code, c.exit_code);
        EXPECT_EQ(result.out, c.report);
        // The progress line belongs to standard error, which leaves standard output with nothing
        // but the report.
        std::string err = fmt::format("checking {} against Mixcloud rules\n\n", (dir / "set.wav").string());
        if (c.exit_code == 1) err += "error: mix violates Mixcloud Featured Artist Rules\n";
        EXPECT_EQ(result.err, err);
    }
}

// A sidecar that is absent leads to advice on how to make one, while one that is present but
// unreadable is named together with the reason. Both end with status 1 and an empty standard
// output.
TEST(MixcloudCheckCommand, MissingOrDamagedSidecar) {
    TempDir dir;
    const std::string input = (dir / "set.flac").string();
    const std::string expected_err =
        fmt::format("error: no tracklist found for {}. Run 'vantorell tracklist' or 'vantorell identify' first.\n", input);
    auto missing = run({VANTORELL_BINARY, "mixcloud-check", input});
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.err, expected_err);

    // A sidecar that is there but cannot be read gets no advice to write a new one over it.
    const std::string json = (dir / "set.json").string();
    // The reason is the whole message after "error: ", so the comparison below also proves that no
    // advice follows it.
    struct Case {
        const char* name;
        std::string why;
    };
    // What cannot be read at all is refused by name, at once: nothing waits on a FIFO or reads
    // an endless device.
    const std::string no_file = fmt::format("could not read {}: it is not a regular file", json);
    // The names do more than label a failure: the loop compares them to choose what to put at the
    // path, and a name it does not know gets the FIFO.
    const Case cases[] = {
        {"a record cut short", fmt::format("{} could not be read as a tracklist: it is not a well-formed tracklist record", json)},
        {"a link to an endless file", no_file},
        {"a folder", no_file},
        {"a FIFO", no_file},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the previous case left, since neither a link nor a FIFO can be created over
        // an existing path. For the link this removes the link itself, not the device behind it,
        // and a path that does not exist is no error.
        std::filesystem::remove_all(json);
        if (std::string_view(c.name) == "a record cut short") {
            // This is valid JSON; what is cut short is the segment, which has a start and nothing
            // else.
            vantorell_testing::write_file(json, R"({"mix_duration_ms": 1, "segments": [{"start_ms": 0}]})");
        } else if (std::string_view(c.name) == "a link to an endless file") {
            std::filesystem::create_symlink("/dev/zero", json);
        } else if (std::string_view(c.name) == "a folder") {
            std::filesystem::create_directories(json);
        } else {
            // Nobody opens the other end, so an ordinary blocking open for reading would wait
            // here. The assertion ends the test if the FIFO cannot be made, as the run would then
            // meet a missing sidecar instead.
            ASSERT_EQ(::mkfifo(json.c_str(), 0600), 0);
        }
        auto damaged = run({VANTORELL_BINARY, "mixcloud-check", input});
        EXPECT_EQ(damaged.exit_code, 1);
        EXPECT_EQ(damaged.out, "");
        EXPECT_EQ(damaged.err, fmt::format("error: {}\n", c.why));
    }
}

TEST(MixcloudCheckCommand, AHugeTracklistIsCheckedInLinearTime) {
    // 400,000 segments by as many artists (and one artist over the limit): grouping them one
    // against another would not finish.
    TempDir dir;
    // Built by hand because write_sidecar gives each segment three minutes, while here only the
    // number of artists matters.
    std::string json = R"({"mix_duration_ms": 1, "segments": [)";
    for (int i = 0; i < 400000; ++i) {
        if (i > 0) json += ',';
        // Argument 0 is used three times, so each segment is empty and has a release of its own.
        // Segments 0 to 4 get artist A0 and segment 5 onwards A5, A6 and so on, which leaves A0
        // with five tracks.
        json += fmt::format(R"({{"start_ms": {0}, "end_ms": {0}, "artist": "A{1}", "title": "T", "release": "R{0}"}})",
                            i, i < 5 ? 0 : i);
    }
    json += "]}";
    vantorell_testing::write_file(dir / "set.json", json);
    // The bound is on processor time, not on the clock, so a busy machine does not fail it.
    auto checked = run({"prlimit", "--cpu=120", VANTORELL_BINARY, "mixcloud-check", (dir / "set.flac").string()});
    EXPECT_EQ(checked.exit_code, 1) << checked.err;
    // Looks for one line instead of the whole report, since A0's five tracks in a row also exceed
    // the limit on consecutive tracks. Exit code 1 would not be enough, as an unreadable sidecar
    // ends with it too.
    EXPECT_NE(checked.out.find("5 tracks by A0 (limit: 4)"), std::string::npos) << checked.err.substr(0, 2000);
}

} // namespace
} // namespace vantorell_cli
