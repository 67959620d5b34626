/*
 * Checks that a view of a library file gives the same answers, or fails with the same error, as
 * the Index loaded from that file. The files come from two sources: hand-made random bytes, which
 * reach odd orders, duplicates and empty records, and libraries saved from an Index built in
 * memory. Each comparison runs over hashes gathered while the content was made, or scanned out of
 * its bytes. Further tests change or replace the file during or after reading, and move views
 * about. Random sources start from fixed seeds, so a failing round can be repeated.
 */
#include "fingerprint/index_view.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "fingerprint/index.h"
#include "fingerprint/index_format.h"
#include "testing/testing.h"

namespace vantorell_fingerprint {
namespace {

using vantorell_testing::must;
using vantorell_testing::quote;
using vantorell_testing::read_file;
using vantorell_testing::TempDir;
using vantorell_testing::write_file;

// Little-endian field writers for hand-made files.
struct Bytes {
    std::string data;
    // Copies the value as it lies in memory, so the bytes are little-endian only on a
    // little-endian host. Returning the object lets a chain of calls follow the field order of the
    // file.
    Bytes& u16(std::uint16_t v) { return raw(&v, 2); }
    Bytes& u32(std::uint32_t v) { return raw(&v, 4); }
    Bytes& u64(std::uint64_t v) { return raw(&v, 8); }
    // A text is a four-byte count, then that many bytes with no terminator: "same" takes 8 bytes.
    // Lengths that are not multiples of four push later records off a four-byte boundary.
    Bytes& text(std::string_view s) { return u32(static_cast<std::uint32_t>(s.size())).raw(s.data(), s.size()); }
    Bytes& raw(const void* p, std::size_t n) {
        data.append(static_cast<const char*>(p), n);
        return *this;
    }
};

// A library file as other writers (or an older program) could leave it: track records out of
// order, an id or a path twice, releases that are not UTF-8, hash records in any order, a hash
// twice, empty records, hashes far above any fingerprint's, texts of any length so that posting
// records sit at any alignment. `hashes` gets every hash the file names.
std::string random_library(std::uint32_t seed, std::set<std::uint32_t>& hashes, std::uint32_t max_hashes = 40) {
    std::mt19937 random(seed);
    // Both ends are included, so pick(0, 3) == 0 holds one time in four.
    const auto pick = [&](std::uint32_t lo, std::uint32_t hi) {
        return std::uniform_int_distribution<std::uint32_t>(lo, hi)(random);
    };
    const auto text = [&](std::size_t max) {
        std::string s(pick(0, static_cast<std::uint32_t>(max)), 'a');
        for (char& c : s) c = static_cast<char>('a' + pick(0, 25));
        return s;
    };
    Bytes file;
    const std::uint32_t track_count = pick(0, 12);
    // The field after the magic is drawn from 1 to 3, and the random-file test asserts that the
    // loader takes the file whichever was drawn.
    file.raw("DUNRIF02", 8).u32(pick(1, 3)).u32(track_count);
    for (std::uint32_t i = 0; i < track_count; ++i) {
        // Up to 12 tracks share 15 small ids, so repeats are common. One in nine gets the largest
        // id instead, where id + 1 would wrap to 0; next_id must agree with the loader there too.
        const std::uint32_t id = pick(1, 9) == 1 ? UINT32_MAX : pick(1, 15);
        file.u32(id).u32(pick(0, 400000)).u64(pick(0, 1u << 31)).u64(pick(0, 1u << 30));
        // A quarter of the tracks are filed under "/music/same", so one path can belong to several
        // ids and id_of has a conflict to settle.
        file.text("/music/" + (pick(0, 3) == 0 ? std::string("same") : text(9))).text(text(7)).text(text(7));
        file.text(pick(0, 4) == 0 ? std::string("bad \xff") : text(5));
    }
    const std::uint32_t hash_count = pick(0, max_hashes);
    // A third of the files may hold hashes with the top four bits set. One of these with postings
    // puts the last list beyond the limit of the view's direct table, so lookups go through the
    // halving search; the other files use the table.
    const bool large = pick(0, 2) == 0;
    const bool in_order = pick(0, 1) == 0;
    std::uint32_t hash = 0;
    file.u32(hash_count);
    for (std::uint32_t i = 0; i < hash_count; ++i) {
        if (in_order) {
            // Adding at least 1 keeps the hashes strictly ascending, so the view can skip its
            // sort. Without large hashes, 40 steps of 5000 reach 200000 at most, below the table
            // limit of 1048576.
            hash += pick(1, 5000);
        } else {
            // One time in four the smallest hash named so far comes again, which makes the view
            // sort its lists and keep the last non-empty one.
            hash = pick(0, 3) == 0 && !hashes.empty() ? *hashes.begin() : pick(0, 1 << 18);
        }
        // In an ascending file the set bits stay in the running hash, so later hashes are above
        // this one and the order holds.
        if (large && pick(0, 3) == 0) hash = hash | 0xF0000000u;
        hashes.insert(hash);
        // One record in six is empty. If it repeats an earlier hash, the earlier postings must
        // survive it. Files asked to hold fewer than 40 hashes also get short lists, which keeps
        // them small.
        const std::uint32_t n = pick(0, 5) == 0 ? 0 : pick(1, max_hashes < 40 ? 3 : 30);
        file.u32(hash).u32(n);
        for (std::uint32_t k = 0; k < n; ++k) {
            // Four fields of 4, 4, 2 and 2 bytes make the 12-byte posting record. The first is a
            // track id from 0 to 20, so it can name a track the file has no record of.
            file.u32(pick(0, 20)).u32(pick(0, 1u << 30)).u16(static_cast<std::uint16_t>(pick(0, 143)))
                .u16(static_cast<std::uint16_t>(pick(0, 65535)));
        }
    }
    if (pick(0, 3) == 0) file.text("trailing bytes are not read");
    return file.data;
}

// The view answers every question as the loaded index does.
void expect_same(const Index& loaded, const IndexView& view, const std::set<std::uint32_t>& hashes) {
    EXPECT_EQ(view.track_count(), loaded.track_count());
    EXPECT_EQ(view.fingerprint_count(), loaded.fingerprint_count());
    EXPECT_EQ(view.next_id(), loaded.next_id());
    EXPECT_EQ(view.tracks(), loaded.tracks());
    // The track pointer is asserted before it is followed; a failed assertion leaves this helper
    // only, not the test that called it.
    for (const auto& [id, track] : loaded.tracks()) {
        EXPECT_EQ(view.id_of(track.path), loaded.id_of(track.path)) << track.path;
        ASSERT_NE(view.track(id), nullptr);
        EXPECT_EQ(*view.track(id), track);
    }
    std::set<std::uint32_t> probes = hashes;
    // Besides low hashes these try 1 << 20, the first hash the direct table never covers, and the
    // largest hash.
    for (const std::uint32_t extra : {0u, 1u, 1u << 18, 1u << 20, UINT32_MAX}) probes.insert(extra);
    // Neighbours of real hashes are mostly absent, so they show that a near miss is not answered
    // with the next list. The largest hash wraps to 0 here.
    for (const std::uint32_t hash : hashes) probes.insert(hash + 1);
    for (const std::uint32_t hash : probes) {
        const std::span<const Posting> expected = loaded.postings(hash);
        const PostingRecords got = view.postings(hash);
        // The sizes must agree first: std::equal below takes its length from the view's postings
        // and would read past the end of a shorter expected list.
        ASSERT_EQ(got.size(), expected.size()) << hash;
        EXPECT_TRUE(std::equal(got.begin(), got.end(), expected.begin())) << hash;
    }
}

// Turns an outcome into one comparable text: success, or the kind of error and its whole chain.
// Two results with equal texts have both opened or both failed.
std::string outcome_text(const auto& result) {
    return result ? std::string("(opened)")
                  : (result.error().template get<vantorell_base::IoError>() != nullptr ? "io: " : "index: ") + vantorell_base::chain_text(result.error());
}

TEST(IndexView, AnswersAsTheLoadedIndexOnRandomFiles) {
    TempDir dir;
    for (std::uint32_t seed = 1; seed <= 300; ++seed) {
        SCOPED_TRACE(seed);
        // A fresh set for each seed, because random_library picks its repeated hashes from the
        // set; leftovers from the last round would change the file.
        std::set<std::uint32_t> hashes;
        write_file(dir / "lib", random_library(seed, hashes));
        const auto loaded = Index::load(dir / "lib");
        const auto view = IndexView::open(dir / "lib");
        ASSERT_TRUE(loaded) << outcome_text(loaded);
        ASSERT_TRUE(view) << outcome_text(view);
        expect_same(*loaded, *view, hashes);
        // Totals come from a read that keeps no copy of the file and builds no direct table, so
        // the counts have to be right without either.
        const auto totals = IndexView::totals(dir / "lib");
        ASSERT_TRUE(totals) << outcome_text(totals);
        EXPECT_EQ(totals->tracks, loaded->track_count());
        EXPECT_EQ(totals->fingerprints, loaded->fingerprint_count());
    }
}

TEST(IndexView, AnswersAsTheLoadedIndexOnSavedLibraries) {
    TempDir dir;
    std::mt19937 random(5);
    Index index;
    std::set<std::uint32_t> hashes;
    for (std::uint32_t id = 1; id <= 40; ++id) {
        std::vector<Fingerprint> prints(random() % 3000);
        for (auto& f : prints) {
            // Hashes fall in 0 to 4999, so 40 tracks share many of them and lists hold postings of
            // several tracks.
            f = {static_cast<std::uint32_t>(random() & 0x3ffff) % 5000, static_cast<std::uint32_t>(random() % 600000),
                 static_cast<std::uint16_t>(random() % 144), static_cast<std::uint16_t>(random() % 2000)};
            hashes.insert(f.hash);
        }
        // The run of 0 to 6 letters varies the path lengths, and with them where later records
        // lie; the id at the end keeps the paths distinct.
        index.insert({id, "/music/" + std::string(id % 7, 'x') + std::to_string(id), "artist", "title", "release",
                      id, id, id * 1000},
                     prints);
    }
    ASSERT_TRUE(index.save(dir / "lib"));
    const auto view = IndexView::open(dir / "lib");
    ASSERT_TRUE(view) << outcome_text(view);
    // The reference is the index that was saved, not one loaded back, so a mistake in saving would
    // show up here too.
    expect_same(index, *view, hashes);
}

// Damaged files: the view fails where the loader fails, with the same error, or opens what the
// loader loads; never a crash. Small files are cut short, and have bytes changed, taken out and
// put in, and counts and lengths set to the edges of what the file can hold.
TEST(IndexView, DamagedFilesFailAsTheLoaderFails) {
    TempDir dir;
    std::mt19937 random(11);
    std::vector<std::string> originals;
    for (std::uint32_t seed : {3u, 4u, 7u}) {
        std::set<std::uint32_t> hashes;
        originals.push_back(random_library(seed, hashes, 6));
    }
    std::size_t failed = 0, opened = 0;
    const auto check = [&](const std::string& content) {
        write_file(dir / "lib", content);
        const auto loaded = Index::load(dir / "lib");
        const auto view = IndexView::open(dir / "lib");
        // Equal texts mean both opened or both failed, so the code below may look at loaded alone
        // before using either result.
        ASSERT_EQ(outcome_text(view), outcome_text(loaded));
        if (!loaded) {
            ++failed;
            EXPECT_EQ(view.error().get<vantorell_base::IoError>() != nullptr, loaded.error().get<vantorell_base::IoError>() != nullptr);
            return;
        }
        ++opened;
        std::set<std::uint32_t> hashes;
        // Damage can shift fields, so the four bytes at each offset are tried as a hash, aligned
        // or not. Writing the bound as at + 4 keeps it right for content under four bytes, where
        // size() - 4 would wrap.
        for (std::size_t at = 0; at + 4 <= content.size(); ++at) {
            std::uint32_t v;
            std::memcpy(&v, content.data() + at, 4);
            hashes.insert(v);
        }
        expect_same(*loaded, *view, hashes);
    };
    for (const std::string& original : originals) {
        SCOPED_TRACE(original.size());
        for (std::size_t length = 0; length < original.size(); length += 1 + random() % 4) {
            check(original.substr(0, length));
        }
        const std::uint32_t edges[] = {0, 1, 0xFFFFFFFF, 1'000'000, 1'000'001,
                                       static_cast<std::uint32_t>(original.size())};
        for (int round = 0; round < 250; ++round) {
            std::string content = original;
            switch (random() % 4) {
            case 0:  // a few bytes changed
                // The loop runs down to 0 inclusive, so one to four bytes are written.
                for (int k = random() % 4; k >= 0; --k) content[random() % content.size()] = static_cast<char>(random());
                break;
            case 1: {  // a count or a length at an edge
                // The last start is size - 4, so the four bytes fit. An original has at least 20
                // bytes, so the subtraction cannot wrap.
                const std::size_t at = random() % (content.size() - 3);
                const std::uint32_t v = edges[random() % std::size(edges)];
                std::memcpy(content.data() + at, &v, 4);
                break;
            }
            case 2:  // bytes taken out
                // The position is always inside the content, and erase stops at its end when fewer
                // bytes remain than asked for.
                content.erase(random() % content.size(), 1 + random() % 16);
                break;
            default:  // bytes put in
                content.insert(random() % content.size(), std::string(1 + random() % 16, static_cast<char>(random())));
                break;
            }
            check(content);
            // A failed assertion inside check returns from the lambda only; this ends the test
            // before hundreds more rounds repeat the failure.
            if (HasFatalFailure()) return;
        }
    }
    // Both kinds of outcome were met, so neither side was checked on one kind alone.
    EXPECT_GT(failed, 100u);
    EXPECT_GT(opened, 100u);
}

TEST(IndexView, FilesThatHoldNoLibraryFailAsTheLoaderFails) {
    TempDir dir;
    write_file(dir / "empty", "");
    write_file(dir / "short", "DUNR");
    write_file(dir / "text", "a text file, not a library\n");
    write_file(dir / "magic only", "DUNRIF02");
    std::filesystem::create_directories(dir / "folder");
    // The names cover content that ends before, within or right after the magic, content with
    // other bytes in its place, a directory, and a path where nothing exists.
    for (const char* name : {"empty", "short", "text", "magic only", "folder", "missing"}) {
        SCOPED_TRACE(name);
        const auto loaded = Index::load(dir / name);
        const auto view = IndexView::open(dir / name);
        ASSERT_FALSE(loaded);
        EXPECT_EQ(outcome_text(view), outcome_text(loaded));
    }
}

TEST(IndexView, KeepsReadingTheFileItOpenedWhenASaveReplacesIt) {
    TempDir dir;
    Index first;
    first.insert({1, "/a", "", "", "", 0, 0, 1000}, std::vector<Fingerprint>{{42, 10, 1, 2}, {42, 20, 3, 4}});
    ASSERT_TRUE(first.save(dir / "lib"));
    const auto view = IndexView::open(dir / "lib");
    ASSERT_TRUE(view);
    ASSERT_TRUE(Index().save(dir / "lib"));
    // An empty library is 8 bytes of magic and three four-byte fields, 20 in all, which proves
    // that the file on disk really was replaced.
    EXPECT_EQ(read_file(dir / "lib").size(), 20u);
    ASSERT_EQ(view->postings(42).size(), 2u);
    // The hash leads to the list and is not stored in the posting; the track id takes its place,
    // so {42, 20, 3, 4} of track 1 reads back as {1, 20, 3, 4}.
    EXPECT_EQ(view->postings(42)[1], (Posting{1, 20, 3, 4}));
    EXPECT_EQ(view->track(1)->path, "/a");
}

// A library of `tracks` tracks with a few thousand fingerprints each, over hashes 0 to 4999.
Index sample_library(std::uint32_t tracks, std::uint32_t seed, std::set<std::uint32_t>& hashes) {
    std::mt19937 random(seed);
    Index index;
    for (std::uint32_t id = 1; id <= tracks; ++id) {
        // At 2000 to 3999 prints a track, 30 tracks give at least 60000 prints, so the file spans
        // many pages.
        std::vector<Fingerprint> prints(2000 + random() % 2000);
        for (auto& f : prints) {
            f = {static_cast<std::uint32_t>(random() % 5000), static_cast<std::uint32_t>(random() % 600000),
                 static_cast<std::uint16_t>(random() % 144), static_cast<std::uint16_t>(random() % 2000)};
            hashes.insert(f.hash);
        }
        index.insert({id, "/music/" + std::to_string(seed) + "/" + std::to_string(id), "artist", "title", "release", id,
                      id, id * 1000},
                     prints);
    }
    return index;
}

// Other programs change the library file in place while a view of it is open: cut it short, copy
// another library over it, write part of one into it. The view answers from what it opened, and
// never faults.
TEST(IndexView, KeepsWhatItOpenedWhenTheFileIsChangedInPlace) {
    TempDir dir;
    std::set<std::uint32_t> hashes, other_hashes;
    // Kept in memory as the reference, since the file itself is overwritten in each round.
    const Index opened = sample_library(30, 1, hashes);
    ASSERT_TRUE(opened.save(dir / "opened"));
    ASSERT_TRUE(sample_library(60, 2, other_hashes).save(dir / "larger"));
    ASSERT_TRUE(sample_library(3, 3, other_hashes).save(dir / "smaller"));
    const std::string lib = quote((dir / "lib").string());
    const struct {
        const char* what;
        std::string command;
    } changes[] = {
        {"cut to nothing", "truncate -s 0 " + lib},
        {"cut to a third", "truncate -s %33 " + lib},
        {"a larger library copied over it", "cp " + quote((dir / "larger").string()) + " " + lib},
        {"a smaller library copied over it", "cp " + quote((dir / "smaller").string()) + " " + lib},
        {"part of another written into it", "head -c 100000 " + quote((dir / "larger").string()) + " > " + lib},
    };
    for (const auto& change : changes) {
        SCOPED_TRACE(change.what);
        // Restores the original content, so no round starts from what the last change left.
        must("cp " + quote((dir / "opened").string()) + " " + lib);
        const auto view = IndexView::open(dir / "lib");
        ASSERT_TRUE(view) << outcome_text(view);
        must(change.command);
        expect_same(opened, *view, hashes);
    }
}

// The readers of the library file check, once they have read it, that it is still the file they
// began to read; a file written over meanwhile is refused, not read as a mix of two files.
TEST(LibraryFile, AFileChangedWhileItIsReadIsRefused) {
    TempDir dir;
    std::set<std::uint32_t> hashes;
    ASSERT_TRUE(sample_library(20, 1, hashes).save(dir / "original"));
    ASSERT_TRUE(sample_library(40, 2, hashes).save(dir / "larger"));
    const std::string lib = quote((dir / "lib").string());
    for (const std::string& change : {"truncate -s 0 " + lib, "cp " + quote((dir / "larger").string()) + " " + lib}) {
        SCOPED_TRACE(change);
        must("cp " + quote((dir / "original").string()) + " " + lib);
        // A reader that lets another program change the file once the first track is read.
        struct Interrupted {
            std::string change;
            bool changed = false;
            void expect_tracks(std::uint64_t) {}
            void track(Track) {
                // The exchange lets the command run on the first track only; later tracks pass
                // without touching the file again.
                if (!std::exchange(changed, true)) must(change);
            }
            void expect_lists(std::uint64_t) {}
            std::expected<void, FingerprintError> list(index_format::FileReader& in, std::uint32_t, std::uint32_t count) {
                // Moves past the records unread, so that the reader stands at the next hash
                // record.
                return in.skip(std::uint64_t{count} * index_format::kPostingRecord);
            }
        } reader{change};
        // Drives read_library directly, because its callbacks give the test a place to act in the
        // middle of a read.
        index_format::FileReader in;
        ASSERT_TRUE(in.open(dir / "lib"));
        const auto read = index_format::read_library(in, dir / "lib", reader);
        // Without this, a failure before the first track could pass for the refusal being tested.
        ASSERT_TRUE(reader.changed);
        ASSERT_FALSE(read);
        // The exact text tells this refusal from other errors, such as one for a file that ends
        // too soon.
        EXPECT_EQ(read.error().text(),
                  "library index: " + (dir / "lib").string() + " changed while it was read; try again");
    }
}

TEST(IndexView, MovesKeepTheContent) {
    TempDir dir;
    ASSERT_TRUE(Index().save(dir / "empty"));
    Index one;
    one.insert({1, "/a", "", "", "", 0, 0, 1000}, std::vector<Fingerprint>{{7, 10, 1, 2}});
    ASSERT_TRUE(one.save(dir / "one"));
    auto a = IndexView::open(dir / "one");
    auto b = IndexView::open(dir / "empty");
    ASSERT_TRUE(a && b);
    IndexView moved = std::move(*a);
    // Postings are found at an offset into the view's copy of the file, so the bytes and the list
    // table must both have moved.
    EXPECT_EQ(moved.postings(7)[0], (Posting{1, 10, 1, 2}));
    // Assigning over a view that holds postings shows that its old lists and direct table go as
    // well; had either stayed, hash 7 could still be found.
    moved = std::move(*b);
    EXPECT_EQ(moved.track_count(), 0u);
    EXPECT_TRUE(moved.postings(7).empty());
}

}  // namespace
}  // namespace vantorell_fingerprint
