// The library and matching commands run as a program on audio made here with sox
// and ffmpeg; results checked with ffprobe, sox and ffmpeg's loudness meter.
#include <algorithm>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cli/cli_testing.h"
#include "fingerprint/index.h"
#include "testing/helper.h"
#include "testing/testing.h"

namespace vantorell_cli {
namespace {

using vantorell_testing::CommandResult;
using vantorell_testing::must;
using vantorell_testing::quote;
using vantorell_testing::read_file;
using vantorell_testing::run;
using vantorell_testing::shell;
using vantorell_testing::TempDir;

using testing::q;
using testing::vantorell;

// A "record": pink noise of its own seed under a few steady tones, so every file has its own peaks.
void make_record(const std::filesystem::path& path, int seed, double seconds) {
    // Argument {0} sets the length of both sources, and normalize=0 makes amix add them without
    // scaling them down. The tone lies at 200 + 97 * seed Hz, so seed 1 gives 297 Hz, seed 3 gives
    // 491 Hz and seed 9 gives 1073 Hz.
    must(fmt::format("ffmpeg -v error -y -f lavfi -i 'anoisesrc=d={0}:c=pink:seed={1}:a=0.25' -f lavfi -i "
                     "'sine=f={2}:d={0}' -filter_complex amix=inputs=2:normalize=0 -ar 44100 -ac 2 {3}",
                     seconds, seed, 200 + 97 * seed, q(path)));
}

// Number of tracks and fingerprints stored in a library file, read by an independent script.
std::pair<std::uint64_t, std::uint64_t> library_totals(const std::filesystem::path& library) {
    // Reads the little-endian layout by hand: a 12-byte start, the track count, then for each
    // track 24 fixed bytes and four length-prefixed strings. The hash count follows, and each hash
    // carries n entries of 12 bytes; the sum of all n is the fingerprint total. The last assert
    // makes sure the counts account for the whole file, so a file with bytes missing or left over
    // fails.
    const std::string script = R"(
import struct, sys
d = open(sys.argv[1], 'rb').read()
assert d[:8] == b'DUNRIF02'
p = 12
(t,) = struct.unpack_from('<I', d, p); p += 4
for _ in range(t):
    p += 4 + 4 + 8 + 8
    for _ in range(4):
        (n,) = struct.unpack_from('<I', d, p); p += 4 + n
(h,) = struct.unpack_from('<I', d, p); p += 4
f = 0
for _ in range(h):
    hash_, n = struct.unpack_from('<II', d, p); p += 8 + 12 * n; f += n
assert p == len(d)
print(t, f)
)";
    // When an assert in the script fails, nothing is printed, sscanf fills in nothing and both
    // totals stay 0. The exit code check then shows the script's own error text.
    auto result = run({"python3", "-c", script, library.string()});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    std::uint64_t tracks = 0, fingerprints = 0;
    std::sscanf(result.out.c_str(), "%lu %lu", &tracks, &fingerprints);
    return {tracks, fingerprints};
}

// Holds one folder of three 40-second records that the tests of this suite share, because making
// them takes several runs of ffmpeg. Tests may only read it: they expect exactly three tracks, so
// each keeps its library and other files in a TempDir of its own.
class LibraryCommands : public ::testing::Test {
protected:
    // The directory has to exist before music() is called, since music() dereferences dir_. Seeds
    // 1 to 3 match the digits in the file names, which lets a test recognise a record by its
    // number.
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        std::filesystem::create_directories(music());
        for (int i = 1; i <= 3; ++i) make_record(music() / fmt::format("track{}.flac", i), i, 40);
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static std::filesystem::path music() { return dir_->path() / "music"; }
    // Null before SetUpTestSuite and after TearDownTestSuite, so music() may be called only
    // between the two.
    static TempDir* dir_;
};
TempDir* LibraryCommands::dir_ = nullptr;

// Follows one library through index, status, tracklist and process. The steps build on each other:
// the library from the first run serves all later ones, and the output of tracklist is what
// process is compared with.
TEST_F(LibraryCommands, IndexStatusAndTracklist) {
    TempDir work;
    const auto library = work / "lib.vantorell";

    auto first = vantorell({"--db", library.string(), "index", music().string()});
    ASSERT_EQ(first.exit_code, 0) << first.err;
    EXPECT_EQ(first.out, "");
    // Only the counters are checked, not the file named after them, so the test does not depend on
    // the order in which the files are handled.
    for (int i = 1; i <= 3; ++i) {
        EXPECT_NE(first.err.find(fmt::format("\rindexing {}/3  ", i)), std::string::npos) << first.err;
    }
    // The text searched for stops at "3 tracks, " because the number of fingerprints is not known
    // here; the second run checks it against the library file.
    EXPECT_NE(first.err.find(fmt::format("\nlibrary {}  added 3  updated 0  unchanged 0  removed 0  skipped 0 long "
                                         "files  failed 0\n3 tracks, ",
                                         library.string())),
              std::string::npos)
        << first.err;

    // The option stands after the command this time, and before it in the first run; both have to
    // work. Comparing the whole of standard error also proves that unchanged files print no
    // progress line: the leading newline is the one index_music prints before its summary.
    auto second = vantorell({"index", music().string(), "--db", library.string()});
    ASSERT_EQ(second.exit_code, 0) << second.err;
    const auto [tracks, fingerprints] = library_totals(library);
    EXPECT_EQ(tracks, 3u);
    EXPECT_EQ(second.err, fmt::format("\nlibrary {}  added 0  updated 0  unchanged 3  removed 0  skipped 0 long files  "
                                      "failed 0\n3 tracks, {} fingerprints\n",
                                      library.string(), fingerprints));

    auto status = vantorell({"status", "--db", library.string()});
    EXPECT_EQ(status.exit_code, 0);
    EXPECT_EQ(status.out, "");
    EXPECT_EQ(status.err, fmt::format("{}  {} tracks  {} fingerprints\n", library.string(), tracks, fingerprints));

    // A set of the three records back to back.
    const auto set = work / "set.wav";
    // The order 2, 1, 3 differs from the order of the file names, so a tracklist sorted by name or
    // by track id would not pass for one sorted by time.
    must(fmt::format("sox {} {} {} {}", q(music() / "track2.flac"), q(music() / "track1.flac"),
                     q(music() / "track3.flac"), q(set)));
    std::filesystem::create_directories(work / "out");
    // The output path only lends its folder and name: mix.flac itself is not written, and the
    // folder must hold exactly the three sidecar files. The names are sorted below because
    // directory_iterator gives no fixed order.
    auto matched = vantorell({"tracklist", set.string(), "--db", library.string(), "-o", (work / "out/mix.flac").string()});
    ASSERT_EQ(matched.exit_code, 0) << matched.err;
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(work / "out")) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"mix.cue", "mix.json", "mix.txt"}));
    EXPECT_NE(matched.err.find(fmt::format("matching {} against 3 tracks\n", set.string())), std::string::npos);
    EXPECT_NE(matched.err.find(fmt::format("wrote {0}/out/mix.txt  {0}/out/mix.json  {0}/out/mix.cue\n",
                                           work.path().string())),
              std::string::npos)
        << matched.err;
    // Three lines in the order played, then a blank line; the same list as the text sidecar.
    const std::regex line(R"((\d\d):(\d\d):(\d\d) .*track(\d).*\n)");
    std::vector<std::string> order;
    // The fourth group of the pattern is the digit after "track", so the list holds the record
    // numbers in the order printed: 2, 1, 3.
    for (auto it = std::sregex_iterator(matched.out.begin(), matched.out.end(), line); it != std::sregex_iterator(); ++it) {
        order.push_back((*it)[4]);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"2", "1", "3"})) << matched.out;
    EXPECT_EQ(matched.out, read_file(work / "out/mix.txt") + "\n");
    EXPECT_NE(matched.err.find("coverage "), std::string::npos);
    auto segments = shell("jq '.segments | length' " + q(work / "out/mix.json"));
    EXPECT_EQ(segments.out, "3\n");

    // process: levels, matches the raw set and writes the sidecars beside the levelled copy.
    const auto leveled = work / "set.leveled.flac";
    // Matching uses the raw input and not the levelled copy, which is why standard output has to
    // equal that of the tracklist command for the same set.
    auto processed = vantorell({"process", set.string(), "-o", leveled.string(), "--db", library.string()});
    ASSERT_EQ(processed.exit_code, 0) << processed.err;
    EXPECT_EQ(processed.out, matched.out);
    EXPECT_TRUE(processed.err.starts_with("loudness ")) << processed.err;
    // Levelling is reported as finished before matching is announced, so the two lines have to
    // follow each other in this order.
    EXPECT_NE(processed.err.find(fmt::format("wrote {}\nmatching {} against 3 tracks\n", leveled.string(), set.string())),
              std::string::npos)
        << processed.err;
    // The sidecar name replaces only the last extension of the output: set.leveled.flac becomes
    // set.leveled.txt.
    EXPECT_EQ(read_file(work / "set.leveled.txt") + "\n", processed.out);
    EXPECT_EQ(shell("jq '.segments | length' " + q(work / "set.leveled.json")).out, "3\n");
    EXPECT_TRUE(std::filesystem::exists(work / "set.leveled.cue"));

    // A recording of none of the records: the no-match sentence, and the review's coverage line alone.
    const auto other = work / "other.wav";
    // Seed 9 is used by none of the indexed records, and the 20 seconds return as 00:00:20 in the
    // coverage line.
    make_record(other, 9, 20);
    auto unmatched = vantorell({"tracklist", other.string(), "--db", library.string()});
    ASSERT_EQ(unmatched.exit_code, 0) << unmatched.err;
    // Two newlines in all, both at the end, mean one sentence followed by a blank line and no
    // track lines.
    EXPECT_TRUE(unmatched.out.ends_with("\n\n")) << unmatched.out;
    EXPECT_EQ(std::count(unmatched.out.begin(), unmatched.out.end(), '\n'), 2) << unmatched.out;
    EXPECT_EQ(unmatched.err, fmt::format("matching {} against 3 tracks\ncoverage 0%  ·  0 tracks  ·  00:00:20\n",
                                         other.string()));

    // The library hands on a recording it cannot read as a sentence: the system's text shows once.
    const std::string missing = (work / "missing.wav").string();
    // The "matching" line comes out before the error, so the library is loaded before the
    // recording is opened.
    auto unreadable = vantorell({"tracklist", missing, "--db", library.string()});
    EXPECT_EQ(unreadable.exit_code, 1);
    EXPECT_EQ(unreadable.err, fmt::format("matching {} against 3 tracks\nerror: could not open {}: No such file or "
                                          "directory (os error 2)\n",
                                          missing, missing));
}

