// The takes of a recordings folder, the UTC day, and renaming a take with its companions, on
// folders made at test time.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "fingerprint/tracklist.h"
#include "library/export.h"
#include "testing/testing.h"
#include "ui/files/sets.h"

namespace vantorell_ui::sets {
namespace {

namespace fs = std::filesystem;
using vantorell_testing::must;
using vantorell_testing::quote;
using vantorell_testing::read_file;
using vantorell_testing::TempDir;
using vantorell_testing::write_file;

// A short WAV made by sox (a real header the audio reader opens).
void tone(const fs::path& path, double seconds = 0.2, int rate = 8000) {
    must(fmt::format("sox -n -r {} -c 1 -b 8 -t wav {} synth {} sine 440", rate, quote(path.string()), seconds));
}

void touch(const fs::path& path, const std::string& when) {
    must(fmt::format("TZ=UTC touch -h -d {} {}", quote(when), quote(path.string())));
}

std::vector<std::string> names(const std::vector<SetRow>& rows) {
    std::vector<std::string> out;
    for (const SetRow& row : rows) out.push_back(row.path.filename().string());
    return out;
}

std::set<std::string> listing(const fs::path& folder) {
    std::set<std::string> out;
    for (const auto& entry : fs::directory_iterator(folder)) out.insert(entry.path().filename().string());
    return out;
}

vantorell_fingerprint::Tracklist two_tracks(std::uint64_t duration_ms = 600000) {
    vantorell_fingerprint::Tracklist list;
    list.mix_duration_ms = duration_ms;
    vantorell_fingerprint::Segment a;
    a.artist = "Artist One";
    a.title = "First";
    a.start_ms = 0;
    a.end_ms = 300000;
    vantorell_fingerprint::Segment b = a;
    b.artist = "Artist Two";
    b.title = "Second";
    b.start_ms = 300000;
    b.end_ms = duration_ms;
    list.segments = {a, b};
    return list;
}

TEST(FormatDay, IsTheUtcCivilDate) {
    using namespace std::chrono;
    struct Case {
        sys_seconds time;
        std::string day;
    };
    const Case cases[] = {
        {sys_days{1970y / 1 / 1}, "1 Jan 1970"},
        {sys_days{2026y / 3 / 5} + 23h + 30min, "5 Mar 2026"},
        {sys_days{2024y / 2 / 29} + 12h, "29 Feb 2024"},
        {sys_days{2000y / 12 / 31} + 23h + 59min + 59s, "31 Dec 2000"},
        {sys_days{2100y / 3 / 1}, "1 Mar 2100"},
    };
    for (const Case& c : cases) EXPECT_EQ(format_day(time_point_cast<system_clock::duration>(c.time)), c.day);
    EXPECT_EQ(format_day(system_clock::time_point{} - seconds(1)), "");
}

TEST(ListSets, AFileWrittenJustAfterMidnightEastOfUtcShowsTheDayBefore) {
    TempDir dir;
    tone(dir / "late.wav");
    must(fmt::format("TZ=UTC-1 touch -d '2026-03-06 00:30' {}", quote((dir / "late.wav").string())));
    const auto rows = list_sets(dir.path());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].day, "5 Mar 2026");
}

TEST(ListSets, ListsTakesOnlyWithTheirLevelledCopiesFolded) {
    TempDir dir;
    tone(dir / "set.wav");
    tone(dir / "set.leveled.wav");
    write_file(dir / "set.leveled.mp3", "not really audio");
    tone(dir / "LOUD.WAV");
    tone(dir / "mixed.Aif");  // a WAV body under an AIFF name still counts by its name
    tone(dir / "other.flac.wave");
    write_file(dir / "song.mp3", "mp3");
    write_file(dir / "notes.txt", "text");
    tone(dir / "set.leveling.wav");  // the levelling step's leftover
    fs::create_directory(dir / "folder.wav");
    fs::create_symlink(dir / "set.wav", dir / "linked.wav");
    fs::create_symlink(dir / "gone.wav", dir / "dangling.wav");
    touch(dir / "set.wav", "2026-01-05 10:00");
    touch(dir / "LOUD.WAV", "2026-01-04 10:00");
    touch(dir / "mixed.Aif", "2026-01-03 10:00");
    touch(dir / "other.flac.wave", "2026-01-02 10:00");
    touch(dir / "linked.wav", "2026-01-01 10:00");  // the link's own time sorts it
    const auto rows = list_sets(dir.path());
    EXPECT_EQ(names(rows), (std::vector<std::string>{"set.wav", "LOUD.WAV", "mixed.Aif", "other.flac.wave", "linked.wav"}));
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows[0].name, "set");
    EXPECT_EQ(rows[0].new_name, "set");
    EXPECT_TRUE(rows[0].leveled);
    EXPECT_NE(details(rows[0]).find("  \u00b7  Leveled"), std::string::npos);
    EXPECT_EQ(rows[3].name, "other.flac");
    EXPECT_FALSE(rows[1].leveled);
}

