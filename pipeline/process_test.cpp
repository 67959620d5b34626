/*
 * Runs the real pipeline on generated audio and checks what each stage leaves behind: values,
 * events and files. Set builds the full case, a library of two pieces and a recording that joins
 * them, while the failure cases make do with short sox signals. The tests need ffmpeg, sox and
 * flac on the machine, and all their files live in a temporary folder.
 */
#include "pipeline/process.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fingerprint/parallel_testing.h"
#include "library/indexing.h"
#include "testing/testing.h"

namespace vantorell_pipeline {
namespace {

namespace fs = std::filesystem;
using vantorell_testing::must;
using vantorell_testing::quote;
using vantorell_testing::TempDir;

// Two voices hopping between pitches; `seed` gives each piece a melody of its own.
void make_music(const fs::path& out, int seed, const std::string& title) {
    fs::create_directories(out.parent_path());
    // The seed shifts both pitch patterns. At t=0 seed 41 gives 41 mod 17 = 7, so 220+55*7 = 605
    // Hz, and 123 mod 23 = 8, so 440+37*8 = 736 Hz; seed 42 gives 660 and 847 Hz. The first voice
    // moves four times a second, the second eight times.
    const std::string s = std::to_string(seed);
    // The commas inside mod() are escaped because a bare comma separates filters in an ffmpeg
    // filter graph. The two amplitudes add up to 0.7 at most, which stays below full scale.
    const std::string expr = "0.4*sin(2*PI*t*(220+55*mod(floor(t*4)*7+" + s +
                             "\\,17)))+0.3*sin(2*PI*t*(440+37*mod(floor(t*8)*5+3*" + s + "\\,23)))";
    // The title goes in without quote(), so it has to be a single plain word. It is what the
    // tracklist is later expected to show.
    must("ffmpeg -v error -y -f lavfi -i " + quote("aevalsrc=" + expr + ":s=44100:c=stereo:d=16") +
         " -metadata title=" + title + " " + quote(out.string()));
}

// A library of two pieces and a recording that plays both, back to back.
struct Set {
    // Must stay the first member: the two paths below are built from it, and members are
    // initialised in the order they are declared.
    TempDir dir;
    fs::path library = dir / "lib.vantorell";
    fs::path recording = dir / "set.wav";

