/*
 * Checks the folder walk, the analysis of single files, whole indexing runs and the matching of
 * recordings on real audio made by ffmpeg and sox in temporary folders, with find, stat and
 * realpath as independent references. The indexing tests use the Library fixture: they fill its
 * music folder, run must_index, alter the folder and run again, so later checks depend on the ids,
 * stamps and counts that earlier runs left behind. What a run says in its IndexReport is then
 * compared with the library file, read back through must_open. Progress callbacks arrive on worker
 * threads, so what they record is read after the run has returned.
 */
#include "library/indexing.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fingerprint/parallel_testing.h"
#include "library/indexing_fixtures.h"
#include "library/location.h"
#include "testing/testing.h"

namespace vantorell_library {
namespace {

namespace fs = std::filesystem;
using vantorell_testing::must;
using vantorell_testing::quote;
using vantorell_testing::TempDir;
using fixtures::analyze_fixture;
using fixtures::make_music;
using fixtures::music_command;

// Expected keys are built as the walk builds them, from the canonical path, so a temporary folder
// reached through a symbolic link still compares equal. fs::canonical throws when the path does
// not exist: for a deleted file, take the text of its folder and append the name.
std::string realpath_text(const fs::path& path) { return fs::canonical(path).string(); }



// Progress calls as a list, safe to record from the workers.
struct ProgressLog {
    // Guards the list while workers append to it. The tests read it without the lock, which is
    // sound because index_library has returned by then.
    std::mutex mutex;
    // (done, total, key) of each call, in order of arrival.
    std::vector<std::tuple<std::uint64_t, std::uint64_t, std::string>> calls;

    // The callable holds a pointer to this log, so the log has to outlive the run it is passed to.
    IndexProgress callable() {
        return [this](std::uint64_t done, std::uint64_t total, std::string key) {
            const std::lock_guard lock(mutex);
            calls.emplace_back(done, total, std::move(key));
        };
    }
};

// A failed run is recorded as a test failure but does not end the test: the caller gets an empty
// report with every count at 0, and its own checks go on from there. The default limit of 900
// seconds is far above the longest fixture, 16 seconds.
IndexReport must_index(const fs::path& root, const fs::path& library, std::uint64_t max_seconds = 900,
                       const IndexProgress& progress = {}) {
    auto report = index_library(root, library, max_seconds, progress);
    EXPECT_TRUE(report.has_value()) << (report ? "" : report.error().text());
    return report ? *report : IndexReport{};
}

// Works as must_index does: on failure the caller gets an empty index. Tests that go on to
// dereference a track therefore assert first that its id is there.
vantorell_fingerprint::Index must_open(const fs::path& library) {
    auto index = open_index(library);
    EXPECT_TRUE(index.has_value()) << (index ? "" : index.error().text());
    return index ? std::move(*index) : vantorell_fingerprint::Index{};
}

// Tells a file that was replaced from one that was written in place: the path stays the same, the
// inode number does not.
ino_t inode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0);
    return info.st_ino;
}

// --- collect_files ----------------------------------------------------------------------------

TEST(CollectFiles, AgreesWithFindWithoutFollowingLinks) {
    TempDir dir;
    const fs::path root = dir / "music";
    // folder.mp3 is a folder with an audio extension: a walk that judged by name alone would list
    // it.
    must("mkdir -p " + quote((root / "sub" / "deeper").string()) + " " + quote((root / ".hidden-folder").string()) +
         " " + quote((root / "folder.mp3").string()) + " " + quote((dir / "elsewhere").string()));
    // The names probe the filter from both sides: upper and mixed case extensions count (loud.MP3,
    // i.AiFf), an audio extension followed by something else does not (old.mp3.bak, k.ogg.txt,
    // j.mp3x), and a leading dot bars a file but not the folder it lies in.
    for (const char* name : {".dot.mp3", "notes.txt", "loud.MP3", "old.mp3.bak", "plain.mp3", "noext", "x.Wave",
                             "sub/a.flac", "sub/deeper/b.ogg", "sub/c.m4a", ".hidden-folder/d.aiff", "e.aif",
                             "f.alac", "g.aac", "h.wav", "i.AiFf", "j.mp3x", "k.ogg.txt"}) {
        vantorell_testing::write_file(root / name, "not audio");
    }
    vantorell_testing::write_file(dir / "elsewhere" / "outside.mp3", "x");
    // Three kinds of link: to a file that is listed anyway, to a folder outside the root, and to
    // nothing. Following either of the first two would add a duplicate key or outside.mp3.
    fs::create_symlink(root / "plain.mp3", root / "link.mp3");
    fs::create_symlink(dir / "elsewhere", root / "linked-folder");
    fs::create_symlink(root / "missing.mp3", root / "dangling.mp3");

    // -P with -type f leaves links out, and -name looks at the last part of the path alone, so
    // .hidden-folder is still entered. LC_ALL=C makes sort compare bytes, the order collect_files
    // promises; another locale could order "loud.MP3" and "plain.mp3" differently against names
    // with capitals or dots.
    const auto find = vantorell_testing::shell(
        "find -P " + quote(root.string()) +
        " -type f ! -name '.*' \\( -iname '*.mp3' -o -iname '*.wav' -o -iname '*.wave' -o -iname '*.aif' -o -iname "
        "'*.aiff' -o -iname '*.flac' -o -iname '*.alac' -o -iname '*.m4a' -o -iname '*.aac' -o -iname '*.ogg' \\) "
        "-exec realpath {} + | LC_ALL=C sort");
    ASSERT_EQ(find.exit_code, 0) << find.err;
    std::vector<std::string> expected;
    std::istringstream lines(find.out);
    for (std::string line; std::getline(lines, line);) expected.push_back(line);

    std::vector<std::string> keys;
    for (const DiskFile& file : collect_files(root)) keys.push_back(file.key);
    EXPECT_EQ(keys, expected);
    // Eighteen names are written under the root and six drop out: .dot.mp3, notes.txt,
    // old.mp3.bak, noext, j.mp3x and k.ogg.txt. The fixed number keeps two equally empty lists
    // from passing.
    EXPECT_EQ(expected.size(), 12u);  // the fixture itself: what find keeps
    EXPECT_TRUE(std::ranges::find(keys, realpath_text(root / ".hidden-folder" / "d.aiff")) != keys.end());
    EXPECT_TRUE(std::ranges::find(keys, realpath_text(root / "loud.MP3")) != keys.end());
}

