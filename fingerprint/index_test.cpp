/*
 * Checks the fingerprint index from outside, through its public calls. Small helpers build indexes
 * in memory with predictable tracks and fingerprints, and another writes library files field by
 * field, so damaged or unusual input can reach the loader without passing through the saver. The
 * tests then follow data round trips from index to file and back, the bookkeeping when tracks are
 * replaced or removed, the limit on postings under one hash, and how loading and saving fail. Many
 * expected numbers follow from the helpers' arithmetic, so changing a helper shifts counts in
 * several tests. A seeded mutation run at the end feeds the loader damaged copies of a valid
 * library.
 */
#include "fingerprint/index.h"

#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <random>
#include <limits>
#include <string>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/error.h"
#include "testing/testing.h"

namespace vantorell_fingerprint {
namespace {

using vantorell_testing::read_file;
using vantorell_testing::TempDir;
using vantorell_testing::write_file;

// The non-ASCII artist and title make byte lengths differ from character counts. The modification
// time needs more than 32 bits and the size more than 31, so a field narrowed on its way through
// the file shows up. The size also depends on the id, which tells tracks apart.
Track track(std::uint32_t id, std::string path, std::string release = "Release") {
    return {id, std::move(path), "Artist é", "Title ♫", std::move(release), 1'700'000'000'123ull, 4'000'000'000ull + id, 181'000};
}

// The hashes cycle through five values from hash_base, so a count of 40 from 1000 puts 8
// fingerprints under each of 1000 to 1004. The first entry has time 0, band 0 and span 1, which
// later tests compare against.
std::vector<Fingerprint> prints(std::uint32_t hash_base, std::size_t count) {
    std::vector<Fingerprint> out;
    for (std::size_t i = 0; i < count; ++i) {
        out.push_back({static_cast<std::uint32_t>(hash_base + i % 5), static_cast<std::uint32_t>(i * 23),
                       static_cast<std::uint16_t>(i % 144), static_cast<std::uint16_t>(1 + i % 900)});
    }
    return out;
}

// Id 7 goes in before id 3, so a save has to sort the tracks. The hashes run over 1000 to 1004 and
// 1002 to 1006, so 1002 to 1004 hold postings of both tracks, 70 postings in all.
Index sample_index() {
    Index index;
    index.insert(track(7, "/music/b.flac"), prints(1000, 40));
    index.insert(track(3, "/music/a.mp3", ""), prints(1002, 30));
    return index;
}

// Little-endian field writers for hand-made files.
struct Bytes {
    std::string data;
    // The integer writers copy the value as it lies in memory, so the output is little-endian only
    // because the host is.
    Bytes& u16(std::uint16_t v) { return raw(&v, 2); }
    Bytes& u32(std::uint32_t v) { return raw(&v, 4); }
    Bytes& u64(std::uint64_t v) { return raw(&v, 8); }
    Bytes& text(std::string_view s) { return u32(static_cast<std::uint32_t>(s.size())).raw(s.data(), s.size()); }
    // Returning *this lets a whole file be written as one chained expression in the order of its
    // fields.
    Bytes& raw(const void* p, std::size_t n) {
        data.append(static_cast<const char*>(p), n);
        return *this;
    }
    // Writes the magic, version 2 and the track count only. The caller adds that many track
    // records and then the hash count; a test of damage leaves some of these out or announces more
    // than it adds.
    Bytes& header(std::uint32_t tracks) { return raw("DUNRIF02", 8).u32(2).u32(tracks); }
    // Fixed values fill the fields that no test varies: duration 1000, modification time 5, size 6
    // and the artist.
    Bytes& track(std::uint32_t id, std::string_view path, std::string_view title, std::string_view release) {
        return u32(id).u32(1000).u64(5).u64(6).text(path).text("artist").text(title).text(release);
    }
};

// A result that did load gives "(loaded)", so the helper can be used in a comparison or a failure
// message without checking first.
std::string error_text(const std::expected<Index, FingerprintError>& result) {
    return result ? std::string("(loaded)") : vantorell_base::chain_text(result.error());
}

TEST(Index, EmptyIndexIsTwentyBytes) {
    TempDir dir;
    ASSERT_TRUE(Index().save(dir / "lib"));
    // The magic takes 8 bytes, and the version, track count and hash count 4 each, which makes 20.
    // The length is passed explicitly because the literal contains zero bytes, at which a plain C
    // string would end.
    EXPECT_EQ(read_file(dir / "lib"), std::string("DUNRIF02\x02\0\0\0\0\0\0\0\0\0\0\0", 20));
    const auto loaded = Index::load(dir / "lib");
    ASSERT_TRUE(loaded) << error_text(loaded);
    EXPECT_EQ(loaded->track_count(), 0u);
    EXPECT_EQ(loaded->fingerprint_count(), 0u);
    EXPECT_EQ(loaded->next_id(), 1u);
}

TEST(Index, SaveLoadSaveIsByteIdentical) {
    TempDir dir;
    const Index index = sample_index();
    ASSERT_TRUE(index.save(dir / "one"));
    const auto loaded = Index::load(dir / "one");
    ASSERT_TRUE(loaded) << error_text(loaded);
    EXPECT_EQ(loaded->tracks(), index.tracks());
    EXPECT_EQ(loaded->fingerprint_count(), 70u);
    // One above the larger id, 7. The file has no field for it, so load has to derive it from the
    // track records.
    EXPECT_EQ(loaded->next_id(), 8u);
    // Hashes 1000 to 1006 are in use; 1007 to 1009 check that a hash without postings stays empty
    // after loading.
    for (std::uint32_t hash = 1000; hash < 1010; ++hash) {
        const auto a = index.postings(hash), b = loaded->postings(hash);
        EXPECT_TRUE(std::equal(a.begin(), a.end(), b.begin(), b.end())) << hash;
    }
    // Tracks and postings live in unordered maps, whose iteration order may differ between the two
    // indexes. The bytes match only if save imposes its own order.
    ASSERT_TRUE(loaded->save(dir / "two"));
    EXPECT_EQ(read_file(dir / "one"), read_file(dir / "two"));
    EXPECT_FALSE(std::filesystem::exists(dir / "one.partial"));
}

// A mistake made alike in save and load would cancel out in a round trip. Here a separate Python
// parser reads the bytes, so the layout itself is pinned.
TEST(Index, FileLayoutReadsBackWithAnIndependentParser) {
    if (!vantorell_testing::have_program("python3")) GTEST_SKIP() << "python3 not installed";
    TempDir dir;
    Index index;
    // Both the ids and the hashes are filed in descending order, while the file must list them
    // ascending. Hash 0x11 is 17 and 0x2A0F3 is 172275 in the parser's decimal output.
    index.insert(track(9, "/m/x.wav"), std::vector<Fingerprint>{{0x2A0F3, 42, 7, 300}, {0x11, 1, 2, 3}});
    index.insert(track(2, "/m/y.wav", ""), std::vector<Fingerprint>{{0x11, 99, 143, 65535}});
    ASSERT_TRUE(index.save(dir / "lib"));
    // The "<" in each format selects little-endian fields without padding, and the final assert on
    // the position fails if any bytes are left over.
    const std::string script = R"(
import struct, sys
d = open(sys.argv[1], 'rb').read(); p = 0
def take(fmt):
    global p; v = struct.unpack_from('<' + fmt, d, p); p += struct.calcsize('<' + fmt); return v
def text():
    global p; (n,) = take('I'); s = d[p:p+n].decode('utf-8'); p += n; return s
assert d[:8] == b'DUNRIF02'; p = 8
(version, t) = take('II'); out = [str(version)]
for _ in range(t):
    i, dur, mod, size = take('IIQQ'); out.append('T %d %d %d %d %s|%s|%s|%s' % (i, dur, mod, size, text(), text(), text(), text()))
(h,) = take('I')
for _ in range(h):
    hash, n = take('II'); out.append('H %d ' % hash + ' '.join('%d/%d/%d/%d' % take('IIHH') for _ in range(n)))
assert p == len(d)
print('\n'.join(out))
)";
    write_file(dir / "parse.py", script);
    const auto result = vantorell_testing::run({"python3", (dir / "parse.py").string(), (dir / "lib").string()});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    // Under hash 17 track 9 comes before track 2: tracks are sorted by id, but the postings within
    // a list keep insertion order. Band 143 and span 65535 check that both 16-bit fields keep
    // their values.
    EXPECT_EQ(result.out,
              "2\n"
              "T 2 181000 1700000000123 4000000002 /m/y.wav|Artist é|Title ♫|\n"
              "T 9 181000 1700000000123 4000000009 /m/x.wav|Artist é|Title ♫|Release\n"
              "H 17 9/1/2/3 2/99/143/65535\n"
              "H 172275 9/42/7/300\n");
}

TEST(Index, RefusesFilesOfAnotherKind) {
    TempDir dir;
    const std::string expected_suffix =
        " is not a Vantorell library (or it was written by a different version); run index again";
    // The second content is as long as an empty library and differs in the last digit of the magic
    // alone. The last two are too short for the magic; read_magic lets that end of file pass and
    // reports a mismatch, so they get the same message.
    for (const std::string& content : {std::string("hello, this is a text file\n"), std::string("DUNRIF01") + std::string(12, '\0'),
                                      std::string("DUN"), std::string()}) {
        write_file(dir / "lib", content);
        const auto loaded = Index::load(dir / "lib");
        ASSERT_FALSE(loaded);
        EXPECT_TRUE(loaded.error().get<vantorell_fingerprint::FingerprintError::Index>() != nullptr);
        EXPECT_EQ(loaded.error().text(), "library index: " + (dir / "lib").string() + expected_suffix);
    }
}

TEST(Index, LoadReportsTheSystemError) {
    TempDir dir;
    auto missing = Index::load(dir / "nothing");
    ASSERT_FALSE(missing);
    // A failed system call keeps its own text, without the "library index: " prefix that refusals
    // of the content carry, and the IoError with its code stays reachable for callers.
    EXPECT_EQ(missing.error().text(),
              fmt::format("could not read {}: No such file or directory (os error 2)", (dir / "nothing").string()));
    ASSERT_NE(missing.error().get<vantorell_base::IoError>(), nullptr);
    EXPECT_EQ(missing.error().get<vantorell_base::IoError>()->code(), ENOENT);
    // A folder, a FIFO or a device is no library, and opening one never waits.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
    for (const std::filesystem::path& odd : {dir.path(), dir / "fifo", std::filesystem::path("/dev/zero")}) {
        // The load runs on another thread so that an open that waits becomes a reported failure
        // after 20 seconds instead of hanging the test run.
        auto pending = std::async(std::launch::async, [&] { return Index::load(odd); });
        if (pending.wait_for(std::chrono::seconds(20)) == std::future_status::timeout) {
            ADD_FAILURE() << "the load waited on " << odd;
            // A writer that comes and goes lets the waiting open and read end.
            if (const int fd = ::open(odd.c_str(), O_WRONLY | O_NONBLOCK); fd >= 0) ::close(fd);
        }
        // This blocks until the load returns, which is why the timeout branch first has to release
        // a waiting one.
        auto loaded = pending.get();
        ASSERT_FALSE(loaded) << odd;
        // Opening a folder or /dev/zero for reading succeeds, so this refusal comes from the file
        // type check after the open, before any byte is read.
        EXPECT_EQ(loaded.error().text(), fmt::format("library index: {} is not a regular file, so it was not read as a library",
                                                     odd.string()));
    }
}

TEST(Index, VersionFieldIsIgnored) {
    TempDir dir;
    // One value below and one above the version that save writes: both load, because read_records
    // reads the field and discards it. Files are told apart by the magic alone.
    for (const std::uint32_t version : {1u, 3u}) {
        Bytes file;
        file.raw("DUNRIF02", 8).u32(version).u32(1).track(4, "/p", "t", "r").u32(0);
        write_file(dir / "lib", file.data);
        const auto loaded = Index::load(dir / "lib");
        ASSERT_TRUE(loaded) << error_text(loaded);
        EXPECT_EQ(loaded->track_count(), 1u);
    }
}

TEST(Index, NextIdFollowsTheLargestId) {
    TempDir dir;
    Bytes file;
    file.header(2).track(3, "/a", "t", "").track(7, "/b", "t", "").u32(0);
    write_file(dir / "lib", file.data);
    const auto loaded = Index::load(dir / "lib");
    ASSERT_TRUE(loaded) << error_text(loaded);
    EXPECT_EQ(loaded->next_id(), 8u);

    Index index;
    index.insert(track(5, "/x"), {});
    EXPECT_EQ(index.next_id(), 6u);
    // A smaller id filed later does not pull the next id back down.
    index.insert(track(2, "/y"), {});
    EXPECT_EQ(index.next_id(), 6u);
    // One more than the largest 32-bit value would wrap to 0, which is below the smallest valid
    // id, so the next id stays at the maximum.
    index.insert(track(std::numeric_limits<std::uint32_t>::max(), "/z"), {});
    EXPECT_EQ(index.next_id(), std::numeric_limits<std::uint32_t>::max());
    // Removing the track with the highest id does not lower the next id either.
    index.remove_many({std::numeric_limits<std::uint32_t>::max()});
    EXPECT_EQ(index.next_id(), std::numeric_limits<std::uint32_t>::max());
}

TEST(Index, InsertReplacesTheTrackOfThePathAndItsOwnPostings) {
    Index index;
    index.insert(track(5, "/song.mp3"), prints(100, 10));
    index.insert(track(6, "/other.mp3"), prints(100, 10));
    ASSERT_EQ(index.fingerprint_count(), 20u);

    // The path is already filed under id 5, so that track goes with its 10 postings and 3 new ones
    // arrive: 20 - 10 + 3 = 13.
    index.insert(track(9, "/song.mp3"), prints(200, 3));
    EXPECT_EQ(index.track(5), nullptr);
    EXPECT_EQ(index.id_of("/song.mp3"), 9u);
    EXPECT_EQ(index.fingerprint_count(), 13u);
    for (std::uint32_t hash = 100; hash < 105; ++hash) {
        for (const Posting& p : index.postings(hash)) EXPECT_EQ(p.track, 6u);
    }

    // Inserting id 6 again leaves none of its old postings; emptied hashes disappear.
    index.insert(track(6, "/other.mp3"), prints(300, 2));
    // Track 6 gives up its 10 old postings and gains 2, beside the 3 of track 9.
    EXPECT_EQ(index.fingerprint_count(), 5u);
    EXPECT_TRUE(index.postings(100).empty());
    // The two new fingerprints fall under hashes 300 and 301, one each.
    ASSERT_EQ(index.postings(300).size(), 1u);
    EXPECT_EQ(index.postings(300)[0], (Posting{6, 0, 0, 1}));
    EXPECT_EQ(index.track_count(), 2u);

    // An id filed again under another path no longer answers to the old path.
    index.insert(track(6, "/moved.mp3"), {});
    EXPECT_FALSE(index.id_of("/other.mp3"));
    EXPECT_EQ(index.id_of("/moved.mp3"), 6u);
    EXPECT_EQ(index.track_count(), 2u);
}

TEST(Index, InsertReplacesPostingsOfALoadedTrack) {
    TempDir dir;
    ASSERT_TRUE(sample_index().save(dir / "lib"));
    auto loaded = Index::load(dir / "lib");
    ASSERT_TRUE(loaded);
    // The postings being replaced came from the file and not from an earlier insert, so load has
    // to leave the index able to find them by track id. Track 7 had 40 of the 70, which leaves 30
    // and the new one.
    loaded->insert(track(7, "/music/b.flac"), prints(5000, 1));
    EXPECT_EQ(loaded->fingerprint_count(), 31u);
}

TEST(Index, PostingListsStopAt4096) {
    Index index;
    const std::vector<Fingerprint> same_hash(3000, Fingerprint{77, 1, 2, 3});
    index.insert(track(1, "/a"), same_hash);
    // Only 4096 - 3000 = 1096 of the second track's fingerprints still fit.
    index.insert(track(2, "/b"), same_hash);
    EXPECT_EQ(index.postings(77).size(), Index::kMaxPostings);
    EXPECT_EQ(index.fingerprint_count(), 4096u);
    index.remove_many({1});
    // The 1904 fingerprints of track 2 that were dropped earlier do not come back when room
    // appears, because the index kept no record of them.
    EXPECT_EQ(index.postings(77).size(), 1096u);
    index.insert(track(3, "/c"), same_hash);
    // The 3000 fingerprints of track 3 fill the list exactly: 1096 + 3000 = 4096.
    EXPECT_EQ(index.postings(77).size(), 4096u);
    EXPECT_EQ(index.postings(77).back().track, 3u);
}

// The saved bytes: equal for equal indexes (tracks by id, hashes in order, lists in order).
std::string saved_bytes(const Index& index) {
    TempDir dir;
    // EXPECT and not ASSERT, because a fatal GoogleTest assertion can only be used in a function
    // that returns void.
    EXPECT_TRUE(index.save(dir / "lib"));
    return read_file(dir / "lib");
}

// Updating in one pass gives what removing and inserting one by one gives, unless a full list
// is involved: cases of plain updates, new tracks, vanished tracks, and the filings that are
// inserted one by one (a path filed under another id, a repeated id, a filed id among those gone).
TEST(Index, ReplaceManyEqualsRemovingThenInsertingOneByOne) {
    struct Case {
        const char* name;
        std::unordered_set<std::uint32_t> gone;
        std::vector<std::pair<std::uint32_t, std::string>> filings;  // id and path, in order
    };
    // Ids 1 to 20 are filed under "/t1" to "/t20" beforehand, so 77 is an unknown id and 21
    // upwards are new. Filing id 8 under "/t9" both displaces track 9 and frees "/t8".
    const Case cases[] = {
        {"updates and new tracks", {}, {{4, "/t4"}, {9, "/t9"}, {21, "/new-a"}, {22, "/new-b"}}},
        {"vanished and updated", {2, 5, 77}, {{3, "/t3"}, {20, "/t20"}}},
        {"nothing", {}, {}},
        {"only vanished", {1, 6}, {}},
        {"an id moves to a new path", {}, {{7, "/moved"}, {8, "/t8"}}},
        {"a path filed under another id", {}, {{8, "/t9"}, {30, "/t10"}}},
        {"an id twice", {}, {{8, "/t8"}, {8, "/t8b"}}},
        {"a path twice", {}, {{31, "/same"}, {32, "/same"}}},
        {"an id that goes is filed again", {3}, {{3, "/t3"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Index start;
        // Neighbouring tracks share hashes: track 1 uses 3 to 7 and track 2 uses 6 to 10. Removals
        // therefore have to pick postings out of mixed lists. With 40 postings per track and hash,
        // no list comes near the limit, where the two ways may differ.
        for (std::uint32_t id = 1; id <= 20; ++id) start.insert(track(id, "/t" + std::to_string(id)), prints(id * 3, 200));
        std::vector<Index::Filing> filings;
        for (const auto& [id, path] : c.filings) filings.push_back({track(id, path), prints(id * 7 + 1, 150)});

        Index one_by_one = start;
        one_by_one.remove_many(c.gone);
        // Inserts copies, since the same filings are handed to replace_many afterwards.
        for (const Index::Filing& f : filings) one_by_one.insert(f.track, f.fingerprints);
        Index batched = start;
        batched.replace_many(c.gone, filings);
        EXPECT_EQ(batched.tracks(), one_by_one.tracks());
        EXPECT_EQ(batched.next_id(), one_by_one.next_id());
        // The comparison of tracks() does not cover the separate map from path to id, so it is
        // checked through id_of.
        for (const auto& [id, t] : one_by_one.tracks()) EXPECT_EQ(batched.id_of(t.path), id);
        // The saved bytes also cover the postings and their order within each list, which the
        // comparisons above do not see.
        EXPECT_EQ(saved_bytes(batched), saved_bytes(one_by_one));
    }
}

// Inserting one by one, a list held full by tracks about to be filed again has no room for the
// first track's new postings; removing first makes the room.
TEST(Index, ReplaceManyMakesRoomBeforeFilling) {
    Index index;
    // Tracks 1 and 2 fill the list exactly, 4000 + 96 = 4096, so the 10 fingerprints of track 3
    // are dropped and it starts without postings.
    index.insert(track(1, "/a"), std::vector<Fingerprint>(4000, Fingerprint{77, 1, 2, 3}));
    index.insert(track(2, "/b"), std::vector<Fingerprint>(96, Fingerprint{77, 1, 2, 3}));
    index.insert(track(3, "/c"), std::vector<Fingerprint>(10, Fingerprint{77, 1, 2, 3}));
    ASSERT_EQ(index.postings(77).size(), Index::kMaxPostings);
    const std::vector<Fingerprint> ten(10, Fingerprint{77, 5, 6, 7});

    Index one_by_one = index;
    one_by_one.insert(track(3, "/c"), ten);
    // Only now do the 4000 old postings of track 1 go, too late for track 3: 96 + 10 = 106.
    one_by_one.insert(track(1, "/a"), ten);
    EXPECT_EQ(one_by_one.postings(77).size(), 106u);  // track 3's new postings were dropped

    std::vector<Index::Filing> filings{{track(3, "/c"), ten}, {track(1, "/a"), ten}};
    index.replace_many({}, filings);
    // With the 4000 gone first, both filings fit: 96 + 10 + 10 = 116. The checks below pin the
    // order too: postings that stay keep their place in front, and the new ones follow in the
    // order of the filings.
    ASSERT_EQ(index.postings(77).size(), 116u);
    for (std::size_t i = 0; i < 96; ++i) EXPECT_EQ(index.postings(77)[i].track, 2u);
    for (std::size_t i = 96; i < 106; ++i) EXPECT_EQ(index.postings(77)[i], (Posting{3, 5, 6, 7}));
    for (std::size_t i = 106; i < 116; ++i) EXPECT_EQ(index.postings(77)[i], (Posting{1, 5, 6, 7}));
}

TEST(Index, RemoveManyIgnoresUnknownIds) {
    Index index = sample_index();
    const auto tracks = index.tracks();
    const auto count = index.fingerprint_count();
    index.remove_many({});
    index.remove_many({1, 2, 99});
    EXPECT_EQ(index.tracks(), tracks);
    EXPECT_EQ(index.fingerprint_count(), count);
    // An unknown id beside a known one does not stop the known one from being removed: the 30
    // postings of track 3 go and the 40 of track 7 stay.
    index.remove_many({3, 99});
    EXPECT_EQ(index.track_count(), 1u);
    EXPECT_FALSE(index.id_of("/music/a.mp3"));
    EXPECT_EQ(index.fingerprint_count(), 40u);
}

TEST(Index, ReleaseThatIsNotUtf8LoadsEmpty) {
    TempDir dir;
    Bytes file;
    // The byte 0xFF cannot occur in UTF-8. The second track and the posting after the bad release
    // show that its bytes were consumed in full, so the following fields are still read from the
    // right place.
    file.header(2).track(1, "/a", "t", "bad \xff release").track(2, "/b", "t2", "fine").u32(1).u32(9).u32(1)
        .u32(2).u32(3).u16(4).u16(5);
    write_file(dir / "lib", file.data);
    const auto loaded = Index::load(dir / "lib");
    ASSERT_TRUE(loaded) << error_text(loaded);
    EXPECT_EQ(loaded->track(1)->release, "");
    EXPECT_EQ(loaded->track(2)->release, "fine");
    EXPECT_EQ(loaded->postings(9)[0], (Posting{2, 3, 4, 5}));
}

TEST(Index, CorruptFilesAreRefused) {
    TempDir dir;
    // One byte over the 1,000,000 that a text may have.
    const std::string long_text(1'000'001, 'x');
    struct Case {
        const char* name;
        std::string content;
        std::string error;
    };
    const std::string eof = fmt::format("library index: {} is damaged: it ends before the records it announces; run index again",
                                        (dir / "lib").string());
    // The bad title has a lead byte without its continuation, and the bad path an encoded
    // surrogate, which UTF-8 forbids. The text length of 1,000,000 is still allowed, so that case
    // passes the length check and fails for want of bytes. The huge counts are bounded by the
    // file's remaining length before anything is reserved, and reading then runs into the end.
    const Case cases[] = {
        {"title not utf-8", Bytes().header(1).track(1, "/a", "bad \xc3(", "r").u32(0).data,
         "library index: library file contains invalid utf-8"},
        {"path not utf-8", Bytes().header(1).track(1, "/\xed\xa0\x80", "t", "r").u32(0).data,
         "library index: library file contains invalid utf-8"},
        {"title too long", Bytes().header(1).track(1, "/a", long_text, "r").u32(0).data,
         "library index: string in the library file is unreasonably long"},
        // The release's lenience covers only bytes that were read: a bad length or a short read
        // ends the load instead of misreading the rest of the file.
        {"release too long", Bytes().header(1).track(1, "/a", "t", long_text).u32(0).data,
         "library index: string in the library file is unreasonably long"},
        {"release cut short", Bytes().header(1).u32(1).u32(1).u64(1).u64(1).text("/a").text("a").text("t").u32(50).raw("abc", 3).data, eof},
        {"huge track count", Bytes().header(0xFFFFFFFF).track(1, "/a", "t", "r").data, eof},
        {"huge hash count", Bytes().header(0).u32(0xFFFFFFFF).u32(1).u32(1).data, eof},
        {"huge posting count", Bytes().header(0).u32(1).u32(5).u32(0xFFFFFFFF).u32(1).data, eof},
        {"huge text length", Bytes().header(1).u32(1).u32(1).u64(1).u64(1).u32(1'000'000).data, eof},
        {"no hash count", Bytes().header(0).data, eof},
    };
    for (const Case& c : cases) {
        write_file(dir / "lib", c.content);
        const auto loaded = Index::load(dir / "lib");
        ASSERT_FALSE(loaded) << c.name;
        EXPECT_EQ(error_text(loaded), c.error) << c.name;
        EXPECT_NE(loaded.error().get<vantorell_fingerprint::FingerprintError::Index>(), nullptr) << c.name;
    }
}

TEST(Index, EveryTruncationIsRefused) {
    TempDir dir;
    ASSERT_TRUE(sample_index().save(dir / "full"));
    const std::string full = read_file(dir / "full");
    // Stops one byte short of the full file, so each proper prefix is tried, including cuts that
    // fall exactly between two records. Those are caught because the counts announce more than is
    // there.
    for (std::size_t length = 0; length < full.size(); ++length) {
        write_file(dir / "lib", full.substr(0, length));
        const auto loaded = Index::load(dir / "lib");
        ASSERT_FALSE(loaded) << length;
        // Too short to hold the magic: no library; longer: a library that was cut short.
        EXPECT_EQ(loaded.error().text(),
                  length < 8 ? fmt::format("library index: {} is not a Vantorell library (or it was written by a "
                                           "different version); run index again",
                                           (dir / "lib").string())
                             : fmt::format("library index: {} is damaged: it ends before the records it announces; run "
                                           "index again",
                                           (dir / "lib").string()))
            << length;
    }
}

TEST(Index, SaveCreatesMissingFolders) {
    TempDir dir;
    // None of the folders a, b and c exists before the save.
    const auto path = dir / "a/b/c/library.vantorell";
    ASSERT_TRUE(sample_index().save(path));
    EXPECT_TRUE(Index::load(path));
}

TEST(Index, FailedSaveLeavesTheFileAlone) {
    TempDir dir;
    // A folder where the file should be: the rename fails.
    std::filesystem::create_directories(dir / "lib/inside");
    auto result = sample_index().save(dir / "lib");
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().get<vantorell_base::IoError>() != nullptr);
    EXPECT_TRUE(std::filesystem::is_directory(dir / "lib/inside"));
    // A save that fails at the rename also removes its sibling; one left behind would make the
    // next save fail.
    EXPECT_FALSE(std::filesystem::exists(dir / "lib.partial"));

    // A file where the folder should be.
    write_file(dir / "plain", "x");
    result = sample_index().save(dir / "plain/lib");
    ASSERT_FALSE(result);
    // The message names the path the caller gave, not the sibling that is written first.
    EXPECT_EQ(result.error().text(), fmt::format("could not write {}: Not a directory (os error 20)", (dir / "plain/lib").string()));
    EXPECT_EQ(read_file(dir / "plain"), "x");
}

TEST(Index, SaveKeepsALinkAndTheModeOfTheLibrary) {
    TempDir dir;
    std::filesystem::create_directories(dir / "real");
    const auto real = dir / "real/library.vantorell";
    ASSERT_TRUE(Index{}.save(real));
    // A sibling created afresh would get its mode from the process's defaults, so 0600 shows
    // whether the mode of the old library is carried over.
    ASSERT_EQ(::chmod(real.c_str(), 0600), 0);
    std::filesystem::create_symlink(real, dir / "link.vantorell");

    // Renaming over the link itself would replace it with a plain file and leave the real library
    // stale, so save has to write to the link's target.
    ASSERT_TRUE(sample_index().save(dir / "link.vantorell"));
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "link.vantorell"));
    const auto loaded = Index::load(real);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->tracks(), sample_index().tracks());
    struct stat info {};
    ASSERT_EQ(::stat(real.c_str(), &info), 0);
    // The mask leaves the permission bits and drops the file type that st_mode also holds.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_FALSE(std::filesystem::exists(dir / "real/library.vantorell.partial"));
}