TEST(ListSets, EqualTimesKeepTheFolderOrder) {
    TempDir dir;
    for (const char* name : {"c.wav", "a.wav", "e.wav", "b.wav", "d.wav"}) {
        tone(dir / name);
        touch(dir / name, "2026-02-01 12:00");
    }
    std::vector<std::string> folder_order;
    for (const auto& entry : fs::directory_iterator(dir.path())) folder_order.push_back(entry.path().filename().string());
    EXPECT_EQ(names(list_sets(dir.path())), folder_order);
}

// The audio's own length: a list stretched past the file's end does not lengthen it.
TEST(ListSets, LengthComesFromTheHeaderElseTheSidecar) {
    TempDir dir;
    tone(dir / "minute.wav", 60.0, 44100);  // 2,646,000 frames
    tone(dir / "matched.wav");
    ASSERT_TRUE(vantorell_library::exports::write_sidecars(dir / "matched.wav", two_tracks(3725000)));
    write_file(dir / "broken.wav", "RIFF but not really");
    write_file(dir / "listed.wav", "RIFF but not really");
    ASSERT_TRUE(vantorell_library::exports::write_sidecars(dir / "listed.wav", two_tracks(3725000)));
    const auto rows = list_sets(dir.path());
    ASSERT_EQ(rows.size(), 4u);
    for (const SetRow& row : rows) {
        if (row.name == "listed") {
            EXPECT_EQ(row.length_ms, 3725000u) << "a header that tells nothing";
        }
    }
    for (const SetRow& row : rows) {
        if (row.name == "minute") {
            EXPECT_EQ(row.length_ms, 60000u);
            EXPECT_EQ(details(row).substr(details(row).find("\u00b7")), "\u00b7  00:01:00");
        }
        if (row.name == "matched") {
            EXPECT_EQ(row.length_ms, 200u);
        }
        if (row.name == "broken") {
            EXPECT_EQ(row.length_ms, 0u);
        }
    }
}

// The program's own unfinished files are no takes: the hidden ".tmp" sibling of a file being
// replaced (left behind when the program ends mid-write), any other hidden file.
TEST(ListSets, HiddenAndTemporaryFilesAreNoTakes) {
    TempDir dir;
    tone(dir / "set-12.wav");
    tone(dir / ".set-12.leveled.wav.0123456789abcdef.tmp.wav");
    tone(dir / ".set-12.json.0123456789abcdef.tmp");
    tone(dir / "copy.tmp.flac");
    tone(dir / ".hidden.wav");
    EXPECT_EQ(names(list_sets(dir.path())), std::vector<std::string>{"set-12.wav"});
}

// A header that does not state the length leaves it to the audio: a WAV whose size fields read
// 0xFFFFFFFF, a FLAC written through a pipe (total samples 0); sox and metaflac agree on them.
TEST(ListSets, ALengthTheHeaderDoesNotStateIsCountedFromTheAudio) {
    TempDir dir;
    tone(dir / "open.wav", 3.5, 44100);
    must(fmt::format("python3 -c 'import sys; f = open(sys.argv[1], \"r+b\"); d = f.read(); f.seek(4); "
                     "f.write(b\"\\xff\" * 4); f.seek(d.index(b\"data\") + 4); f.write(b\"\\xff\" * 4)' {}",
                     quote((dir / "open.wav").string())));
    must(fmt::format("ffmpeg -v error -f lavfi -i sine=frequency=330:sample_rate=44100:duration=2.25 -ac 2 -f flac pipe:1 > {}",
                     quote((dir / "piped.flac").string())));
    ASSERT_EQ(vantorell_testing::run({"metaflac", "--show-total-samples", (dir / "piped.flac").string()}).out, "0\n");
    // Listing reads no audio: both are listed as being counted, until counted.
    for (const SetRow& row : list_sets(dir.path())) {
        EXPECT_TRUE(row.counting) << row.name;
        EXPECT_EQ(row.length_ms, 0u) << row.name;
        EXPECT_EQ(known_length_ms(row.path), std::nullopt) << row.name;
    }
    EXPECT_EQ(count_take_length(dir / "open.wav"), 3500u);
    EXPECT_EQ(audio_length_ms(dir / "piped.flac"), 2250u);
    // Every later listing gives the count (it is kept per file version).
    for (int pass = 0; pass < 2; ++pass) {
        for (const SetRow& row : list_sets(dir.path())) {
            EXPECT_FALSE(row.counting) << row.name;
            EXPECT_EQ(row.length_ms, row.name == "open" ? 3500u : 2250u) << row.name;
        }
    }
    // Another version of the file (written again, longer) is counted again.
    must(fmt::format("ffmpeg -v error -y -f lavfi -i sine=frequency=330:sample_rate=44100:duration=3 -ac 2 -f flac pipe:1 > {}",
                     quote((dir / "piped.flac").string())));
    EXPECT_EQ(known_length_ms(dir / "piped.flac"), std::nullopt);
    EXPECT_EQ(count_take_length(dir / "piped.flac"), 3000u);
    EXPECT_EQ(known_length_ms(dir / "piped.flac"), 3000u);
    // A stated length, or none that can be read, is known at once.
    EXPECT_EQ(known_length_ms(dir / "absent.wav"), 0u);
}