// Other programs cut the library short or copy another one over it while a recording is matched
// against it: the command names the tracks of the library it opened, as if nothing had happened.
TEST_F(LibraryCommands, TracklistKeepsTheLibraryItOpenedWhenTheFileIsChanged) {
    TempDir work;
    // `opened` is the untouched master copy; `library` is the file the program is given, and it is
    // restored from the master before every change.
    const auto library = work / "lib.vantorell";
    const auto opened = work / "opened.vantorell";
    ASSERT_EQ(vantorell({"--db", opened.string(), "index", music().string()}).exit_code, 0);
    // A larger library of other music.
    const auto larger = work / "larger.vantorell";
    {
        vantorell_fingerprint::Index index;
        std::vector<vantorell_fingerprint::Fingerprint> prints(60000);
        // Hands the index 20 * 60000 = 1,200,000 fingerprints. The mask keeps the first value
        // below 262144, and i * 15 ends at 59999 * 15 = 899985, just under the 900000 given for
        // the track. The vector is filled anew for each id, so one allocation serves all of them.
        for (std::uint32_t id = 1; id <= 20; ++id) {
            for (std::size_t i = 0; i < prints.size(); ++i) {
                prints[i] = {static_cast<std::uint32_t>((i * 7919 + id * 104729) & 0x3ffff), static_cast<std::uint32_t>(i * 15),
                             static_cast<std::uint16_t>(i % 144), static_cast<std::uint16_t>(1 + i % 2000)};
            }
            index.insert({id, fmt::format("/other/{}.flac", id), "Other", fmt::format("Other {}", id), "", 0, 0, 900000},
                         prints);
        }
        ASSERT_TRUE(index.save(larger));
    }
    // A set long enough that the library is changed while the set is still being decoded.
    const auto set = work / "set.wav";
    std::string parts;
    // Three rounds of three 40-second records make a set of 360 seconds, in the order 2, 1, 3.
    for (int round = 0; round < 3; ++round) {
        for (int i : {2, 1, 3}) parts += q(music() / fmt::format("track{}.flac", i)) + " ";
    }
    must(fmt::format("sox {} {}", parts, q(set)));
    must(fmt::format("cp {} {}", q(opened), q(library)));
    // The run on an undisturbed library sets the expected output. It has to name track2, or the
    // comparisons below could succeed on lists that found nothing.
    const auto clean = vantorell({"tracklist", set.string(), "--db", library.string()});
    ASSERT_EQ(clean.exit_code, 0) << clean.err;
    ASSERT_NE(clean.out.find("track2"), std::string::npos) << clean.out;

    // All three commands write into the existing file instead of putting a new one in its place,
    // so a program that still has it open or mapped would see the change. They leave it empty,
    // replaced by the larger library, or holding only the first 5000 bytes of that library.
    for (const std::string& change : {fmt::format("truncate -s 0 {}", q(library)),
                                      fmt::format("cp {} {}", q(larger), q(library)),
                                      fmt::format("head -c 5000 {} > {}", q(larger), q(library))}) {
        SCOPED_TRACE(change);
        must(fmt::format("cp {} {}", q(opened), q(library)));
        vantorell_testing::HelperOptions options;
        options.argv = {VANTORELL_BINARY, "tracklist", set.string(), "--db", library.string()};
        vantorell_testing::Helper matching(options);
        // The "matching" line is printed once the library is loaded, so waiting for it puts the
        // change after the load. Changing the file sooner would test opening a damaged library
        // instead.
        ASSERT_TRUE(matching.wait_for_line("matching ")) << matching.failure();
        must(change);
        // Matching a set of several minutes runs for minutes under a sanitizer on a busy machine.
        const auto status = matching.wait_for_exit(std::chrono::minutes(5));
        ASSERT_TRUE(status) << matching.failure();
        EXPECT_EQ(*status, 0) << matching.err();
        EXPECT_EQ(matching.out(), clean.out);
    }
}