TEST(Index, SaveNeverWritesIntoASiblingThatIsThere) {
    // Another writer's sibling (or a planted link) is left alone, and so is the library.
    TempDir dir;
    const auto path = dir / "library.vantorell";
    ASSERT_TRUE(Index{}.save(path));
    const std::string before = read_file(path);
    write_file(dir / "elsewhere", "someone else's");
    for (const bool link : {false, true}) {
        SCOPED_TRACE(link);
        // Clears what the previous round left in place; in the first round there is nothing to
        // remove, which is not an error.
        std::filesystem::remove(dir / "library.vantorell.partial");
        if (link) {
            // Opening the sibling through this link would write into the other file, so its
            // content is compared after the save.
            std::filesystem::create_symlink(dir / "elsewhere", dir / "library.vantorell.partial");
        } else {
            write_file(dir / "library.vantorell.partial", "another run's bytes");
        }
        const auto saved = sample_index().save(path);
        ASSERT_FALSE(saved);
        EXPECT_NE(saved.error().text().find("library.vantorell.partial is in the way"), std::string::npos)
            << saved.error().text();
        EXPECT_EQ(read_file(path), before);
        EXPECT_EQ(read_file(dir / "elsewhere"), "someone else's");
    }
    // The suffix is added to the whole file name; the extension is not replaced.
    EXPECT_EQ(Index::partial_path(path), dir / "library.vantorell.partial");
}

