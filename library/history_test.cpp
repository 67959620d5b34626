/*
 * Checks how Serato session bytes become plays, how the session files under the home folder are
 * found and ranked, and how plays turn into timed tracklist segments. Small builders assemble
 * session bytes from the inside out, fields into adat and adat into oent, so a parser test can
 * state its input exactly. The listing tests build a temporary Music folder, point HOME at it and
 * set modification times by hand, because ranking depends on those times. Most tests run a table
 * of named cases, and the case name is printed when a check fails.
 */
#include "library/history.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <limits>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/helper.h"
#include "testing/testing.h"

namespace vantorell_library::history {
namespace {

using vantorell_testing::TempDir;
using vantorell_testing::write_file;

// ---- session file fixtures -------------------------------------------------------------------

std::string be32(std::uint32_t v) {
    // Each cast keeps the low 8 bits of the shifted value, so the most significant byte comes
    // first: 1000 becomes 00 00 03 E8.
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// The length counts the payload alone, not the 8 bytes of tag and length before it, so a 16-byte
// payload makes a 24-byte chunk. Chunks nest by passing one as the payload of another.
std::string chunk(std::string_view tag, std::string_view payload) {
    return std::string(tag) + be32(static_cast<std::uint32_t>(payload.size())) + std::string(payload);
}

// Laid out like a chunk but with a number in place of the four-letter tag. A three-letter title is
// 6 bytes of UTF-16, so its field is 14 bytes long.
std::string field(std::uint32_t id, std::string_view payload) {
    return be32(id) + be32(static_cast<std::uint32_t>(payload.size())) + std::string(payload);
}

// Writes the high byte of each unit first, with no byte order mark and no terminator. Surrogates
// go out as the two units they already are.
std::string utf16be(std::u16string_view text) {
    std::string out;
    for (const char16_t u : text) {
        out += static_cast<char>(u >> 8);
        out += static_cast<char>(u & 0xFF);
    }
    return out;
}

// The field ids the parser is expected to know: 6 holds the title, 7 the artist and 53 the start
// in seconds.
std::string title(std::u16string_view t) { return field(6, utf16be(t)); }
std::string artist(std::u16string_view a) { return field(7, utf16be(a)); }
std::string start(std::uint32_t secs) { return field(53, be32(secs)); }

// One played track as the session file stores it.
std::string entry(const std::string& fields) { return chunk("oent", chunk("adat", fields)); }

// An expected play as the session parser should return it. The duration stays unset and the last
// text empty, since the comparison covers whole plays and none of the session fixtures supplies
// either.
Played play(std::optional<std::uint64_t> start_secs, std::string a, std::string t) {
    return Played{start_secs, std::nullopt, std::move(a), std::move(t), ""};
}

// Damage costs the plays it touches and leaves those before it. A top-level chunk whose length
// runs past the end yields nothing, while a cut field inside a complete adat still leaves the
// fields read before it.
TEST(SeratoSession, ChunkWalk) {
    const std::string ferry = entry(title(u"Night Ferry") + artist(u"Arlo Venn") + start(1000));
    const std::string dub = entry(title(u"Untitled Dub") + start(1180));
    struct Case {
        std::string name;
        std::string bytes;
        std::vector<Played> plays;
    };
    const std::string complete = ferry + dub;
    // In the case that claims too much, the last oent announces 1000 bytes but 24 follow: 8 of
    // adat header, 8 of field header and 8 of text. The play inside is dropped although its own
    // bytes are complete.
    const Case cases[] = {
        {"two plays", chunk("vrsn", utf16be(u"2.0")) + complete,
         {play(1000, "Arlo Venn", "Night Ferry"), play(1180, "", "Untitled Dub")}},
        {"truncated last chunk", ferry + dub.substr(0, dub.size() - 1), {play(1000, "Arlo Venn", "Night Ferry")}},
        {"last chunk claims more than remains",
         ferry + "oent" + be32(1000) + chunk("adat", title(u"Lost")), {play(1000, "Arlo Venn", "Night Ferry")}},
        {"fewer than 8 trailing bytes", ferry + "oent\0\0", {play(1000, "Arlo Venn", "Night Ferry")}},
        {"empty file", "", {}},
        {"other chunks are skipped",
         chunk("oenx", chunk("adat", title(u"No"))) + chunk("oent", chunk("xdat", title(u"No")) + chunk("adat", title(u"Yes"))),
         {play(std::nullopt, "", "Yes")}},
        {"several adat in one oent", chunk("oent", chunk("adat", title(u"One")) + chunk("adat", artist(u"Two"))),
         {play(std::nullopt, "", "One"), play(std::nullopt, "Two", "")}},
        {"unknown field ids are skipped", entry(field(8, utf16be(u"Genre")) + field(0x06000000, utf16be(u"x")) + title(u"T")),
         {play(std::nullopt, "", "T")}},
        {"a later field replaces an earlier one", entry(title(u"First") + title(u"Second") + start(100) + start(200)),
         {play(200, "", "Second")}},
        {"a start field of 3 bytes clears the start", entry(start(100) + field(53, "\0\0\1") + title(u"T")),
         {play(std::nullopt, "", "T")}},
        {"start uses the first 4 bytes", entry(field(53, be32(77) + "extra") + title(u"T")), {play(77, "", "T")}},
        {"no artist and no title", entry(start(5)), {}},
        {"white space only", entry(title(u"  \t") + artist(u"\u00A0 ")), {}},
        {"a truncated field ends the track's fields", entry(title(u"T") + be32(7) + be32(50) + "short"),
         {play(std::nullopt, "", "T")}},
    };
    // Comparing whole vectors also checks the number of plays and that they keep the order of the
    // file.
    for (const Case& c : cases) EXPECT_EQ(parse_serato_session(c.bytes).plays, c.plays) << c.name;
}

// The payload's length picks the decoder: an odd count is read as UTF-8, an even one as UTF-16 in
// either byte order. Bad input turns into U+FFFD instead of losing the play.
TEST(SeratoSession, TextDecoding) {
    struct Case {
        std::string name;
        std::string payload;
        std::string text;
    };
    // Payloads with NUL bytes are given an explicit length, because a string made from a plain
    // literal ends at its first NUL. The surrogate pair D83C DFB5 combines to 0x10000 + (0x3C <<
    // 10) + 0x3B5 = U+1F3B5, four bytes in UTF-8.
    const Case cases[] = {
        {"big-endian A", std::string("\0A", 2), "A"},
        {"little-endian A", std::string("A\0", 2), "A"},
        {"odd length is UTF-8", "abc", "abc"},
        {"even length is one big-endian unit per pair", "ab", "\xE6\x85\xA2"},  // U+6162
        {"little-endian text", std::string("N\0i\0g\0h\0t\0", 10), "Night"},
        {"surrogate pair", "\xD8\x3C\xDF\xB5", "\xF0\x9F\x8E\xB5"},
        {"unpaired surrogate", std::string("\xD8\x00\x00\x41", 4), "\xEF\xBF\xBD" "A"},
        {"zero units are dropped", std::string("\0A\0\0\0B", 6), "AB"},
        {"one byte", "x", "x"},
        {"bad UTF-8", "a\xFF" "b", "a\xEF\xBF\xBD" "b"},
        {"UTF-8 NULs dropped and trimmed", std::string(" a\0b ", 5), "ab"},
        {"white space and NULs only", std::string("\0 \0\t\0 ", 6), ""},
        {"trimmed UTF-16", utf16be(u"  Night Ferry \u00A0"), "Night Ferry"},
    };
    for (const Case& c : cases) {
        // The artist keeps the play alive when the title decodes to nothing. A play with neither
        // is dropped, and the case expecting an empty title would then have nothing to look at.
        const auto plays = parse_serato_session(entry(field(6, c.payload) + artist(u"X"))).plays;
        // Stops the test here on a wrong count, since the next line reads the first element.
        ASSERT_EQ(plays.size(), 1u) << c.name;
        EXPECT_EQ(plays[0].title, c.text) << c.name;
    }
}

// ---- session listing -------------------------------------------------------------------------

using vantorell_testing::EnvOverride;

// Sets the time of a link itself rather than of its target, which a dangling link needs because
// its target does not exist. A failed assertion leaves this helper but not the calling test, which
// goes on with its later checks.
void set_mtime(const std::filesystem::path& path, std::int64_t secs) {
    // The first entry is the access time and the second the modification time, both on a whole
    // second.
    const timespec times[2] = {{secs, 0}, {secs, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Creates the whole path as well as naming it, so calling this is what makes a home have sessions.
// A test for a missing folder must list before calling it.
std::filesystem::path session_folder(const std::filesystem::path& home) {
    const auto folder = home / "Music" / "_Serato_" / "History" / "Sessions";
    std::filesystem::create_directories(folder);
    return folder;
}

// Keeps the order of the listing, so comparing the result checks ranking as well as membership.
std::vector<std::string> names(const std::vector<HistorySession>& sessions) {
    std::vector<std::string> out;
    for (const auto& s : sessions) out.push_back(s.name);
    return out;
}

TEST(SeratoSessions, NewestTwelveByModificationTime) {
    TempDir home;
    EnvOverride env("HOME", home.path().string());
    const auto folder = session_folder(home.path());
    std::vector<std::string> expected;
    // The files are written oldest first, one minute apart. Of the 13, 0.session falls outside the
    // limit of twelve and the expected list runs from 12.session down to 1.session.
    for (int i = 0; i < 13; ++i) {
        const std::string name = fmt::format("{}.session", i);
        write_file(folder / name, "");
        // Must come after the write, which would otherwise set the modification time back to now.
        set_mtime(folder / name, 1'700'000'000 + i * 60);
        if (i > 0) expected.insert(expected.begin(), name);  // newest first; the oldest drops out
    }
    const auto sessions = list_serato_sessions();
    EXPECT_EQ(names(sessions), expected);
    // Calling front() on an empty vector is undefined, so the test ends here if nothing was
    // listed.
    ASSERT_FALSE(sessions.empty());
    EXPECT_EQ(sessions.front().path, folder / "12.session");
}

TEST(SeratoSessions, ExtensionRuleAndKinds) {
    TempDir home;
    EnvOverride env("HOME", home.path().string());
    const auto folder = session_folder(home.path());
    // Each name is paired with whether it should be listed. The extension matches in any letter
    // case, but something must stand before its dot: "..session" counts and ".session" does not.
    const std::pair<std::string, bool> entries[] = {
        {"upper.SESSION", true}, {"mixed.SeSsIoN", true}, {"..session", true}, {"a.b.session", true},
        {".session", false}, {"x.sessions", false}, {"session", false}, {"notes.txt", false}, {"x.session.bak", false},
    };
    std::vector<std::string> expected;
    std::int64_t t = 1'700'000'000;
    for (const auto& [name, kept] : entries) {
        write_file(folder / name, "");
        set_mtime(folder / name, t);
        if (kept) expected.push_back(name);
        // Each file is 10 seconds older than the one before, so the table's own order is newest
        // first and the kept names can be appended as they come.
        t -= 10;
    }
    std::filesystem::create_directory(folder / "folder.session");  // the kind plays no part
    // Later than every file above, so the folder belongs at the front of the expected list.
    set_mtime(folder / "folder.session", 1'800'000'000);
    expected.insert(expected.begin(), "folder.session");
    // A dangling link is listed by its own time.
    std::filesystem::create_symlink(folder / "missing", folder / "link.session");
    // Earlier than every other entry, which puts the link last. Six names are expected in all,
    // well under the limit of twelve, so none is lost to it.
    set_mtime(folder / "link.session", 1'600'000'000);
    expected.push_back("link.session");
    EXPECT_EQ(names(list_serato_sessions()), expected);
}

TEST(SeratoSessions, EqualTimesKeepTheFolderOrder) {
    TempDir home;
    EnvOverride env("HOME", home.path().string());
    const auto folder = session_folder(home.path());
    for (const char* name : {"a.session", "b.session", "c.session", "d.session"}) {
        write_file(folder / name, "");
        set_mtime(folder / name, 1'700'000'000);
    }
    // One newer file shows that sorting takes place at all. The other three tie and must stay in
    // the order in which the folder lists them.
    set_mtime(folder / "c.session", 1'700'000'500);
    std::vector<std::string> listing{"c.session"};
    // The order of a directory iterator is unspecified, so the expected order is read from the
    // real folder rather than assumed to be alphabetical.
    for (const auto& e : std::filesystem::directory_iterator(folder))
        if (e.path().filename() != "c.session") listing.push_back(e.path().filename().string());
    EXPECT_EQ(names(list_serato_sessions()), listing);
}

TEST(SeratoSessions, HomeFolderRule) {
    TempDir dir;
    // Kept so that the test can return: the working folder belongs to the whole process and would
    // otherwise stay changed for later tests.
    const auto here = std::filesystem::current_path();
    const auto folder = session_folder(dir.path());
    write_file(folder / "set.session", "");
    // Makes the temporary folder the current one, so a relative Music path finds set.session and
    // shows when the current folder was used.
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    {
        // An empty HOME means the current folder here; USERPROFILE is not consulted.
        EnvOverride home("HOME", "");
        EnvOverride profile("USERPROFILE", "/nonexistent");
        EXPECT_EQ(names(list_serato_sessions()), std::vector<std::string>{"set.session"});
    }
    {
        // An unset HOME differs from an empty one: here USERPROFILE is consulted, and set.session
        // in the current folder must not show up.
        EnvOverride home("HOME", std::nullopt);
        EnvOverride profile("USERPROFILE", (dir / "profile").string());
        // The profile has no session folder yet, and a missing folder gives an empty list rather
        // than an error.
        EXPECT_TRUE(list_serato_sessions().empty());
        const auto other = session_folder(dir / "profile");
        write_file(other / "other.session", "");
        EXPECT_EQ(names(list_serato_sessions()), std::vector<std::string>{"other.session"});
    }
    {
        // With neither variable set, the current folder is used again.
        EnvOverride home("HOME", std::nullopt);
        EnvOverride profile("USERPROFILE", std::nullopt);
        EXPECT_EQ(names(list_serato_sessions()), std::vector<std::string>{"set.session"});
    }
    // The checks since the first chdir are EXPECTs, so a failed one does not leave the test before
    // the working folder is restored.
    ASSERT_EQ(::chdir(here.c_str()), 0);
    EnvOverride home("HOME", (dir / "nowhere").string());
    EXPECT_TRUE(list_serato_sessions().empty());
    EXPECT_FALSE(latest_serato_title());
}

// The watch behind the now-playing line reads the newest session again only when that is another
// file or the file changed, however the change was made.
TEST(SeratoSessions, TheWatchReadsAgainOnlyWhatChanged) {
    TempDir home;
    EnvOverride env("HOME", home.path().string());
    const auto folder = session_folder(home.path());
    const auto set = folder / "set.session";
    write_file(set, entry(title(u"One") + artist(u"Ann")));
    set_mtime(set, 1'700'000'000);
    SeratoTitleWatch watch;
    // The bytes E2 80 94 are an em dash in UTF-8, which joins artist and title when a play has
    // both.
    EXPECT_EQ(watch.look(), "Ann \xE2\x80\x94 One");
    EXPECT_EQ(watch.look(), "Ann \xE2\x80\x94 One");
    // Two looks at an unchanged file cost one read.
    EXPECT_EQ(watch.reads(), 1u);

    struct Case {
        std::string name;
        std::function<void()> change;
        std::optional<std::string> title;
    };
    // The cases run in order on one folder and one watch, each starting from what the last one
    // left. Moving a case changes what the later ones test.
    const Case cases[] = {
        {"the same size and time, written in place",
         [&] {
             // The change time is all that tells this apart: written again until the clock has
             // moved past the last write's.
             const auto changed = [&] {
                 struct stat info {};
                 ::stat(set.c_str(), &info);
                 return std::pair{info.st_ctim.tv_sec, info.st_ctim.tv_nsec};
             };
             // Taken before the first write, so the loop below ends once a write has moved the
             // change time on.
             const auto before = changed();
             ASSERT_TRUE(vantorell_testing::wait_until([&] {
                 // "Two" is as long as "One" and the modification time is put back afterwards, so
                 // size and modification time both match what the watch saw before.
                 write_file(set, entry(title(u"Two") + artist(u"Ann")));
                 set_mtime(set, 1'700'000'000);
                 return changed() != before;
             }));
         },
         "Ann \xE2\x80\x94 Two"},
        {"another file of the same size and time moved over it",
         [&] {
             // Written under a name without the session extension, so the new file is not itself a
             // session until the rename puts it in place of the old one.
             write_file(folder / "next", entry(title(u"Six") + artist(u"Ann")));
             set_mtime(folder / "next", 1'700'000'000);
             std::filesystem::rename(folder / "next", set);
         },
         "Ann \xE2\x80\x94 Six"},
        {"a play added",
         [&] {
             // The size gives this change away, as the modification time is put back. The last
             // play is the one shown, and without an artist its title stands alone.
             write_file(set, entry(title(u"Six") + artist(u"Ann")) + entry(title(u"Seven")));
             set_mtime(set, 1'700'000'000);
         },
         "Seven"},
        {"a newer session",
         [&] {
             write_file(folder / "later.session", entry(artist(u"Bo")));
             set_mtime(folder / "later.session", 1'700'000'100);
         },
         "Bo"},
        {"a newer session beyond the bounds of an import",
         [&] {
             std::string plays;
             // Running up to and including the bound writes one play too many. The session is
             // refused, so there is no title, yet looking at it still counts as a read.
             for (std::size_t i = 0; i <= max_import_plays; ++i) plays += entry(field(6, "A"));
             write_file(folder / "long.session", plays);
             set_mtime(folder / "long.session", 1'700'000'200);
         },
         std::nullopt},
    };
    // Starts at the one read already made above; each case then adds exactly one.
    std::size_t reads = 1;
    for (const Case& c : cases) {
        c.change();
        EXPECT_EQ(watch.look(), c.title) << c.name;
        EXPECT_EQ(watch.reads(), ++reads) << c.name;
        // A second look with nothing changed must give the same answer without reading, also when
        // that answer is no title.
        EXPECT_EQ(watch.look(), c.title) << c.name;
        EXPECT_EQ(watch.reads(), reads) << c.name << ": read again unchanged";
    }
    // Handed to another thread and back, it keeps what it saw.
    SeratoTitleWatch moved = std::move(watch);
    // The newest session is still the refused one, so no title is right, and the unchanged count
    // of six reads shows that the remembered state moved along.
    EXPECT_FALSE(moved.look());
    EXPECT_EQ(moved.reads(), reads);
    std::filesystem::remove_all(folder);
    // With the whole folder gone the watch reports no title rather than failing or repeating an
    // old one.
    EXPECT_FALSE(moved.look());
}

TEST(SeratoSessions, LatestTitle) {
    TempDir home;
    EnvOverride env("HOME", home.path().string());
    const auto folder = session_folder(home.path());
    // Writes first and sets the time second, so the given time decides which session is newest
    // however fast the test runs.
    const auto write_session = [&](const std::string& name, const std::string& bytes, std::int64_t time) {
        write_file(folder / name, bytes);
        set_mtime(folder / name, time);
    };
    EXPECT_FALSE(latest_serato_title());
    write_session("old.session", entry(title(u"Old") + artist(u"Someone")), 1'700'000'000);
    EXPECT_EQ(latest_serato_title(), "Someone \xE2\x80\x94 Old");
    // The last play of the newest session is the one shown. It has an artist alone, so the name
    // appears trimmed and without the dash.
    write_session("new.session", entry(title(u"First") + artist(u"A")) + entry(artist(u"  Arlo Venn ")), 1'700'000'100);
    EXPECT_EQ(latest_serato_title(), "Arlo Venn");
    write_session("newer.session", entry(title(u"Only a title")), 1'700'000'200);
    EXPECT_EQ(latest_serato_title(), "Only a title");
    // The newest session decides even when it has no play.
    write_session("newest.session", "garbage", 1'700'000'300);
    // The 7 bytes of "garbage" are too few for a chunk header, so the session has no plays, and
    // the older sessions are not tried in its place.
    EXPECT_FALSE(latest_serato_title());
    // A folder can be the newest entry because the listing ignores kinds. It cannot be read as a
    // session, and the answer is again no title.
    std::filesystem::create_directory(folder / "z.session");
    set_mtime(folder / "z.session", 1'700'000'400);
    EXPECT_FALSE(latest_serato_title());
    // The now-playing line asks for this every second of a take, on the window's thread: a FIFO
    // as the newest session must not hold it up.
    ASSERT_EQ(::mkfifo((folder / "zz.session").c_str(), 0600), 0);
    // Nothing opens the FIFO for writing, so an ordinary blocking open for reading would wait here
    // without end and the test would hang rather than fail.
    set_mtime(folder / "zz.session", 1'700'000'500);
    EXPECT_FALSE(latest_serato_title());
}

// A session beyond the bounds of one import is refused at the play that passes them: the
// reading stops at the end of that play's entry, whatever follows it.
TEST(SeratoSession, TheBoundsAreCountedWhileReading) {
    // The entry is 25 bytes: 8 each for the oent, adat and field headers and one for the letter,
    // whose odd length makes it UTF-8.
    const std::string one = entry(field(6, "A"));  // one play: a one-letter title
    // One name is 3 MiB and one byte, below the 4 MiB bound, and two together pass it. The extra
    // byte makes the length odd, so the text is read as UTF-8 instead of being paired into UTF-16
    // units.
    const std::string big_name = entry(field(6, std::string((std::size_t{3} << 20) + 1, 'n')));
    struct Case {
        std::string name;
        std::string bytes;
        std::size_t plays;
        std::optional<std::size_t> refused_at;  // where the reading stops when the session is refused
        std::string sentence;
    };
    std::string at_bound;
    at_bound.reserve(one.size() * (max_import_plays + 1000));
    for (std::size_t i = 0; i < max_import_plays; ++i) at_bound += one;
    // The last entry is well formed, so a parser that read on past the refusal would show it in
    // where the reading stopped.
    const std::string past_bound = at_bound + one + std::string(1000, '\0') + entry(field(6, "Never read"));
    // Plays read before the refusal are kept, but not the one that passes the bound: the case with
    // three big names keeps one play and stops at the end of the second.
    const Case cases[] = {
        {"as many plays as the bound", at_bound, max_import_plays, std::nullopt, ""},
        {"one play more", past_bound, max_import_plays, at_bound.size() + one.size(),
         "That history holds more than 100000 tracks, too many to import."},
        {"names past their bound", big_name + big_name + big_name, 1, 2 * big_name.size(),
         "That history's names hold more than 4 MiB, too much to import."},
    };
    for (const Case& c : cases) {
        const SessionPlays session = parse_serato_session(c.bytes);
        EXPECT_EQ(session.plays.size(), c.plays) << c.name;
        if (!c.refused_at) {
            EXPECT_FALSE(session.refused) << c.name;
            // A session that is not refused must have been read to its very end.
            EXPECT_EQ(session.read_to, c.bytes.size()) << c.name;
            continue;
        }
        // Guards the dereference of the refusal below.
        ASSERT_TRUE(session.refused) << c.name;
        EXPECT_EQ(session.refused->text(), c.sentence) << c.name;
        EXPECT_EQ(session.read_to, *c.refused_at) << c.name;
        // Bytes must remain after the stopping point, or the case would not show that reading
        // ended early.
        EXPECT_LT(session.read_to, c.bytes.size()) << c.name;
    }
}

// ---- plays to tracklist ----------------------------------------------------------------------

struct Span {
    std::uint64_t start_ms, end_ms;
    // Lets whole vectors of spans be compared in one check.
    bool operator==(const Span&) const = default;
};

std::vector<Span> spans(const vantorell_fingerprint::Tracklist& list) {
    std::vector<Span> out;
    for (const auto& s : list.segments) out.push_back({s.start_ms, s.end_ms});
    return out;
}

// The start is in seconds and the duration in milliseconds, as in a play itself. Artist and title
// are fixed, since the timing cases compare spans and totals alone.
Played timed(std::uint64_t secs, std::optional<std::uint64_t> duration_ms = std::nullopt) {
    return Played{secs, duration_ms, "A", "T", ""};
}

Played untimed(std::optional<std::uint64_t> duration_ms) { return Played{std::nullopt, duration_ms, "A", "T", "R"}; }

// Once one play has a start, those without are dropped. If none has, plays are laid end to end
// from 0, a missing duration counting as 180'000 ms even when the recording runs longer. The total
// is the larger of the recording's length and the last end.
TEST(PlaysToTracklist, Timing) {
    // Makes the inputs that overflow. A start of max / 10 seconds does not fit in 64 bits as
    // milliseconds, so it must stick at max instead of wrapping round to a small offset.
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        std::string name;
        std::vector<Played> plays;
        std::uint64_t recording_ms;
        std::vector<Span> spans;
        std::uint64_t total_ms;
    };
    // Starts count from the earliest one, and a play ends where the next begins: 1000, 1180 and
    // 1400 give 0, 180'000 and 400'000. The last lasts its own duration if known, else to the
    // recording's end if that lies later, else 180'000 ms. Starts of 100, 50 and 200 keep their
    // order, and the first, followed by an earlier one, is given 1 ms: 50'000 to 50'001.
    const Case cases[] = {
        {"timed within the recording", {timed(1000), timed(1180), timed(1400)}, 1'500'000,
         {{0, 180'000}, {180'000, 400'000}, {400'000, 1'500'000}}, 1'500'000},
        {"timed, no recording length", {timed(1000), timed(1180), timed(1400)}, 0,
         {{0, 180'000}, {180'000, 400'000}, {400'000, 580'000}}, 580'000},
        {"last play starts after the recording", {timed(0), timed(600)}, 300'000, {{0, 600'000}, {600'000, 780'000}}, 780'000},
        {"last play starts at the recording's end", {timed(0), timed(300)}, 300'000, {{0, 300'000}, {300'000, 480'000}}, 480'000},
        {"last play with a duration", {timed(10), timed(20, 5'000)}, 100'000, {{0, 10'000}, {10'000, 15'000}}, 100'000},
        {"plays without a start are dropped", {untimed(1000), timed(50), untimed(2000), timed(60)}, 0,
         {{0, 10'000}, {10'000, 190'000}}, 190'000},
        {"equal starts", {timed(5), timed(5)}, 0, {{0, 1}, {0, 180'000}}, 180'000},
        {"out of order", {timed(100), timed(50), timed(200)}, 0, {{50'000, 50'001}, {0, 150'000}, {150'000, 330'000}}, 330'000},
        {"huge start saturates", {timed(0), timed(max / 10)}, 0, {{0, max}, {max, max}}, max},
        {"untimed end to end", {untimed(215'000), untimed(std::nullopt)}, 3'600'000, {{0, 215'000}, {215'000, 395'000}}, 3'600'000},
        {"untimed, no recording length", {untimed(215'000), untimed(std::nullopt)}, 0, {{0, 215'000}, {215'000, 395'000}}, 395'000},
        {"zero duration lasts 1 ms", {untimed(0), untimed(10)}, 0, {{0, 1}, {1, 11}}, 11},
        {"untimed durations saturate", {untimed(max - 5), untimed(100)}, 0, {{0, max - 5}, {max - 5, max}}, max},
        {"no plays", {}, 42'000, {}, 42'000},
    };
    for (const Case& c : cases) {
        const auto list = plays_to_tracklist(c.plays, c.recording_ms);
        EXPECT_EQ(spans(list), c.spans) << c.name;
        EXPECT_EQ(list.mix_duration_ms, c.total_ms) << c.name;
    }
}

TEST(PlaysToTracklist, SegmentFields) {
    const auto list = plays_to_tracklist({Played{std::nullopt, 1000, "Arlo Venn", "Night Ferry", "Harbour EP"},
                                          Played{std::nullopt, 1000, "", "Dub", ""}},
                                         0);
    // Stops before the segments are indexed if the count is wrong.
    ASSERT_EQ(list.segments.size(), 2u);
    const auto& s = list.segments[1];
    // Segment numbers count from 1, not 0.
    EXPECT_EQ(list.segments[0].index, 1u);
    EXPECT_EQ(list.segments[0].release, "Harbour EP");
    EXPECT_EQ(list.segments[0].artist, "Arlo Venn");
    EXPECT_EQ(s.index, 2u);
    EXPECT_EQ(s.title, "Dub");
    // The plays given here hold no file path and no match result, so these fields take fixed
    // values: an empty path, one vote, full confidence, position 0 and unchanged tempo.
    EXPECT_EQ(s.path, "");
    EXPECT_EQ(s.votes, 1u);
    EXPECT_EQ(s.confidence, 1.0f);
    EXPECT_EQ(s.track_position_ms, 0u);
    EXPECT_EQ(s.tempo_ratio, 1.0f);
}

} // namespace
} // namespace vantorell_library::history