// A cap of 0 minutes is 0 seconds, so every 40-second record is too long. Skipped files are no
// failure, and the folder does contain music, so the run ends with status 0 although the library
// stays empty.
TEST_F(LibraryCommands, MaxMinutesZeroSkipsEveryFile) {
    TempDir work;
    auto result = vantorell({"index", music().string(), "--db", (work / "lib").string(), "--max-minutes", "0"});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_NE(result.err.find("added 0  updated 0  unchanged 0  removed 0  skipped 3 long files  failed 0\n0 tracks, 0 "
                              "fingerprints\n"),
              std::string::npos)
        << result.err;
}

// Thirteen files are one more than the command lists: the summary has to count 13 while only
// twelve get a line. Files that cannot be read do not change the exit status.
TEST(IndexCommand, ListsTwelveOfThirteenFailures) {
    TempDir work;
    std::filesystem::create_directories(work / "music");
    for (int i = 0; i < 13; ++i) {
        vantorell_testing::write_file(work / "music" / fmt::format("broken{:02}.wav", i), "RIFF, but nothing after it");
    }
    auto result = vantorell({"index", (work / "music").string(), "--db", (work / "lib").string()});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_NE(result.err.find("failed 13\n"), std::string::npos) << result.err;
    std::size_t listed = 0;
    // The newline and two spaces in the search text pick out the failure lines; "skipped 0 long
    // files" in the summary stands in the middle of its line and is not counted.
    for (std::size_t at = result.err.find("\n  skipped "); at != std::string::npos;
         at = result.err.find("\n  skipped ", at + 1)) {
        ++listed;
    }
    EXPECT_EQ(listed, 12u) << result.err;
}