TEST(Index, SaveNeverWritesWhatLoadWouldRefuse) {
    // Tag texts come from outside: one that is not UTF-8, or longer than a library text may be,
    // is stored in a form that loads again rather than making the whole library unreadable.
    TempDir dir;
    Index index;
    Track t = track(1, "/a");
    // A lone 0xE9 byte, as in Latin-1 text, is not valid UTF-8. It is stored as the replacement
    // character U+FFFD, whose bytes are EF BF BD.
    t.title = "caf\xe9";
    // The last character takes two bytes, so the artist has 1,000,001. Cutting at exactly
    // 1,000,000 would keep half of that character, so it goes entirely and 999,999 bytes remain.
    t.artist = std::string(999'999, 'a') + "é";  // the cut may not split a character
    index.insert(t, prints(1, 3));
    ASSERT_TRUE(index.save(dir / "lib"));
    const auto loaded = Index::load(dir / "lib");
    ASSERT_TRUE(loaded) << error_text(loaded);
    EXPECT_EQ(loaded->track(1)->title, "caf\xef\xbf\xbd");
    EXPECT_EQ(loaded->track(1)->artist, std::string(999'999, 'a'));
    EXPECT_EQ(loaded->fingerprint_count(), 3u);
}

// Loads thousands of damaged copies of a valid library file. Each must either be refused with an
// error or load into an index that saves and loads back unchanged; nothing may crash, hang or
// reserve memory from a count the file cannot hold (the sanitizer builds run this too).
TEST(IndexLoadFuzz, DamagedFilesLoadCleanlyOrNotAtAll) {
    TempDir dir;
    Index base;
    base.insert(track(3, "/music/a.mp3", ""), prints(1000, 60));
    base.insert(track(12, "/music/ü.flac"), prints(1003, 25));
    base.insert(track(40, "/m/c"), std::vector<Fingerprint>{{5, 6, 7, 8}});
    ASSERT_TRUE(base.save(dir / "base"));
    const std::string valid = read_file(dir / "base");

    std::mt19937_64 random(20261216);
    // Gives a number from 0 to n - 1. An n of 0 counts as 1, which avoids a division by zero.
    const auto below = [&](std::size_t n) { return static_cast<std::size_t>(random() % std::max<std::size_t>(n, 1)); };
    // Values at the edges of the format's rules: the posting limit 4096, the text limit of
    // 1,000,000 with its neighbours, and the largest ids and counts.
    const std::uint32_t extremes[] = {0, 1, 2, 0xFF, 4096, 999'999, 1'000'000, 1'000'001, 0x7FFFFFFF, 0xFFFFFFFE, 0xFFFFFFFF};
    int loaded_count = 0, refused_count = 0;
    for (int iteration = 0; iteration < 2000; ++iteration) {
        std::string file = valid;
        // One to four mutations are applied on top of each other, so a file can be damaged in
        // several places at once.
        for (std::size_t m = 0, mutations = 1 + below(4); m < mutations; ++m) {
            switch (below(6)) {
            case 0: file[below(file.size())] = static_cast<char>(random()); break;
            case 1: file[below(file.size())] ^= static_cast<char>(1u << below(8)); break;
            case 2: {
                const std::uint32_t value = extremes[below(std::size(extremes))];
                // The highest offset drawn is size - 4, so the four bytes written below stay
                // inside the file.
                const std::size_t at = below(file.size() - 3);
                std::memcpy(file.data() + at, &value, 4);
                break;
            }
            case 3: file.resize(below(file.size() + 1)); break;
            case 4: file.insert(below(file.size() + 1), std::string(1 + below(16), static_cast<char>(random()))); break;
            default: {
                const std::size_t at = below(file.size());
                // May ask for more bytes than are left; erase then stops at the end of the string.
                file.erase(at, 1 + below(16));
                break;
            }
            }
            // A later round subtracts 3 from the size, which would wrap around for a shorter file.
            // An emptied file grows to 4 bytes, leaving offset 0 as the one choice there.
            if (file.size() < 4) file.append(4, '\0');
        }
        write_file(dir / "lib", file);
        const auto loaded = Index::load(dir / "lib");
        if (!loaded) {
            ++refused_count;
            EXPECT_FALSE(loaded.error().text().empty());
            continue;
        }
        ++loaded_count;
        for (const auto& [id, t] : loaded->tracks()) {
            EXPECT_EQ(id, t.id);
            // The cap handles the largest id, whose next id cannot go higher: with id 0xFFFFFFFF
            // the next id is the same value, and that is still above 0xFFFFFFFE.
            EXPECT_GT(loaded->next_id(), std::min(id, 0xFFFFFFFEu));
        }
        if (loaded_count % 40 == 0) {  // saves sync to disk: keep them few
            // The first save need not equal the damaged input, which may hold another version
            // number, records out of order or a release that was read as empty. Stability is
            // therefore checked from this save onwards: it must load to the same tracks, and
            // saving that again must give the same bytes.
            ASSERT_TRUE(loaded->save(dir / "again"));
            const auto again = Index::load(dir / "again");
            ASSERT_TRUE(again) << iteration;
            EXPECT_EQ(again->tracks(), loaded->tracks()) << iteration;
            EXPECT_EQ(again->fingerprint_count(), loaded->fingerprint_count()) << iteration;
            ASSERT_TRUE(again->save(dir / "third"));
            EXPECT_EQ(read_file(dir / "again"), read_file(dir / "third")) << iteration;
        }
    }
    // The seed is fixed, so the counts are too; both outcomes occur, so the mutations reach past
    // the header.
    EXPECT_GT(loaded_count, 50);
    EXPECT_GT(refused_count, 50);
}

} // namespace
} // namespace vantorell_fingerprint