// The counts are kept for all threads: listings on one thread while others count the same files
// agree on every length once counted.
TEST(ListSets, ConcurrentCountsAndListingsAgree) {
    TempDir dir;
    const auto piped = [&](const std::string& name, double seconds) {
        must(fmt::format("ffmpeg -v error -y -f lavfi -i sine=frequency=330:sample_rate=8000:duration={} -ac 1 -f flac pipe:1 > {}",
                         seconds, quote((dir / name).string())));
    };
    piped("a.flac", 1.5);
    piped("b.flac", 2.5);
    std::vector<std::thread> counters;
    for (int t = 0; t < 4; ++t) {
        counters.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) (void)count_take_length(dir / (t % 2 == 0 ? "a.flac" : "b.flac"));
        });
    }
    for (int i = 0; i < 20; ++i) {
        for (const SetRow& row : list_sets(dir.path())) {
            if (!row.counting) {
                EXPECT_EQ(row.length_ms, row.name == "a" ? 1500u : 2500u) << row.name;
            }
        }
    }
    for (std::thread& t : counters) t.join();
    for (const SetRow& row : list_sets(dir.path())) {
        EXPECT_FALSE(row.counting) << row.name;
        EXPECT_EQ(row.length_ms, row.name == "a" ? 1500u : 2500u) << row.name;
    }
}

TEST(ListSets, TheClipMarkerIsADecimalMillisecondCount) {
    struct Case {
        const char* marker;
        std::optional<std::uint64_t> at;
    };
    const Case cases[] = {
        {"93500\n", 93500}, {" +93500 \r\n", 93500}, {"letters", std::nullopt}, {"", std::nullopt},
        {"-5", std::nullopt}, {"12 34", std::nullopt}, {"18446744073709551616", std::nullopt},
    };
    for (const Case& c : cases) {
        TempDir dir;
        tone(dir / "set.wav");
        write_file(dir / "set.clip", c.marker);
        const auto rows = list_sets(dir.path());
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].clipped_at_ms, c.at) << c.marker;
        if (c.at) {
            EXPECT_TRUE(details(rows[0]).ends_with("  \u00b7  Clipped at 00:01:33")) << details(rows[0]);
        }
    }
}

TEST(ListSets, AnUnreadableFolderIsEmpty) {
    TempDir dir;
    EXPECT_TRUE(list_sets(dir / "missing").empty());
    write_file(dir / "file", "x");
    EXPECT_TRUE(list_sets(dir / "file").empty());
}