TEST(IndexCommand, TwoRunsOnOneLibraryNeverLoseWork) {
    // Two runs started together over two folders, 20 times: each either adds its folder's
    // tracks or ends with an error; the library always loads.
    TempDir work;
    // Both folders use seeds 10 to 12, so a0 and b0 hold the same sound. They still have to count
    // as separate tracks, since they are different files.
    for (const char* folder : {"a", "b"}) {
        std::filesystem::create_directories(work / folder);
        for (int i = 0; i < 3; ++i) make_record(work / folder / fmt::format("{}{}.flac", folder, i), 10 + i, 3);
    }
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        const auto library = work / fmt::format("lib{}", round);
        // Each run is a background subshell that writes its errors and its exit status to files of
        // its own, and "wait" holds the shell until both are done. The shell's own status says
        // nothing about the two runs, which is why the status files are read afterwards.
        std::string script;
        for (const char* folder : {"a", "b"}) {
            script += fmt::format("( {} index {} --db {} 2>{}; echo $? >{} ) & ", q(VANTORELL_BINARY), q(work / folder),
                                  q(library), q(work / fmt::format("err-{}", folder)),
                                  q(work / fmt::format("status-{}", folder)));
        }
        ASSERT_EQ(shell(script + "wait").exit_code, 0);
        std::uint64_t finished = 0;
        for (const char* folder : {"a", "b"}) {
            const std::string status = read_file(work / fmt::format("status-{}", folder));
            const std::string err = read_file(work / fmt::format("err-{}", folder));
            if (status == "0\n") {
                ++finished;
            } else {
                EXPECT_EQ(status, "1\n");
                EXPECT_EQ(err, fmt::format("error: another indexing run is using {}\n", library.string()));
            }
        }
        // At least one run must get through. The library then holds 3 tracks, or 6 when both
        // finished one after the other, which also shows that the later run keeps the tracks of
        // the other folder.
        EXPECT_GE(finished, 1u);
        EXPECT_EQ(library_totals(library).first, 3 * finished);
    }
}