TEST(CollectFiles, StampsAgreeWithStat) {
    TempDir dir;
    struct Case {
        const char* name;
        const char* touch;  // a time for touch -d
    };
    const Case cases[] = {
        {"recent.flac", "2021-03-04 05:06:07.891234567 UTC"},
        {"whole.mp3", "2001-09-09 01:46:40 UTC"},
        {"epoch.ogg", "1970-01-01 00:00:00.999 UTC"},
    };
    for (const Case& c : cases) {
        // The size follows from the name's length: recent.flac has 11 characters and gets 1011
        // bytes.
        vantorell_testing::write_file(dir / c.name, std::string(1000 + std::string(c.name).size(), 'x'));
        must("touch -d " + quote(c.touch) + " " + quote((dir / c.name).string()));
    }
    // A time before 1970 is negative, which the unsigned modified_ms cannot hold.
    vantorell_testing::write_file(dir / "ancient.wav", "x");
    must("touch -d '1960-01-01 00:00:00 UTC' " + quote((dir / "ancient.wav").string()));

    for (const DiskFile& file : collect_files(dir.path())) {
        SCOPED_TRACE(file.key);
        // %s is the size in bytes, %.3Y the modification time in seconds with three decimals.
        const auto stat = vantorell_testing::run({"stat", "-c", "%s %.3Y", file.path.string()});
        ASSERT_EQ(stat.exit_code, 0);
        std::istringstream fields(stat.out);
        std::uint64_t size = 0;
        std::string seconds;
        fields >> size >> seconds;
        EXPECT_EQ(file.size, size);
        // A minus sign marks ancient.wav; times before 1970 are stored as 0 instead of wrapping
        // round to a huge number.
        if (seconds.starts_with('-')) {
            EXPECT_EQ(file.modified_ms, 0u);
        } else {
            // Dropping the point turns seconds with three decimals into milliseconds:
            // "1614834367.891" becomes 1614834367891, and "0.999" becomes "0999", read as 999.
            seconds.erase(std::remove(seconds.begin(), seconds.end(), '.'), seconds.end());
            EXPECT_EQ(file.modified_ms, std::stoull(seconds));
        }
        EXPECT_EQ(file.key, realpath_text(file.path));
    }
}

TEST(CollectFiles, MissingFolderGivesNothing) {
    TempDir dir;
    // The walk does not tell a missing folder from an empty one; index_library refuses such a root
    // itself, as RootThatIsNoFolder below checks.
    EXPECT_TRUE(collect_files(dir / "nowhere").empty());
}

// --- analyze ------------------------------------------------------------------------------------