    Set() {
        make_music(dir / "music" / "first.flac", 41, "First");
        make_music(dir / "music" / "second.flac", 42, "Second");
        auto report = vantorell_library::index_library(dir / "music", library, 900, {});
        // EXPECT rather than ASSERT, since GoogleTest's fatal assertions return from the function
        // and cannot be used in a constructor.
        EXPECT_TRUE(report) << (report ? "" : report.error().text());
        must("sox " + quote((dir / "music" / "first.flac").string()) + " " +
             quote((dir / "music" / "second.flac").string()) + " " + quote(recording.string()));
    }
};

// The events come in the order the work is done: levelling, levelled, matching.
TEST(ProcessFile, LevelsThenNamesTheRawRecordingBesideTheLevelledFile) {
    Set set;
    const fs::path output = set.dir / "set.leveled.flac";
    std::vector<std::string> events;
    ProcessEvents observe;
    observe.leveling = [&](float fraction) {
        // Folds a run of progress calls into one entry, so the comparison below does not depend on
        // how often progress is reported. A call after "leveled" would add a second entry and fail
        // the test.
        if (events.empty() || events.back() != "leveling") events.push_back("leveling");
        EXPECT_GE(fraction, 0.0f);
        EXPECT_LE(fraction, 1.0f);
    };
    observe.leveled = [&](const vantorell_loudness::LevelReport& report) {
        events.push_back("leveled");
        EXPECT_EQ(report.channels, 2);
    };
    observe.matching.started = [&](std::size_t tracks) { events.push_back("matching " + std::to_string(tracks)); };

    auto processed = process_file(set.recording, output, set.library, {}, {}, observe);
    ASSERT_TRUE(processed) << processed.error().text();
    EXPECT_EQ(events, (std::vector<std::string>{"leveling", "leveled", "matching 2"}));
    // The default level parameters are used here, and the result may lie between -15 and -13 LUFS.
    EXPECT_NEAR(processed->loudness.lufs_out, -14.0f, 1.0f);
    ASSERT_TRUE(processed->named.tracklist) << processed->named.tracklist.error().text();
    ASSERT_EQ(processed->named.tracklist->segments.size(), 2u);
    EXPECT_EQ(processed->named.tracklist->segments[0].title, "First");
    EXPECT_EQ(processed->named.tracklist->segments[1].title, "Second");
    EXPECT_TRUE(processed->named.sidecars);
    // The names follow the levelled output, not set.wav, although matching read the raw recording.
    for (const char* ext : {"txt", "json", "cue"}) EXPECT_TRUE(fs::exists(set.dir / (std::string("set.leveled.") + ext)));
    // Decodes the whole output without writing it, so a damaged FLAC stream shows as a non-zero
    // exit code.
    EXPECT_EQ(vantorell_testing::shell("flac -t -s " + quote(output.string())).exit_code, 0);
}

// No tracklist is a value beside a levelling that stands; no sidecar file is written for it.
TEST(ProcessFile, WithoutATracklistTheLevellingStands) {
    TempDir dir;
    const fs::path input = dir / "set.wav";
    must("sox -n -r 44100 -c 2 " + quote(input.string()) + " synth 3 pinknoise vol 0.1");
    fs::create_directories(dir / "empty-music");
    // Indexing a folder without music has to succeed, as the second case needs a readable library
    // that holds no tracks.
    ASSERT_TRUE(vantorell_library::index_library(dir / "empty-music", dir / "empty.vantorell", 900, {}));

    struct Case {
        const char* name;
        fs::path library;
        // Tells which alternative the error must hold; the checks below expect the other one to be
        // absent.
        bool empty;
        std::string text;
    };
    const Case cases[] = {
        {"no library", dir / "none.vantorell", false,
         "no library at " + (dir / "none.vantorell").string() + " — index a folder of your music first"},
        {"empty library", dir / "empty.vantorell", true, "the library at " + (dir / "empty.vantorell").string() + " is empty"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool started = false;
        ProcessEvents observe;
        observe.matching.started = [&](std::size_t) { started = true; };
        // Both cases level into the same path, so the second run writes over the first one's
        // result.
        auto processed = process_file(input, dir / "set.leveled.wav", c.library, {}, {}, observe);
        ASSERT_TRUE(processed) << processed.error().text();
        ASSERT_FALSE(processed->named.tracklist);
        const MatchError& error = processed->named.tracklist.error();
        EXPECT_EQ(error.text(), c.text);
        EXPECT_EQ(error.get<MatchError::EmptyLibrary>() != nullptr, c.empty);
        EXPECT_EQ(error.get<vantorell_library::LibraryError>() != nullptr, !c.empty);
        // Both refusals happen in match_file before it reports a start.
        EXPECT_FALSE(started);
        EXPECT_TRUE(fs::exists(dir / "set.leveled.wav"));
        EXPECT_FALSE(fs::exists(dir / "set.leveled.json"));
    }
}

TEST(ProcessFile, ALevellingFailureIsTheOnlyError) {
    TempDir dir;
    const fs::path input = dir / "set.wav";
    must("sox -n -r 44100 -c 2 " + quote(input.string()) + " synth 1 sine 440");
    bool leveled = false;
    ProcessEvents observe;
    observe.leveled = [&](const vantorell_loudness::LevelReport&) { leveled = true; };
    // The output is the input itself, which levelling refuses. The library is missing too, but its
    // error must not appear because matching is never reached.
    auto processed = process_file(input, input, dir / "none.vantorell", {}, {}, observe);
    ASSERT_FALSE(processed);
    EXPECT_EQ(processed.error().text(), "refusing to overwrite the recording; choose a different output path");
    EXPECT_FALSE(leveled);
}

// Sidecars that cannot be written leave the tracklist in hand.
TEST(NameFromLibrary, SidecarFailureKeepsTheTracklist) {
    Set set;
    // The sidecar folder does not exist, so matching succeeds and only the writing fails.
    const Named named = name_from_library(set.recording, set.library, {}, set.dir / "no-such-folder" / "set.wav");
    ASSERT_TRUE(named.tracklist) << named.tracklist.error().text();
    EXPECT_EQ(named.tracklist->segments.size(), 2u);
    ASSERT_FALSE(named.sidecars);
    EXPECT_EQ(named.sidecars.error().code(), ENOENT);
}

} // namespace
} // namespace vantorell_pipeline