// The lock is a file beside the library with ".lock" added to its name. While another process
// holds it the run must not wait: it ends with one error line and creates no library.
TEST(IndexCommand, ALibraryInUseEndsTheRunAtOnce) {
    TempDir work;
    const auto library = work / "lib";
    std::filesystem::create_directories(work / "music");
    make_record(work / "music" / "one.flac", 5, 2);
    // flock(1) holds the library's lock while the run is tried.
    auto result = shell(fmt::format("flock {} {} index {} --db {}", q(library.string() + ".lock"),
                                    q(VANTORELL_BINARY), q(work / "music"), q(library)));
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, fmt::format("error: another indexing run is using {}\n", library.string()));
    EXPECT_FALSE(std::filesystem::exists(library));
}

// Uses one command three times: on a readable folder, with a subfolder locked, and with the music
// folder empty. The two tracks from the first run have to survive the other two.
TEST(IndexCommand, UnreadableFolderAndEmptyRootKeepTheirTracks) {
    // A folder the user may not read (root reads everything, so the program then runs as
    // nobody) keeps its tracks and ends the run with status 1.
    TempDir work;
    // When the program runs as nobody it still has to enter this folder and create the library and
    // its lock file in it.
    std::filesystem::permissions(work.path(), std::filesystem::perms::all);
    const auto music = work / "music";
    const auto library = work / "lib";
    std::filesystem::create_directories(music / "crate");
    make_record(music / "top.flac", 6, 2);
    make_record(music / "crate" / "inner.flac", 7, 2);
    const std::string as_user = ::geteuid() == 0 ? "setpriv --reuid=nobody --regid=nogroup --clear-groups " : "";
    // The program is copied where nobody may run it, whatever the checkout's folder allows.
    const auto program = work / "vantorell";
    std::filesystem::copy_file(VANTORELL_BINARY, program);
    // The capital X adds execute permission only to folders and to files that already have it, so
    // the copied program can be run while the audio files stay plain data.
    must("chmod -R a+rwX " + q(work.path()));
    const auto index = [&] { return shell(fmt::format("{}{} index {} --db {}", as_user, q(program), q(music), q(library))); };
    auto first = index();
    ASSERT_EQ(first.exit_code, 0) << first.err;
    ASSERT_EQ(library_totals(library).first, 2u);

    // Access is given back straight after the run and before the checks, because a folder with
    // mode 000 would also stop an ordinary user from clearing up the test directory.
    must("chmod 000 " + q(music / "crate"));
    auto locked = index();
    must("chmod 755 " + q(music / "crate"));
    EXPECT_EQ(locked.exit_code, 1);
    // The message names the folder by its resolved path, so the expected text is built from the
    // canonical one. The empty-root message further down shows the path as it was given.
    const std::string crate = std::filesystem::canonical(music / "crate").string();
    // The unreadable folder counts as one failure, while its track is not counted as removed; "1
    // tracks" in the error line is inner.flac.
    EXPECT_NE(locked.err.find(fmt::format("removed 0  skipped 0 long files  failed 1\n")), std::string::npos) << locked.err;
    EXPECT_NE(locked.err.find(fmt::format("  skipped {}: could not read this folder: Permission denied (os error 13); "
                                          "its tracks were kept\n",
                                          crate)),
              std::string::npos)
        << locked.err;
    EXPECT_TRUE(locked.err.ends_with("error: 1 folders could not be read; 1 tracks under them were kept\n")) << locked.err;
    EXPECT_EQ(library_totals(library).first, 2u);

    // The drive is not mounted: its mount point lists nothing.
    std::filesystem::rename(music, work / "away");
    // An empty folder now stands at the old path. Taking that as "every file was deleted" would
    // wipe the library, so the run has to fail and keep both tracks.
    std::filesystem::create_directories(music);
    must("chmod a+rwx " + q(music));
    auto unmounted = index();
    EXPECT_EQ(unmounted.exit_code, 1);
    EXPECT_TRUE(unmounted.err.ends_with(
        fmt::format("error: found no music under {}; its 2 tracks were kept\n", music.string())))
        << unmounted.err;
    EXPECT_EQ(library_totals(library).first, 2u);
}