TEST(Analyze, PrimaryTagOfEachFormat) {
    TempDir dir;
    // The blanks around the artist are deliberate: the expected value has none, so tag texts must
    // come out trimmed.
    const std::string tags = "-metadata artist=' The Artist ' -metadata title='A Title' -metadata album='The Album'";
    struct Case {
        const char* name;
        std::string options;
        const char* artist;
        const char* title;
        const char* release;
    };
    // A value of nothing but blanks counts as absent, so the title falls back to the file stem.
    // The stem loses the last extension alone: blank.v2.flac gives "blank.v2".
    const Case cases[] = {
        {"id3v2.mp3", tags, "The Artist", "A Title", "The Album"},
        {"vorbis.flac", tags, "The Artist", "A Title", "The Album"},
        {"vorbis.ogg", "-c:a libvorbis " + tags, "The Artist", "A Title", "The Album"},
        {"items.m4a", "-c:a aac " + tags, "The Artist", "A Title", "The Album"},
        {"id3v2.aiff", "-write_id3v2 1 " + tags, "The Artist", "A Title", "The Album"},
        // ffmpeg writes these as RIFF INFO, which is not the primary tag of a WAV file.
        {"Riff Info.wav", tags, "", "Riff Info", ""},
        // ID3v1 alone is not the primary tag of an MP3 file.
        {"only v1.mp3", "-write_id3v1 1 -id3v2_version 0 " + tags, "", "only v1", ""},
        {"blank.v2.flac", "-metadata artist='   ' -metadata title='  ' -metadata album=' B '", "", "blank.v2", "B"},
        {"untagged.ogg", "-c:a libvorbis", "", "untagged", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        make_music(dir / c.name, 1, 1.0, c.options);
        const Scan scan = analyze_fixture(dir / c.name, 900);
        const auto* indexed = std::get_if<Indexed>(&scan);
        // A scan that is not Indexed may be Failed or TooLong, and std::get throws on the wrong
        // one, so the kind is asked before the error is read.
        ASSERT_NE(indexed, nullptr) << (std::holds_alternative<Failed>(scan) ? std::get<Failed>(scan).error : "too long");
        EXPECT_EQ(indexed->artist, c.artist);
        EXPECT_EQ(indexed->title, c.title);
        EXPECT_EQ(indexed->release, c.release);
        EXPECT_FALSE(indexed->fingerprints.empty());
        EXPECT_FALSE(indexed->known);
    }
}

TEST(Analyze, CarriesStampsDurationAndKnownFlag) {
    TempDir dir;
    const fs::path path = dir / "song.flac";
    make_music(path, 2, 2.5);
    const auto files = collect_files(dir.path());
    ASSERT_EQ(files.size(), 1u);
    // Calls analyze directly, since analyze_fixture passes false for the known flag and this test
    // needs to see true carried through.
    const Scan scan = analyze(files[0], 900, true);
    const auto* indexed = std::get_if<Indexed>(&scan);
    ASSERT_NE(indexed, nullptr);
    EXPECT_EQ(indexed->key, files[0].key);
    EXPECT_EQ(indexed->size, files[0].size);
    EXPECT_EQ(indexed->modified_ms, files[0].modified_ms);
    // FLAC is lossless and keeps the exact frame count: 2.5 s at 44100 Hz is 110250 frames, hence
    // 2500 ms with no padding.
    EXPECT_EQ(indexed->duration_ms, 2500u);
    EXPECT_TRUE(indexed->known);
    // Equal times are allowed; a fingerprint earlier than the one before it is not.
    EXPECT_TRUE(std::ranges::is_sorted(indexed->fingerprints, {}, &vantorell_fingerprint::Fingerprint::t_ms));
}

TEST(Analyze, DamagedFileFailsWithTheAudioError) {
    TempDir dir;
    // An MPEG audio frame starts with the byte 0xff, so 4096 bytes of 0x5a hold no frame to
    // decode.
    vantorell_testing::write_file(dir / "broken.mp3", std::string(4096, '\x5a'));
    const Scan scan = analyze_fixture(dir / "broken.mp3", 900);
    const auto* failed = std::get_if<Failed>(&scan);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->key, realpath_text(dir / "broken.mp3"));
    EXPECT_TRUE(failed->error.starts_with("could not decode ")) << failed->error;
}

// The limit counts decoded frames: exactly the limit is indexed, one frame more is too long,
// whether the container states its length (WAV) or not (FLAC written to a pipe). A limit of two
// seconds keeps the fixtures small; slow/length_limit_test.cpp runs the same table at 900 s.
TEST(Analyze, LengthLimitBoundary) {
    TempDir dir;
    // At 8000 Hz the limit of 2 seconds is 16000 frames: files of 16000 frames are indexed with
    // 2000 ms, files of 16001 are TooLong.
    fixtures::check_limit_cases(dir.path(), 2);
}

// --- index_library ------------------------------------------------------------------------------

struct Library {
    // Has to stay the first member: the two paths below are built from it, and members are
    // initialised in the order of their declaration.
    TempDir dir;
    fs::path music = dir / "music";
    // Its folder "lib" is not created here. A run has to make it, and
    // RootThatIsNoFolderWritesNothing relies on its absence.
    fs::path library = dir / "lib" / "library.vantorell";

    Library() { fs::create_directories(music); }
};