TEST(RenameSet, MovesTheTakeAndEveryCompanionAndRewritesTheCueSheets) {
    TempDir dir;
    tone(dir / "set.wav");
    ASSERT_TRUE(vantorell_library::exports::write_sidecars(dir / "set.wav", two_tracks()));
    write_file(dir / "set.clip", "93500\n");
    write_file(dir / "set.tracklist.png", "png");
    tone(dir / "set.leveled.flac");
    ASSERT_TRUE(vantorell_library::exports::write_sidecars(dir / "set.leveled.flac", two_tracks()));
    write_file(dir / "set.leveled.tracklist.png", "old png");
    write_file(dir / "set.mp3", "mp3");
    write_file(dir / "set.leveling.wav", "left over");
    write_file(dir / "other.txt", "another take's");

    auto renamed = rename_take(dir / "set.wav", "  my set ");
    ASSERT_TRUE(renamed) << renamed.error();
    EXPECT_EQ(renamed->path, dir / "my set.wav");
    EXPECT_EQ(listing(dir.path()),
              (std::set<std::string>{"my set.wav", "my set.json", "my set.txt", "my set.cue", "my set.clip",
                                     "my set.tracklist.png", "my set.leveled.flac", "my set.leveled.json",
                                     "my set.leveled.txt", "my set.leveled.cue", "my set.leveled.tracklist.png",
                                     "my set.mp3", "set.leveling.wav", "other.txt"}));
    ASSERT_EQ(renamed->moved.front(), std::make_pair(dir / "set.wav", dir / "my set.wav"));
    EXPECT_NE(std::find(renamed->moved.begin(), renamed->moved.end(),
                        std::make_pair(dir / "set.leveled.flac", dir / "my set.leveled.flac")),
              renamed->moved.end());
    // An independent reader of the cue sheets sees the new file names.
    for (const auto& [cue, audio] : {std::pair{"my set.cue", "my set.wav"}, std::pair{"my set.leveled.cue", "my set.leveled.flac"}}) {
        const auto shown = vantorell_testing::run({"cueprint", (dir / cue).string()});
        EXPECT_EQ(shown.exit_code, 0) << shown.err;
        EXPECT_NE(read_file(dir / cue).find(fmt::format("FILE \"{}\"", audio)), std::string::npos) << read_file(dir / cue);
    }
    EXPECT_EQ(read_file(dir / "my set.clip"), "93500\n");
}

TEST(RenameSet, RefusesANameAnotherTakeOrItsFilesCarryAndMovesNothing) {
    struct Case {
        const char* name;
        std::vector<const char*> present;  // beside set.wav and its own files
    };
    const Case cases[] = {
        {"gig", {"gig.flac"}},          // another take
        {"gig", {"gig.WAV"}},           // in any letter case of its extension
        {"gig", {"gig.json"}},          // a sidecar left by a take that is gone
        {"gig", {"gig.leveled.mp3"}},   // a levelled copy
        {"gig", {"gig.tracklist.png"}}, // an image
        {"gig", {"gig.wav"}},           // the take's own new path
    };
    for (const Case& c : cases) {
        TempDir dir;
        tone(dir / "set.wav");
        ASSERT_TRUE(vantorell_library::exports::write_sidecars(dir / "set.wav", two_tracks()));
        write_file(dir / "set.clip", "1000");
        for (const char* name : c.present) write_file(dir / name, "someone else's");
        const auto before = listing(dir.path());
        const std::string cue_before = read_file(dir / "set.cue");
        const auto renamed = rename_set(dir / "set.wav", c.name);
        ASSERT_FALSE(renamed) << c.present[0];
        EXPECT_EQ(renamed.error(), "A set already has that name.");
        EXPECT_EQ(listing(dir.path()), before) << c.present[0];
        for (const char* name : c.present) EXPECT_EQ(read_file(dir / name), "someone else's");
        EXPECT_EQ(read_file(dir / "set.cue"), cue_before);
    }
}

TEST(RenameSet, RefusesNamesWithAFolderOrAnExtensionAndTakesWithout) {
    TempDir dir;
    tone(dir / "set.wav");
    write_file(dir / "noext", "x");
    write_file(dir / ".wav", "x");
    for (const char* name : {"my.set", "a/b", "a\\b", "..", "x..y", "", "   ", "\t\n", "../set"}) {
        const auto renamed = rename_set(dir / "set.wav", name);
        ASSERT_FALSE(renamed) << name;
        EXPECT_EQ(renamed.error(), "Use a name without a folder or an extension.") << name;
    }
    for (const char* take : {"noext", ".wav"}) {
        const auto renamed = rename_set(dir / take, "gig");
        ASSERT_FALSE(renamed);
        EXPECT_EQ(renamed.error(), "This take has no extension.");
    }
    const auto missing = rename_set(dir / "missing.wav", "gig");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
    EXPECT_EQ(listing(dir.path()), (std::set<std::string>{"set.wav", "noext", ".wav"}));
}

TEST(RenameSet, TheSameNameMovesNothingAndRewritesTheSidecars) {
    TempDir dir;
    tone(dir / "set.wav");
    ASSERT_TRUE(vantorell_library::exports::write_sidecars(dir / "set.wav", two_tracks()));
    write_file(dir / "set.cue", "stale");
    const auto renamed = rename_set(dir / "set.wav", "set");
    ASSERT_TRUE(renamed) << renamed.error();
    EXPECT_EQ(*renamed, dir / "set.wav");
    EXPECT_NE(read_file(dir / "set.cue").find("FILE \"set.wav\""), std::string::npos);
}