TEST(IndexCommand, NoTrackIdLeftEndsWithAnError) {
    TempDir work;
    const auto library = work / "lib";
    vantorell_fingerprint::Index full;
    // The one track takes the highest 32-bit id, 4294967295, so no higher id can follow, and lower
    // ids are not handed out even though they are free. Its path lies outside the indexed folder,
    // so the run does not remove it and the total stays 1.
    full.insert({std::numeric_limits<std::uint32_t>::max(), "/elsewhere/last.flac", "", "Last", "", 1, 1, 1000}, {});
    ASSERT_TRUE(full.save(library));
    std::filesystem::create_directories(work / "music");
    make_record(work / "music" / "new.flac", 4, 2);
    auto result = vantorell({"index", (work / "music").string(), "--db", library.string()});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_TRUE(result.err.ends_with("no track id left for a new file\nerror: the library has no track id left; 1 new "
                                     "files were not added\n"))
        << result.err;
    EXPECT_EQ(library_totals(library).first, 1u);
}

// A WAV header stating `rate` over `bytes` of silence, written by hand: no tool makes such files.
void write_wav_claiming(const std::filesystem::path& path, std::uint32_t rate, std::uint32_t bytes) {
    std::string wav = "RIFF";
    // Both helpers append the bytes as they lie in memory. WAV fields are little-endian, so this
    // needs a little-endian machine.
    const auto u32 = [&](std::uint32_t v) { wav.append(reinterpret_cast<const char*>(&v), 4); };
    const auto u16 = [&](std::uint16_t v) { wav.append(reinterpret_cast<const char*>(&v), 2); };
    // The RIFF size leaves out its own first 8 bytes: the header is 44 bytes long, so 2048 bytes
    // of data give 2084 here and a file of 2092 bytes.
    u32(36 + bytes);
    wav += "WAVEfmt ";
    u32(16);
    // The format fields describe PCM with one channel of 16 bits. A frame is therefore 2 bytes and
    // the byte rate is rate * 2, so the header agrees with itself and only the rate is out of the
    // ordinary.
    u16(1);
    u16(1);
    u32(rate);
    u32(rate * 2);
    u16(2);
    u16(16);
    wav += "data";
    u32(bytes);
    wav.append(bytes, '\0');
    vantorell_testing::write_file(path, wav);
}