TEST(IndexLibrary, IncrementalRuns) {
    Library lib;
    make_music(lib.music / "one.mp3", 1);
    make_music(lib.music / "two.flac", 2, 3.0, "-metadata artist=Two -metadata title=Second");
    make_music(lib.music / "sub" / "three.ogg", 3, 3.0, "-c:a libvorbis");
    ASSERT_TRUE(fs::exists(lib.music / "sub" / "three.ogg"));

    const IndexReport first = must_index(lib.music, lib.library);
    EXPECT_EQ(first.added, 3u);
    // The counts are unsigned, so a sum of 0 means that each of them is 0.
    EXPECT_EQ(first.updated + first.unchanged + first.removed + first.skipped, 0u);
    EXPECT_TRUE(first.failed.empty());
    EXPECT_EQ(first.tracks, 3u);
    EXPECT_GT(first.fingerprints, 0u);

    vantorell_fingerprint::Index index = must_open(lib.library);
    EXPECT_EQ(index.track_count(), 3u);
    // The count in the report has to agree with the one computed from the file as read back.
    EXPECT_EQ(index.fingerprint_count(), first.fingerprints);
    const std::string two_key = realpath_text(lib.music / "two.flac");
    // New ids go in key order: one.mp3, sub/three.ogg, two.flac.
    EXPECT_EQ(index.id_of(realpath_text(lib.music / "one.mp3")), 1u);
    EXPECT_EQ(index.id_of(realpath_text(lib.music / "sub" / "three.ogg")), 2u);
    ASSERT_EQ(index.id_of(two_key), 3u);
    // track gives a pointer, so the assertion on the id above must end the test before a missing
    // track is dereferenced.
    const vantorell_fingerprint::Track two = *index.track(3);
    EXPECT_EQ(two.artist, "Two");
    EXPECT_EQ(two.title, "Second");
    EXPECT_EQ(two.duration_ms, 3000u);

    // Nothing changed: nothing is analysed, yet the library file is written anew.
    const ino_t before = inode_of(lib.library);
    ProgressLog quiet;
    const IndexReport second = must_index(lib.music, lib.library, 900, quiet.callable());
    EXPECT_EQ(second.unchanged, 3u);
    EXPECT_EQ(second.added + second.updated + second.removed + second.skipped, 0u);
    EXPECT_TRUE(second.failed.empty());
    EXPECT_EQ(second.tracks, 3u);
    EXPECT_EQ(second.fingerprints, first.fingerprints);
    // Progress speaks of files to analyse, not of files found, so a run with nothing to analyse
    // makes no call.
    EXPECT_TRUE(quiet.calls.empty());
    // The new library is written to a sibling while the old file still exists, so the two cannot
    // share an inode number. Writing over the old file in place would leave the number as it was.
    EXPECT_NE(inode_of(lib.library), before);
    EXPECT_FALSE(fs::exists(lib.library.string() + ".partial"));

    // A new modification time: analysed again under its old id, its postings replaced.
    must("touch -d '2030-01-01 00:00:00 UTC' " + quote((lib.music / "two.flac").string()));
    ProgressLog touched;
    const IndexReport third = must_index(lib.music, lib.library, 900, touched.callable());
    EXPECT_EQ(third.updated, 1u);
    EXPECT_EQ(third.unchanged, 2u);
    EXPECT_EQ(third.added + third.removed, 0u);
    // The audio is the same, so the total must be too. Had the old postings stayed beside the new
    // ones, it would have grown by those of two.flac.
    EXPECT_EQ(third.fingerprints, first.fingerprints);
    ASSERT_EQ(touched.calls.size(), 1u);
    // Both numbers are 1: the total leaves out the two unchanged files.
    EXPECT_EQ(touched.calls[0], std::make_tuple(std::uint64_t{1}, std::uint64_t{1}, two_key));
    index = must_open(lib.library);
    EXPECT_EQ(index.id_of(two_key), 3u);
    // 2030-01-01 UTC in milliseconds. The new stamp has to be stored, or each later run would take
    // the file for changed again.
    EXPECT_EQ(index.track(3)->modified_ms, 1893456000000u);

    // A deleted file's track goes; a new file takes the next id.
    fs::remove(lib.music / "one.mp3");
    make_music(lib.music / "four.wav", 4);
    const IndexReport fourth = must_index(lib.music, lib.library);
    EXPECT_EQ(fourth.removed, 1u);
    EXPECT_EQ(fourth.added, 1u);
    EXPECT_EQ(fourth.unchanged, 2u);
    EXPECT_EQ(fourth.tracks, 3u);
    index = must_open(lib.library);
    // The file is gone and fs::canonical would throw on it, so the folder is resolved and the name
    // appended.
    EXPECT_FALSE(index.id_of(realpath_text(lib.music) + "/one.mp3").has_value());
    // Id 1 became free with one.mp3 but is not handed out again: the new file comes after the
    // largest id in the library, 3.
    EXPECT_EQ(index.id_of(realpath_text(lib.music / "four.wav")), 4u);
}

TEST(IndexLibrary, TracksOfOtherFoldersSurvive) {
    Library lib;
    // "music2" begins with the name "music" but does not lie inside it.
    const fs::path other = lib.dir / "music2";
    make_music(other / "elsewhere.flac", 5);
    make_music(lib.music / "here.flac", 6);
    EXPECT_EQ(must_index(other, lib.library).added, 1u);
    EXPECT_EQ(must_index(lib.music, lib.library).added, 1u);

    // The folder still lists something: its music is gone, the drive is not merely missing.
    fs::remove(lib.music / "here.flac");
    vantorell_testing::write_file(lib.music / "notes.txt", "");
    const IndexReport report = must_index(lib.music, lib.library);
    // Comparing keys as plain text prefixes would also place ".../music2/elsewhere.flac" under
    // ".../music" and remove two tracks here.
    EXPECT_EQ(report.removed, 1u);
    EXPECT_EQ(report.tracks, 1u);
    EXPECT_TRUE(must_open(lib.library).id_of(realpath_text(other / "elsewhere.flac")).has_value());
}