// A record that is there but cannot be read is not "no list": opening the take keeps it aside
// whole and says so, and the next write finds its place free.
TEST(OpenTakeList, ARecordThatCannotBeReadIsKeptAsideWholeAndSaid) {
    const std::string good = vantorell_library::exports::format_json(two_tracks());
    const auto swap = [&](const std::string& from, const std::string& to) {
        std::string bytes = good;
        const auto at = bytes.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos) bytes.replace(at, from.size(), to);
        return bytes;
    };
    struct Case {
        const char* name;
        std::string bytes;
    };
    const Case cases[] = {
        {"one byte that is not UTF-8", swap("First", "Fi\xffrst")},
        {"a negative time", swap("\"start_ms\": 300000", "\"start_ms\": -300000")},
        {"NaN", swap("\"start_ms\": 300000", "\"start_ms\": NaN")},
        {"a key given twice", swap("\"start_ms\": 300000", "\"start_ms\": 300000, \"start_ms\": 1")},
        {"deep nesting", "{\"mix_duration_ms\": 1, \"segments\": " + std::string(100000, '[') + std::string(100000, ']') + "}"},
        // Well-formed, but over the read limit: too large is not the same as absent.
        {"over 64 MiB", good.substr(0, good.size() - 1) + std::string((std::size_t{64} << 20), ' ') + "}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        tone(dir / "set.wav");
        write_file(dir / "set.json", c.bytes);
        const OpenedList opened = open_take_list(dir / "set.wav");
        EXPECT_FALSE(opened.list);
        const fs::path kept = dir / "set.json.damaged";
        // Named as the Sets tab names them, without the folders above.
        EXPECT_NE(opened.note.find("set.json"), std::string::npos) << opened.note;
        EXPECT_NE(opened.note.find("It is kept as set.json.damaged."), std::string::npos) << opened.note;
        EXPECT_EQ(opened.note.find(dir.path().string()), std::string::npos) << opened.note;
        EXPECT_TRUE(read_file(kept) == c.bytes);
        EXPECT_FALSE(fs::exists(dir / "set.json"));
    }
    // A good record opens as before, and nothing is said.
    TempDir dir;
    tone(dir / "set.wav");
    write_file(dir / "set.json", good);
    const OpenedList opened = open_take_list(dir / "set.wav");
    ASSERT_TRUE(opened.list);
    EXPECT_EQ(opened.list->segments.size(), 2u);
    EXPECT_EQ(opened.note, "");
    EXPECT_EQ(listing(dir.path()), (std::set<std::string>{"set.wav", "set.json"}));
}

// Writing a list never replaces a record it cannot read, nor a copy kept earlier: the record goes
// to the next free kept name first, beside a levelled copy's too, and the caller learns where.
TEST(WriteTakeList, KeepsEveryUnreadableRecordAsideBeforeWritingAndNeverOverAnEarlierCopy) {
    TempDir dir;
    tone(dir / "set.wav");
    tone(dir / "set.leveled.wav");
    write_file(dir / "set.json", "{\"mix_duration_ms\": 1,");
    write_file(dir / "set.json.damaged", "earlier");
    fs::create_directories(dir / "set.json.damaged-2");
    write_file(dir / "set.leveled.json", "not json");
    const auto written = write_take_list(dir / "set.wav", two_tracks());
    ASSERT_TRUE(written) << written.error().text();
    EXPECT_EQ(*written, (std::vector<fs::path>{dir / "set.json.damaged-3", dir / "set.leveled.json.damaged"}));
    EXPECT_EQ(read_file(dir / "set.json.damaged-3"), "{\"mix_duration_ms\": 1,");
    EXPECT_EQ(read_file(dir / "set.json.damaged"), "earlier");
    EXPECT_TRUE(fs::is_directory(dir / "set.json.damaged-2"));
    EXPECT_EQ(read_file(dir / "set.leveled.json.damaged"), "not json");
    for (const char* audio : {"set.wav", "set.leveled.wav"}) {
        const auto list = vantorell_library::exports::read_sidecar(dir / audio);
        ASSERT_TRUE(list) << audio;
        EXPECT_EQ(list->segments.size(), 2u);
    }
    EXPECT_EQ(kept_aside_text(*written),
              "A tracklist file in the way could not be read, so it is kept as set.json.damaged-3, "
              "set.leveled.json.damaged and the list was saved.");
    // Readable records are simply replaced.
    const auto again = write_take_list(dir / "set.wav", two_tracks());
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->empty());
}

} // namespace
} // namespace vantorell_ui::sets