TEST(HostileInput, RatesOutsideReasonAndPipesAreRefused) {
    TempDir work;
    const auto library = work / "lib";
    vantorell_fingerprint::Index index;
    // The library needs a track, because an empty one is refused before the recording is looked at
    // and the sample rate would never be checked.
    index.insert({1, "/music/a.flac", "", "A", "", 1, 1, 1000}, {});
    ASSERT_TRUE(index.save(library));
    write_wav_claiming(work / "slow.wav", 1, 2048);
    write_wav_claiming(work / "fast.wav", 1'000'000, 2048);
    // Nobody writes to this pipe, so a program that opened it for reading would block.
    ASSERT_EQ(::mkfifo((work / "pipe.wav").c_str(), 0600), 0);
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string error;  // the end of the error line
    };
    const Case cases[] = {
        {"tracklist at 1 Hz", {"tracklist", (work / "slow.wav").string(), "--db", library.string()},
         "sample rate 1 Hz is below 1000 Hz\n"},
        {"normalize at 1 MHz", {"normalize", (work / "fast.wav").string(), "-o", (work / "o.wav").string()},
         "sample rate 1000000 Hz is above 768000 Hz\n"},
        {"normalize from a pipe", {"normalize", (work / "pipe.wav").string(), "-o", (work / "o.wav").string()},
         fmt::format("error: {} is not a regular file; levelling reads it twice\n", (work / "pipe.wav").string())},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // If the program hangs, timeout stops it after 60 seconds and exits with 124, so the case
        // fails on its exit code and does not stall the suite.
        std::string command = "timeout 60 " + q(VANTORELL_BINARY);
        for (const auto& a : c.args) command += " " + q(a);
        auto result = shell(command);
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_TRUE(result.err.ends_with(c.error)) << result.err;
    }
    // Both normalize cases name this output; a refused input must leave no file behind.
    EXPECT_FALSE(std::filesystem::exists(work / "o.wav"));
}

TEST(HostileInput, LevellingKeepsALinkAndTheModeOfTheOutput) {
    TempDir work;
    const auto input = work / "set.wav";
    must("sox -n -r 44100 -c 2 " + q(input) + " synth 3 pinknoise vol 0.1");
    std::filesystem::create_directories(work / "real");
    const auto real = work / "real/out.wav";
    // The target starts as plain text with mode 600. If soxi later finds a WAV file there, the new
    // audio was written through the link, and the unchanged mode shows that the private file was
    // not opened up to others.
    vantorell_testing::write_file(real, "an older take");
    ASSERT_EQ(::chmod(real.c_str(), 0600), 0);
    std::filesystem::create_symlink(real, work / "out.wav");
    auto result = vantorell({"normalize", input.string(), "-o", (work / "out.wav").string()});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_TRUE(std::filesystem::is_symlink(work / "out.wav"));
    EXPECT_EQ(shell("stat -c %a " + q(real)).out, "600\n");
    EXPECT_EQ(shell("soxi -t " + q(real)).out, "wav\n");
}