TEST(IndexLibrary, FailedAndTooLongFilesKeepTheirOldTracks) {
    Library lib;
    make_music(lib.music / "a.flac", 7, 2.0);
    make_music(lib.music / "b.flac", 8, 2.0);
    ASSERT_EQ(must_index(lib.music, lib.library).added, 2u);
    const auto old = must_open(lib.library);

    // b.flac is now damaged and a.flac too long for a limit of one second; c.mp3 never decoded.
    vantorell_testing::write_file(lib.music / "b.flac", "fLaC but nothing else");
    vantorell_testing::write_file(lib.music / "c.mp3", std::string(3000, '\x11'));
    // Size and content stay as they were, so without a new modification time a.flac would count as
    // unchanged and never meet the limit of one second.
    must("touch -d '2030-01-01 UTC' " + quote((lib.music / "a.flac").string()));
    const IndexReport report = must_index(lib.music, lib.library, 1);
    EXPECT_EQ(report.skipped, 1u);
    ASSERT_EQ(report.failed.size(), 2u);
    EXPECT_EQ(report.failed[0].first, realpath_text(lib.music / "b.flac"));
    EXPECT_EQ(report.failed[1].first, realpath_text(lib.music / "c.mp3"));
    // A track kept because its file failed or was too long falls under none of these counts, not
    // even unchanged; the tracks total below still includes it.
    EXPECT_EQ(report.added + report.updated + report.removed + report.unchanged, 0u);
    EXPECT_EQ(report.tracks, 2u);

    const auto index = must_open(lib.library);
    // The earlier tracks and postings stay in the library, so a file that goes bad does not cost
    // it a piece it already knew.
    EXPECT_EQ(index.tracks(), old.tracks());
    EXPECT_EQ(index.fingerprint_count(), old.fingerprint_count());
}

TEST(IndexLibrary, NoTrackIdLeftRefusesNewFilesAndKeepsTheRest) {
    // A library that holds the largest id: a new file would take that id and replace its track.
    Library lib;
    constexpr std::uint32_t kLast = std::numeric_limits<std::uint32_t>::max();
    make_music(lib.music / "known.flac", 12, 1.0);
    ASSERT_EQ(must_index(lib.music, lib.library).added, 1u);
    {
        auto index = must_open(lib.library);
        // The path lies outside the music folder, so the run leaves this track alone although no
        // such file exists. It needs no postings, since its id is all that matters.
        index.insert({kLast, "/elsewhere/last.flac", "", "Last", "", 1, 1, 1000}, {});
        ASSERT_TRUE(index.save(lib.library));
    }
    make_music(lib.music / "new.flac", 13, 1.0);
    // Makes the known file go through analysis too, which shows that running out of ids stops new
    // files but not updates.
    must("touch -d '2030-01-01 UTC' " + quote((lib.music / "known.flac").string()));
    const IndexReport report = must_index(lib.music, lib.library);
    // The refused file is both counted here and listed in failed with its reason.
    EXPECT_EQ(report.no_id_left, 1u);
    EXPECT_EQ(report.added, 0u);
    EXPECT_EQ(report.updated, 1u);  // a file the library knows keeps its id
    ASSERT_EQ(report.failed.size(), 1u);
    EXPECT_EQ(report.failed[0].first, realpath_text(lib.music / "new.flac"));
    EXPECT_EQ(report.failed[0].second, "the library has no track id left for a new file");

    const auto index = must_open(lib.library);
    ASSERT_NE(index.track(kLast), nullptr);
    EXPECT_EQ(index.track(kLast)->path, "/elsewhere/last.flac");
    EXPECT_TRUE(index.id_of(realpath_text(lib.music / "known.flac")).has_value());
    EXPECT_FALSE(index.id_of(realpath_text(lib.music / "new.flac")).has_value());
}

TEST(IndexLibrary, ASecondRunEndsAtOnceWhileOneHoldsTheLibrary) {
    Library lib;
    make_music(lib.music / "a.flac", 14, 1.0);
    ASSERT_EQ(must_index(lib.music, lib.library).added, 1u);
    const std::string before = vantorell_testing::read_file(lib.library);
    make_music(lib.music / "b.flac", 15, 1.0);

    // Another run holds the library (its lock goes with the open file, as a process's would).
    fs::path lock_path = lib.library;
    // The lock is a file of its own beside the library, library.vantorell.lock. The library file
    // itself is replaced on saving, so a lock on it would stay with the old file.
    lock_path += ".lock";
    const int held = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(held, 0);
    // flock belongs to the open file, not to the process, so this descriptor shuts out the one the
    // run opens although both live in the same process.
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    // The run must give up at once: if it waited for the lock, this call would not return, as the
    // lock is released further down.
    const auto refused = index_library(lib.music, lib.library, 900, {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "another indexing run is using " + lib.library.string());
    EXPECT_EQ(vantorell_testing::read_file(lib.library), before);

    // Released: the next run goes ahead, past a sibling that a killed run left half written.
    ::close(held);
    vantorell_testing::write_file(fs::path(lib.library.string() + ".partial"), "torn");
    // The one addition is b.flac: the refused run recorded nothing about it.
    EXPECT_EQ(must_index(lib.music, lib.library).added, 1u);
    EXPECT_EQ(must_open(lib.library).track_count(), 2u);
    EXPECT_FALSE(fs::exists(lib.library.string() + ".partial"));
}

TEST(IndexLibrary, AFolderThatCannotBeReadKeepsItsTracks) {
    // A folder whose path is longer than the system takes cannot be opened, even by root; a
    // track stored under it stays, and the folder is listed as failed.
    Library lib;
    make_music(lib.music / "top.flac", 16, 1.0);
    std::string deep = "deep";
    // Each name has 200 characters, within the usual limit of 255 for one name, but together they
    // make 4 + 24 * 201 = 4828, beyond the 4096 that Linux takes for a path.
    for (int i = 0; i < 24; ++i) deep += "/" + std::string(200, static_cast<char>('a' + i));
    // Goes down one folder at a time and creates the next by its short name, since creating the
    // whole path in one call would fail for the very reason the test needs.
    must("python3 -c " + quote("import os, sys\nos.chdir(sys.argv[1])\nfor d in sys.argv[2].split('/'):\n "
                               "os.mkdir(d)\n os.chdir(d)") +
         " " + quote(lib.music.string()) + " " + quote(deep));
    const std::string root = realpath_text(lib.music);
    const std::string buried = root + "/" + deep + "/buried.flac";
    {
        // The library is built by hand: a file that far down could not be opened by its full path,
        // so no run could have indexed it. deleted.flac never existed and stands for a vanished
        // file in a readable folder.
        vantorell_fingerprint::Index index;
        index.insert({1, buried, "", "Buried", "", 1, 1, 1000}, {});
        index.insert({2, root + "/deleted.flac", "", "Deleted", "", 1, 1, 1000}, {});
        ASSERT_TRUE(index.save(lib.library));
    }
    const IndexReport report = must_index(lib.music, lib.library);
    EXPECT_EQ(report.added, 1u);
    EXPECT_EQ(report.removed, 1u);  // deleted.flac is gone: nothing stood in the way of finding it
    EXPECT_EQ(report.kept, 1u);
    ASSERT_EQ(report.unreadable_folders.size(), 1u);
    // Which level is the first to be too long depends on the length of the temporary folder's own
    // path, so the test asks just that the reported folder lies above the buried track.
    EXPECT_TRUE(buried.starts_with(report.unreadable_folders[0] + "/")) << report.unreadable_folders[0];
    ASSERT_EQ(report.failed.size(), 1u);
    EXPECT_EQ(report.failed[0].first, report.unreadable_folders[0]);
    EXPECT_EQ(report.failed[0].second, "could not read this folder: File name too long (os error 36); its tracks were kept");
    EXPECT_FALSE(report.root_empty);
    const auto index = must_open(lib.library);
    EXPECT_TRUE(index.id_of(buried).has_value());
    // top.flac and buried.flac.
    EXPECT_EQ(index.track_count(), 2u);
}

TEST(IndexLibrary, ARootThatListsNothingKeepsItsTracks) {
    // An unmounted drive leaves an empty mount point: its tracks are kept, not removed. A
    // folder that still lists something (here a picture) has lost its music for good.
    Library lib;
    make_music(lib.music / "a.flac", 17, 1.0);
    make_music(lib.music / "sub" / "b.flac", 18, 1.0);
    ASSERT_EQ(must_index(lib.music, lib.library).added, 2u);
    // Removing the folder and making it again gives the same root path with nothing in it, as an
    // empty mount point would look.
    fs::remove_all(lib.music);
    fs::create_directories(lib.music);
    IndexReport report = must_index(lib.music, lib.library);
    EXPECT_TRUE(report.root_empty);
    // The track from the subfolder counts too: its folder is gone from the listing, so nothing but
    // the empty root speaks for keeping it.
    EXPECT_EQ(report.kept, 2u);
    EXPECT_EQ(report.removed, 0u);
    EXPECT_EQ(must_open(lib.library).track_count(), 2u);

    // One entry of any kind is enough to make the root count as not empty; it need not be audio.
    vantorell_testing::write_file(lib.music / "cover.jpg", "picture");
    report = must_index(lib.music, lib.library);
    EXPECT_FALSE(report.root_empty);
    EXPECT_EQ(report.removed, 2u);
    EXPECT_EQ(report.kept, 0u);
}

TEST(IndexLibrary, FileNamesThatAreNotUtf8AreRefused) {
    Library lib;
    // Both names read as "a\uFFFD.flac" when made into text: neither may stand in for the other.
    make_music(lib.music / "a\xff.flac", 9, 1.0);
    make_music(lib.music / "a\xfe.flac", 10, 1.0);
    make_music(lib.music / "fine.flac", 11, 1.0);
    const IndexReport report = must_index(lib.music, lib.library);
    EXPECT_EQ(report.added, 1u);
    EXPECT_EQ(report.tracks, 1u);
    ASSERT_EQ(report.failed.size(), 2u);
    // Both failures carry the same key text, which is why failed is a list of pairs: a map by key
    // would lose one of them.
    for (const auto& [key, error] : report.failed) {
        // The three bytes are U+FFFD in UTF-8, the replacement character put in for the invalid
        // byte.
        EXPECT_EQ(key, realpath_text(lib.music) + "/a\xef\xbf\xbd.flac");
        EXPECT_EQ(error, "file name is not valid UTF-8");
    }
    // The library file still loads: only valid text went into it.
    EXPECT_EQ(must_open(lib.library).track_count(), 1u);
}

TEST(IndexLibrary, EmptyFolderStillCreatesTheLibrary) {
    Library lib;
    ProgressLog log;
    const IndexReport report = must_index(lib.music, lib.library, 900, log.callable());
    EXPECT_EQ(report.added + report.updated + report.unchanged + report.removed + report.skipped + report.tracks +
                  report.fingerprints,
              0u);
    EXPECT_TRUE(report.failed.empty());
    EXPECT_TRUE(log.calls.empty());
    EXPECT_TRUE(fs::exists(lib.library));
}

TEST(IndexLibrary, RootThatIsNoFolderWritesNothing) {
    Library lib;
    vantorell_testing::write_file(lib.dir / "file.mp3", "x");
    // One root does not exist, the other exists but is a file; the audio extension does not make
    // it acceptable.
    for (const fs::path& root : {lib.dir / "missing", lib.dir / "file.mp3"}) {
        auto report = index_library(root, lib.library, 900, {});
        ASSERT_FALSE(report.has_value());
        EXPECT_EQ(report.error().text(), root.string() + " is not a folder of music");
        EXPECT_EQ(report.error().cause(), nullptr);
    }
    // Not even the folder for the library was made, so the root is checked before anything is
    // created.
    EXPECT_FALSE(fs::exists(lib.library.parent_path()));
}

// Only a library file that does not exist starts an empty library; any other failure to look at
// it ends the run before anything is written over it.
TEST(IndexLibrary, LibraryThatCannotBeInspectedEndsTheRun) {
    Library lib;
    make_music(lib.music / "a.flac", 12, 1.0);
    fs::create_directories(lib.dir / "loop");
    // The two links point at each other, so resolving either one ends in ELOOP instead of "no such
    // file", which would have started an empty library.
    fs::create_symlink("b", lib.dir / "loop" / "a");
    fs::create_symlink("a", lib.dir / "loop" / "b");
    vantorell_testing::write_file(lib.dir / "plain-file", "x");
    struct Case {
        fs::path library;
        std::string text;
    };
    const Case cases[] = {
        {lib.dir / "loop" / "a", "Too many levels of symbolic links (os error 40)"},
        {lib.dir / "plain-file" / "library.vantorell", "Not a directory (os error 20)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.library.string());
        auto report = index_library(lib.music, c.library, 900, {});
        ASSERT_FALSE(report.has_value());
        // The system's words, and the file they are about.
        EXPECT_TRUE(report.error().text().ends_with(c.text)) << report.error().text();
        // Searching for the parent folder lets the message name either the library or a file
        // beside it, such as the lock.
        EXPECT_NE(report.error().text().find(c.library.parent_path().string()), std::string::npos)
            << report.error().text();
    }
    // Saving by rename would have replaced the link with a regular file, so a link that still
    // points to "b" shows that nothing was put there.
    EXPECT_TRUE(fs::is_symlink(lib.dir / "loop" / "a"));
    EXPECT_EQ(fs::read_symlink(lib.dir / "loop" / "a"), "b");
}

TEST(IndexLibrary, DamagedLibraryIsReportedAndKept) {
    Library lib;
    fs::create_directories(lib.library.parent_path());
    vantorell_testing::write_file(lib.library, "something else entirely");
    auto report = index_library(lib.music, lib.library, 900, {});
    ASSERT_FALSE(report.has_value());
    EXPECT_TRUE(report.error().text().starts_with("library index: ")) << report.error().text();
    // A file that does not parse is not taken for an empty library; the run would otherwise save a
    // new one over it.
    EXPECT_EQ(vantorell_testing::read_file(lib.library), "something else entirely");
}

TEST(IndexLibrary, SaveFailureIsReported) {
    Library lib;
    // A folder where the library's temporary sibling would go.
    fs::create_directories(lib.library.string() + ".partial");
    make_music(lib.music / "a.flac", 13, 1.0);
    auto report = index_library(lib.music, lib.library, 900, {});
    ASSERT_FALSE(report.has_value());
    // The save error keeps its own type inside the LibraryError, so a caller can ask for it.
    EXPECT_NE(report.error().get<vantorell_fingerprint::FingerprintError>(), nullptr);
    EXPECT_EQ(report.error().text(), "library index: " + lib.library.string() +
                                         ".partial is in the way: another run may be writing the library; remove it "
                                         "when none is");
    EXPECT_FALSE(fs::exists(lib.library));
}

TEST(IndexLibrary, ThrowingProgressIsNotCalledAgain) {
    Library lib;
    for (int i = 0; i < 4; ++i) make_music(lib.music / ("t" + std::to_string(i) + ".flac"), 20 + i, 1.0);
    // A plain int is enough, since calls come one at a time and it is read after the run.
    int calls = 0;
    const IndexReport report = must_index(lib.music, lib.library, 900, [&](std::uint64_t, std::uint64_t, std::string) {
        ++calls;
        throw std::runtime_error("console gone");
    });
    EXPECT_EQ(calls, 1);
    // An exception from the callback costs the later progress calls but not the work: all four
    // files are indexed.
    EXPECT_EQ(report.added, 4u);
    EXPECT_EQ(must_open(lib.library).track_count(), 4u);
}

// Run under ThreadSanitizer too: workers analyse files at once and report through one lock.
TEST(IndexingConcurrency, ProgressCountsEveryFileOnce) {
    Library lib;
    std::set<std::string> keys;
    for (int i = 0; i < 12; ++i) {
        // Odd numbers give FLAC and even ones WAV, so the workers handle two decoders at the same
        // time.
        const fs::path path = lib.music / ("piece" + std::to_string(i) + (i % 2 ? ".flac" : ".wav"));
        make_music(path, 30 + i, 1.0);
        keys.insert(realpath_text(path));
    }
    ProgressLog log;
    const IndexReport report = must_index(lib.music, lib.library, 900, log.callable());
    EXPECT_EQ(report.added, 12u);
    ASSERT_EQ(log.calls.size(), 12u);
    std::vector<std::uint64_t> done;
    std::set<std::string> reported;
    for (const auto& [d, total, key] : log.calls) {
        done.push_back(d);
        EXPECT_EQ(total, 12u);
        reported.insert(key);
    }
    // Sorting leaves the order of arrival out of the check: each number from 1 to 12 has to appear
    // exactly once.
    std::ranges::sort(done);
    for (std::size_t i = 0; i < done.size(); ++i) EXPECT_EQ(done[i], i + 1);
    // Twelve calls that yield twelve different keys mean that no file was reported twice.
    EXPECT_EQ(reported, keys);

    // The parallel run gives what files analysed one by one give.
    const auto index = must_open(lib.library);
    for (const DiskFile& file : collect_files(lib.music)) {
        const Scan scan = analyze(file, 900, false);
        const auto id = index.id_of(file.key);
        ASSERT_TRUE(id.has_value());
        // std::get throws when the scan is not Indexed, which fails the test as well.
        EXPECT_EQ(index.track(*id)->duration_ms, std::get<Indexed>(scan).duration_ms);
    }
}

// --- tracklist_for_file -------------------------------------------------------------------------

TEST(TracklistForFile, FindsTwoIndexedPiecesInOrder) {
    Library lib;
    make_music(lib.music / "first.flac", 41, 16.0, "-metadata artist=A -metadata title=First");
    make_music(lib.music / "second.flac", 42, 16.0, "-metadata artist=B -metadata title=Second");
    // A third piece that is not in the recording: a false match with it would add a segment or
    // take the place of a right one.
    make_music(lib.music / "other.flac", 43, 16.0);
    ASSERT_EQ(must_index(lib.music, lib.library).added, 3u);

    // The recording: the two pieces back to back, as a DJ would play them, in another format.
    const fs::path recording = lib.dir / "set.mp3";
    // With several inputs and one output, sox joins them end to end, so the second piece starts at
    // about 16 seconds.
    must("sox " + quote((lib.music / "first.flac").string()) + " " + quote((lib.music / "second.flac").string()) +
         " " + quote((lib.dir / "set.wav").string()));
    // MP3 is lossy, so the samples differ from the indexed FLAC files and the match has to rest on
    // the fingerprints.
    must("ffmpeg -v error -y -i " + quote((lib.dir / "set.wav").string()) + " -b:a 192k " + quote(recording.string()));

    const auto index = must_open(lib.library);
    auto list = tracklist_for_file(index, recording, vantorell_fingerprint::IdentifyParams{});
    ASSERT_TRUE(list.has_value()) << list.error().text();
    ASSERT_EQ(list->segments.size(), 2u);
    EXPECT_EQ(list->segments[0].title, "First");
    EXPECT_EQ(list->segments[0].path, realpath_text(lib.music / "first.flac"));
    EXPECT_EQ(list->segments[1].title, "Second");
    EXPECT_EQ(list->segments[1].path, realpath_text(lib.music / "second.flac"));
    EXPECT_LT(list->segments[0].start_ms, list->segments[1].start_ms);
    // Twice 16 seconds is 32000 ms; the margin of 100 ms leaves room for the padding an MP3
    // encoder adds.
    EXPECT_NEAR(static_cast<double>(list->mix_duration_ms), 32000.0, 100.0);
}

TEST(TracklistForFile, UnreadableRecordingKeepsItsAudioErrorAndTellsTheReasonOnce) {
    TempDir dir;
    // An empty index will do: reading the recording comes before matching and fails first.
    const vantorell_fingerprint::Index index;
    auto list = tracklist_for_file(index, dir / "missing.wav", vantorell_fingerprint::IdentifyParams{});
    ASSERT_FALSE(list.has_value());
    const auto* unreadable = list.error().get<LibraryError::Unreadable>();
    ASSERT_NE(unreadable, nullptr) << list.error().debug();
    const auto* open = unreadable->audio.get<vantorell_audio::AudioError::Open>();
    ASSERT_NE(open, nullptr) << list.error().debug();
    EXPECT_EQ(open->path, dir / "missing.wav");
    // The system's error number survives both wrappings, so callers can test it instead of
    // searching the text.
    EXPECT_EQ(open->source.code(), ENOENT);
    const std::string text =
        "could not open " + (dir / "missing.wav").string() + ": No such file or directory (os error 2)";
    EXPECT_EQ(list.error().text(), text);
    // The console prints the chain: the system's reason appears once.
    EXPECT_EQ(list.error().cause(), nullptr);
    // chain_text would add the text of a cause after the error's own. The system's reason is
    // already in that sentence, so a cause would print it twice.
    EXPECT_EQ(vantorell_base::chain_text(list.error()), text);
}

}  // namespace
}  // namespace vantorell_library