// Levelling does not depend on matching: without a library the command still writes its output and
// ends with status 0. The missing tracklist is a note on standard error, with nothing on standard
// output and no sidecar file.
TEST(ProcessCommand, WithoutALibraryStillLevels) {
    TempDir work;
    const auto input = work / "set.wav";
    must("sox -n -r 44100 -c 2 " + q(input) + " synth 5 pinknoise vol 0.1");
    const auto output = work / "set.leveled.aiff";
    const auto library = work / "none.vantorell";
    auto result = vantorell({"process", input.string(), "-o", output.string(), "--db", library.string()});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(result.err.ends_with(
        fmt::format("wrote {}\nleveled the audio, but the tracklist was not written: no library at {} — index a folder "
                    "of your music first\n",
                    output.string(), library.string())))
        << result.err;
    // The format follows the extension of the output path, here AIFF from a WAV input.
    EXPECT_EQ(shell("sox --i -t " + q(output)).out, "aiff\n");
    EXPECT_FALSE(std::filesystem::exists(work / "set.leveled.json"));
}

// The error line of each kind of failure as the console shows it.
TEST(LibraryErrorLines, ChainsAsTheConsoleShowsThem) {
    TempDir work;
    const auto existing = work / "in.wav";
    must("sox -n -r 44100 -c 1 " + q(existing) + " synth 1 sine 440");
    const auto missing = (work / "missing.wav").string();
    const auto no_library = (work / "nothing.vantorell").string();
    const auto not_library = work / "text.vantorell";
    vantorell_testing::write_file(not_library, "this is not a library file at all");
    // A folder stands where the library file should be, so the path exists but cannot be read as a
    // file.
    const auto folder_library = work / "folder.vantorell";
    std::filesystem::create_directories(folder_library);
    const auto empty_library = work / "empty.vantorell";
    std::filesystem::create_directories(work / "empty-music");
    // Indexing an empty folder into a new library succeeds and leaves a library file without
    // tracks, which the first case needs. An empty folder is an error when there are tracks to
    // keep, as the unmounted drive shows.
    ASSERT_EQ(vantorell({"index", (work / "empty-music").string(), "--db", empty_library.string()}).exit_code, 0);

    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string error_line;
    };
    // The first case names a recording that does not exist, yet the error is about the library: an
    // empty library is found before the recording is opened.
    const Case cases[] = {
        {"an empty library, before anything is printed", {"tracklist", missing, "--db", empty_library.string()},
         fmt::format("error: the library at {} is empty\n", empty_library.string())},
        {"no library", {"status", "--db", no_library},
         fmt::format("error: no library at {} — index a folder of your music first\n", no_library)},
        {"a file of another format", {"status", "--db", not_library.string()},
         fmt::format("error: library index: {} is not a Vantorell library (or it was written by a different version); "
                     "run index again\n",
                     not_library.string())},
        {"a library that cannot be read", {"status", "--db", folder_library.string()},
         fmt::format("error: library index: {} is not a regular file, so it was not read as a library\n",
                     folder_library.string())},
        {"process onto its input", {"process", existing.string(), "-o", existing.string()},
         fmt::format("error: leveling {}: refusing to overwrite the recording; choose a different output path\n",
                     existing.string())},
        {"process with settings levelling cannot use", {"process", existing.string(), "-o", (work / "o.wav").string(),
                                                        "--tau", "infinity"},
         fmt::format("error: leveling {}: --tau has to be a finite number, not inf\n", existing.string())},
        {"index of something that is no folder", {"index", existing.string(), "--db", no_library},
         fmt::format("error: {} is not a folder of music\n", existing.string())},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = vantorell(c.args);
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.out, "");
        // The whole of standard error is compared, so each failure has to come before any
        // progress, loudness or "matching" line is printed.
        EXPECT_EQ(result.err, c.error_line);
    }
}

} // namespace
} // namespace vantorell_cli
