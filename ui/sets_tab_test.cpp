// The Sets tab, the export row and the history import without a window: frames of the
// application on generated folders, with a scripted dialog host.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "capture/device_fake.h"
#include "capture/record.h"
#include "library/export.h"
#include "base/file.h"
#include "testing/helper.h"
#include "testing/testing.h"
#include "ui/app.h"
#include "ui/testing/frame_testing.h"

namespace vantorell_ui {
namespace {

namespace fs = std::filesystem;
using frame_testing::Headless;
using frame_testing::MemoryKeychain;
using frame_testing::RecordingHost;
using frame_testing::EnvOverride;
using vantorell_capture::device::FakeHost;
using vantorell_fingerprint::Segment;
using vantorell_fingerprint::Tracklist;
using vantorell_testing::read_file;
using vantorell_testing::TempDir;
using vantorell_testing::write_file;

Tracklist tracks(std::size_t n) {
    Tracklist list;
    for (std::size_t i = 0; i < n; ++i) {
        Segment s;
        s.artist = fmt::format("Artist {}", i + 1);
        s.title = fmt::format("Title {}", i + 1);
        s.start_ms = i * 90'000;
        s.end_ms = (i + 1) * 90'000;
        s.index = static_cast<std::uint32_t>(i + 1);
        s.confidence = 1.0f;
        s.votes = 5;
        list.segments.push_back(s);
    }
    list.mix_duration_ms = n * 90'000;
    return list;
}

void tone(const fs::path& path) {
    vantorell_testing::must(fmt::format("sox -n -r 8000 -c 1 -b 8 -t wav {} synth 0.2 sine 440",
                                        vantorell_testing::quote(path.string())));
}

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// Serato's session file: one "oent" chunk per play holding an "adat" chunk of fields.
std::string be32(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
std::string chunk(std::string_view tag, std::string_view payload) {
    return std::string(tag) + be32(static_cast<std::uint32_t>(payload.size())) + std::string(payload);
}
std::string field(std::uint32_t id, std::string_view payload) {
    return be32(id) + be32(static_cast<std::uint32_t>(payload.size())) + std::string(payload);
}
std::string utf16be(std::string_view ascii) {
    std::string out;
    for (const char c : ascii) out += std::string{'\0', c};
    return out;
}
std::string play(std::string_view artist, std::string_view title, std::uint32_t start) {
    return chunk("oent", chunk("adat", field(6, utf16be(title)) + field(7, utf16be(artist)) + field(53, be32(start))));
}

const char* const REKORDBOX_XML = R"(<?xml version="1.0" encoding="UTF-8"?>
<DJ_PLAYLISTS Version="1.0.0">
  <COLLECTION Entries="2">
    <TRACK TrackID="5" Name="Night Ferry" Artist="Arlo Venn" TotalTime="215"/>
    <TRACK TrackID="7" Name="Dub" Artist="Sola" TotalTime="340"/>
  </COLLECTION>
  <PLAYLISTS><NODE Name="ROOT"><NODE Name="HISTORY 2026-03-05"><TRACK Key="5"/><TRACK Key="7"/></NODE></NODE></PLAYLISTS>
</DJ_PLAYLISTS>
)";

class SetsFrames : public ::testing::Test {
protected:
    void SetUp() override {
        Services services = frame_testing::quiet_services(devices_, keychain_);
        app_ = VantorellApp::create(services);
        app_->prefs.output_dir = takes_.path();
    }
    void frame() { imgui_.frame(*app_, host_); }
    // Opens set.wav with a list of five rows written to its files; gives its set.json.
    std::string open_five_saved_rows() {
        tone(takes_ / "set.wav");
        app_->take = takes_ / "set.wav";
        app_->hear_leveled = false;
        app_->tracklist_path = takes_ / "set.wav";
        app_->tracklist = tracks(5);
        app_->load_drafts();
        app_->persist_tracklist();
        return read_file(takes_ / "set.json");
    }

    TempDir home_;
    TempDir takes_;
    EnvOverride env_home_{"HOME", home_.path().c_str()};
    EnvOverride env_library_{"VANTORELL_LIBRARY", std::nullopt};
    FakeHost devices_;
    MemoryKeychain keychain_;
    Headless imgui_;
    RecordingHost host_;
    std::unique_ptr<VantorellApp> app_;
};

TEST_F(SetsFrames, TheListIsReadWhenTheFolderChangesAndAfterARename) {
    tone(takes_ / "set.wav");
    app_->tab = 2;
    frame();
    ASSERT_EQ(app_->sets.size(), 1u);
    tone(takes_ / "later.wav");
    frame();
    EXPECT_EQ(app_->sets.size(), 1u) << "listed again on every frame";
    app_->prefs.output_dir = takes_.path() / "";  // the same folder, spelled with a trailing slash
    frame();
    EXPECT_EQ(app_->sets.size(), 1u);
    app_->sets[0].new_name = " gig ";
    app_->rename_take(0);
    EXPECT_EQ(app_->status, "Renamed to gig.");
    frame();
    EXPECT_EQ(app_->sets.size(), 2u);
}

TEST_F(SetsFrames, OpeningATakeLoadsTheLevelledCopysListButFilesItUnderTheTake) {
    tone(takes_ / "set.wav");
    tone(takes_ / "set.leveled.aiff");
    ASSERT_TRUE(vantorell_library::exports::write_sidecars(takes_ / "set.leveled.aiff", tracks(3)));
    app_->tab = 2;
    app_->unsure_cursor = 2;
    app_->loudness_line = "old report";
    app_->loaded = takes_ / "other.wav";
    app_->hear_leveled = false;
    frame();
    ASSERT_EQ(app_->sets.size(), 1u);
    app_->open_take(0);
    EXPECT_EQ(app_->take, takes_ / "set.wav");
    EXPECT_EQ(app_->tracklist_path, takes_ / "set.wav");
    ASSERT_TRUE(app_->tracklist);
    EXPECT_EQ(app_->tracklist->segments.size(), 3u);
    // The take's own length, not its list's.
    EXPECT_EQ(app_->take_length_ms, 200u);
    EXPECT_FALSE(app_->unsure_cursor);
    EXPECT_TRUE(app_->loudness_line.empty());
    EXPECT_TRUE(app_->hear_leveled);
    EXPECT_EQ(app_->tab, 1);
    // An edit is saved beside the take itself.
    app_->persist_tracklist();
    EXPECT_TRUE(fs::exists(takes_ / "set.json"));
}

TEST_F(SetsFrames, ARenameCarriesTheOpenTakeAndItsLevelledPathAlong) {
    tone(takes_ / "set.wav");
    tone(takes_ / "set.leveled.wav");
    ASSERT_TRUE(vantorell_library::exports::write_sidecars(takes_ / "set.leveled.wav", tracks(2)));
    app_->take = takes_ / "set.wav";
    app_->tracklist_path = takes_ / "set.leveled.wav";
    app_->loaded = takes_ / "set.leveled.wav";
    app_->tab = 2;
    frame();
    app_->sets[0].new_name = "gig";
    app_->rename_take(0);
    EXPECT_EQ(app_->status, "Renamed to gig.");
    EXPECT_EQ(app_->take, takes_ / "gig.wav");
    EXPECT_EQ(app_->tracklist_path, takes_ / "gig.leveled.wav");
    EXPECT_FALSE(app_->loaded);
    EXPECT_TRUE(app_->sets_folder.empty());
    EXPECT_NE(read_file(takes_ / "gig.leveled.cue").find("FILE \"gig.leveled.wav\""), std::string::npos);
}

TEST_F(SetsFrames, RenameRefusalsLeaveEverythingInPlace) {
    tone(takes_ / "set.wav");
    app_->tab = 2;
    frame();
    struct Case {
        std::string name;
        bool job;
        std::optional<std::string> status;
    };
    const Case cases[] = {
        {" set ", false, std::nullopt},  // the same name once trimmed: nothing happens
        {"my.set", false, "Use a name without a folder or an extension."},
        {"gig", true, "Wait until the current task finishes."},
    };
    for (const Case& c : cases) {
        app_->status.reset();
        auto [sender, receiver] = vantorell_base::Channel<JobUpdate>::make();
        if (c.job) app_->job.emplace(std::move(receiver));
        app_->sets[0].new_name = c.name;
        app_->rename_take(0);
        app_->job.reset();
        EXPECT_EQ(app_->status, c.status) << c.name;
        EXPECT_TRUE(fs::exists(takes_ / "set.wav"));
        EXPECT_FALSE(app_->sets_folder.empty());
    }
}

// The take being recorded is known by the file it writes, whatever spelling the recordings
// folder has in the list and whatever the "Save to" text says by now; other takes rename freely.
TEST_F(SetsFrames, TheTakeBeingRecordedIsNotRenamed) {
    vantorell_capture::device::FakeDevice mixer;
    mixer.uid = "mixer";
    mixer.name = "Test Mixer";
    mixer.configs = {{44100, 96000, 2, vantorell_capture::device::SampleFormat::F32, 0, 0}};
    devices_.devices_list = {mixer};
    devices_.default_uid = "mixer";
    devices_.script = {vantorell_capture::device::FakeStep::block(std::vector<float>(960, 0.25f), std::chrono::milliseconds(10))};
    devices_.repeat_last = true;
    Services services = frame_testing::quiet_services(devices_, keychain_);
    app_ = VantorellApp::create(services);
    app_->prefs.level_and_match = false;
    app_->prefs.online = false;

    // The list reads the folder through a link; the take is written under the real name.
    const fs::path linked = home_.path() / "linked";
    fs::create_directory_symlink(takes_.path(), linked);
    app_->prefs.output_dir = linked;
    tone(takes_ / "older.wav");
    app_->save_to = (takes_ / "set.wav").string();
    app_->press_record();
    ASSERT_TRUE(app_->live) << app_->status.value_or("");
    // The writer makes the file on its own thread.
    const auto made = std::chrono::steady_clock::now() + vantorell_testing::ready_timeout;
    while (!fs::exists(takes_ / "set.wav") && std::chrono::steady_clock::now() < made) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    app_->tab = 2;
    frame();
    ASSERT_EQ(app_->sets.size(), 2u);
    const auto row_of = [&](const std::string& name) {
        for (std::size_t i = 0; i < app_->sets.size(); ++i) {
            if (app_->sets[i].path.filename() == name) return i;
        }
        ADD_FAILURE() << name << " is not listed";
        return std::size_t{0};
    };
    EXPECT_EQ(app_->sets[row_of("set.wav")].path, linked / "set.wav");

    for (const std::string& save_to : {(takes_ / "set.wav").string(), (takes_ / "older.wav").string(), std::string()}) {
        app_->save_to = save_to;  // what the field says no longer names the take
        app_->status.reset();
        app_->sets[row_of("set.wav")].new_name = "gig";
        app_->rename_take(row_of("set.wav"));
        EXPECT_EQ(app_->status, "Stop the recording before renaming it.") << save_to;
        EXPECT_TRUE(fs::exists(takes_ / "set.wav"));
        EXPECT_FALSE(fs::exists(takes_ / "gig.wav"));
    }
    app_->sets[row_of("older.wav")].new_name = "warm-up";
    app_->rename_take(row_of("older.wav"));
    EXPECT_EQ(app_->status, "Renamed to warm-up.");
    EXPECT_TRUE(fs::exists(takes_ / "warm-up.wav"));

    app_->press_stop();
    const auto deadline = std::chrono::steady_clock::now() + vantorell_testing::ready_timeout;
    while (app_->live && std::chrono::steady_clock::now() < deadline) {
        frame();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_FALSE(app_->live);
    frame();
    app_->sets[row_of("set.wav")].new_name = "gig";
    app_->rename_take(row_of("set.wav"));
    EXPECT_EQ(app_->status, "Renamed to gig.");
    EXPECT_TRUE(fs::exists(takes_ / "gig.wav"));
}

// A take another program records (here a process that holds the take as the take writer does) is
// listed as being recorded, does not open, and is neither sent nor named; once that program is
// gone, killed as by a crash, it is a finished take that opens.
TEST_F(SetsFrames, ATakeAnotherProgramRecordsDoesNotOpenUntilItEnds) {
    tone(takes_ / "older.wav");
    const fs::path take = takes_ / "console.wav";
    tone(take);
    // One process holds the lock, so that killing it lets go of it.
    vantorell_testing::Helper recorder(
        {{"/bin/sh", "-c", "exec 9>>\"$0\" && flock --exclusive 9 && exec sleep 600", take.string()}, {}, -1, {}});
    ASSERT_TRUE(recorder.wait_until([&] { return vantorell_capture::being_recorded(take); })) << recorder.failure();
    EXPECT_FALSE(vantorell_capture::being_recorded(takes_ / "older.wav"));
    app_->tab = 2;
    frame();
    ASSERT_EQ(app_->sets.size(), 2u);
    const std::size_t row = app_->sets[0].path == take ? 0 : 1;
    EXPECT_TRUE(app_->sets[row].recording);
    EXPECT_FALSE(app_->sets[1 - row].recording);
    app_->open_take(row);
    EXPECT_EQ(app_->status, "console is still being recorded. Open it once the recording stops.");
    EXPECT_EQ(app_->tab, 2);
    EXPECT_FALSE(app_->take);
    EXPECT_TRUE(app_->shows_takes_being_recorded()) << "frames keep coming while it shows";

    // Reached another way (the "Choose recording" dialog, a list filed under it): neither sent nor named.
    app_->take = take;
    app_->tracklist_path = take;
    app_->tracklist = tracks(2);
    app_->start_upload();
    EXPECT_EQ(app_->status, "Stop the recording before uploading it.");
    app_->name_the_tracks();
    EXPECT_EQ(app_->status, "Stop the recording before naming it.");
    EXPECT_FALSE(app_->job);
    app_->take.reset();
    app_->tracklist_path.reset();
    app_->tracklist.reset();

    // Its recorder dies: within a second or so the row is a finished take, and it opens.
    recorder.signal(SIGKILL);
    (void)recorder.wait_for_exit();
    ASSERT_TRUE(vantorell_testing::wait_until([&] {
        frame();
        return std::ranges::none_of(app_->sets, &sets::SetRow::recording);
    })) << "still listed as being recorded";
    EXPECT_FALSE(app_->shows_takes_being_recorded());
    const std::size_t now = app_->sets[0].path == take ? 0 : 1;
    app_->open_take(now);
    EXPECT_EQ(app_->tab, 1);
    EXPECT_EQ(app_->take, take);
}

// What the status line says belongs to what it speaks of: a line about one take does not show over
// another, opening a take replaces it, and a rule's warning goes once the list no longer breaks
// the rule.
TEST_F(SetsFrames, AStatusLineGoesWithWhatItSpeaksOf) {
    tone(takes_ / "one.wav");
    tone(takes_ / "two.wav");
    app_->take = takes_ / "one.wav";
    app_->tracklist_path = takes_ / "one.wav";
    app_->say_about("about one", takes_ / "one.wav");
    EXPECT_EQ(app_->shown_status(), "about one");
    app_->tracklist_path = takes_ / "two.wav";
    app_->take = takes_ / "two.wav";
    EXPECT_EQ(app_->shown_status(), "one: about one") << "a line about one take over another names it";
    app_->status = "about nothing in particular";
    EXPECT_EQ(app_->shown_status(), "about nothing in particular");

    // Opening a take replaces whatever was said.
    app_->tab = 2;
    frame();
    app_->status = "Mixcloud refused the upload: You are being rate limited. Try again in a few minutes.";
    app_->open_take(0);
    EXPECT_EQ(app_->status, std::nullopt);

    // Four records in a row by one artist: warned at Upload; the fourth's artist changed, gone.
    app_->take = takes_ / "one.wav";
    app_->tracklist_path = takes_ / "one.wav";
    Tracklist four = tracks(4);
    for (auto& s : four.segments) s.artist = "Same";
    app_->tracklist = four;
    app_->load_drafts();
    app_->persist_tracklist();
    app_->start_upload();
    ASSERT_TRUE(app_->status && app_->status->ends_with(" Press Upload again to send it as it is.")) << app_->status.value_or("");
    EXPECT_FALSE(app_->job);
    // Another edit that leaves the rule broken leaves the warning.
    app_->tracklist->segments[0].title = "Changed";
    app_->load_drafts();
    app_->persist_tracklist();
    ASSERT_TRUE(app_->status && app_->status->ends_with(" Press Upload again to send it as it is.")) << app_->status.value_or("");
    app_->tracklist->segments[3].artist = "Other";
    app_->load_drafts();
    app_->persist_tracklist();
    EXPECT_EQ(app_->shown_status(), std::nullopt);
}

TEST_F(SetsFrames, TheCopiesTakeTheirTitlesFromTheFileAndTheCaption) {
    tone(takes_ / "set-2.leveled.wav");
    app_->tracklist = tracks(2);
    app_->tracklist_path = takes_ / "set-2.leveled.wav";
    app_->copy_for_mixcloud();
    EXPECT_EQ(app_->status, "Copied. Paste it into Mixcloud.");
    frame();
    app_->copy_for_youtube();
    EXPECT_EQ(app_->status, "Copied. Paste it into the YouTube description. The first time is 0:00.");
    frame();
    ASSERT_EQ(host_.clipboard.size(), 2u);
    const std::string day = sets::format_day(*sets::modified(takes_ / "set-2.leveled.wav"));
    EXPECT_EQ(host_.clipboard[0], vantorell_library::exports::format_post(*app_->tracklist, "set-2.leveled", day));
    EXPECT_EQ(first_line(host_.clipboard[1]), "set-2");
    EXPECT_EQ(host_.clipboard[1], vantorell_library::exports::format_youtube(*app_->tracklist, "set-2", day));
    // Each copy saves the list beside the file it belongs to.
    EXPECT_TRUE(fs::exists(takes_ / "set-2.leveled.json"));
}

// A file name may hold an escape sequence, a line break or a right-to-left override (left out):
// the posts' first line, the caption and so the upload's name and description stay one clean line.
TEST_F(SetsFrames, AFileNameHeadsThePostsAsOneCleanLine) {
    const fs::path take = takes_ / "gig\x1b[2J\nfake line\u202Eevil.leveled.wav";
    tone(take);
    app_->tracklist = tracks(2);
    app_->tracklist_path = take;
    app_->copy_for_mixcloud();
    frame();
    app_->copy_for_youtube();
    frame();
    ASSERT_EQ(host_.clipboard.size(), 2u);
    EXPECT_EQ(first_line(host_.clipboard[0]), "gig [2J fake lineevil.leveled");
    EXPECT_EQ(first_line(host_.clipboard[1]), "gig [2J fake lineevil");
    EXPECT_EQ(app_->set_caption().first, "gig [2J fake lineevil");
}

TEST_F(SetsFrames, ExportRefusals) {
    // A history import without a take: copies use "Set", the image has nowhere to go.
    app_->tracklist = tracks(1);
    app_->copy_for_mixcloud();
    frame();
    app_->copy_for_youtube();
    frame();
    ASSERT_EQ(host_.clipboard.size(), 2u);
    EXPECT_EQ(first_line(host_.clipboard[0]), "Set");
    EXPECT_EQ(first_line(host_.clipboard[1]), "Set");
    app_->save_tracklist_image();
    EXPECT_EQ(app_->status, "record a take before saving the image");

    app_->take = takes_ / "set.wav";
    app_->tracklist = Tracklist{};
    for (auto action : {&VantorellApp::copy_for_mixcloud, &VantorellApp::copy_for_youtube}) {
        app_->status.reset();
        (app_.get()->*action)();
        EXPECT_EQ(app_->status, "add a track before copying");
    }
    app_->save_tracklist_image();
    EXPECT_EQ(app_->status, "add a track before saving the image");
    app_->tracklist.reset();
    app_->status.reset();
    app_->copy_for_mixcloud();
    app_->save_tracklist_image();
    EXPECT_FALSE(app_->status);
    frame();
    EXPECT_EQ(host_.clipboard.size(), 2u);
}

TEST_F(SetsFrames, SavingTheImageNamesItAfterTheTakeAndSaysWhere) {
    tone(takes_ / "set.wav");
    app_->take = takes_ / "set.wav";
    app_->tracklist_path = takes_ / "set.leveled.wav";
    app_->tracklist = tracks(2);
    app_->save_tracklist_image();
    EXPECT_EQ(app_->status, fmt::format("Tracklist image  {}", (takes_ / "set.tracklist.png").string()));
    EXPECT_TRUE(fs::exists(takes_ / "set.tracklist.png"));
    EXPECT_TRUE(fs::exists(takes_ / "set.leveled.json"));
}

TEST_F(SetsFrames, ASeratoSessionBecomesTheTracklist) {
    const fs::path sessions = home_.path() / "Music" / "_Serato_" / "History" / "Sessions";
    fs::create_directories(sessions);
    write_file(sessions / "3.session", play("Arlo Venn", "Night Ferry", 1000) + play("Sola", "Dub", 1180));
    tone(takes_ / "set.wav");
    app_->take = takes_ / "set.wav";
    app_->hear_leveled = false;
    app_->take_length_ms = 600'000;
    app_->unsure_cursor = 4;
    app_->tracklist = tracks(5);
    app_->show_history = true;
    app_->history = vantorell_library::history::list_serato_sessions();
    ASSERT_EQ(app_->history.size(), 1u);
    EXPECT_EQ(app_->history[0].name, "3.session");

    // A session deleted after the panel opened.
    app_->history.push_back({"gone.session", sessions / "gone.session"});
    const auto missing = vantorell_base::read_capped(sessions / "gone.session");
    ASSERT_FALSE(missing);

    app_->import_plays({}, "unused");
    EXPECT_EQ(app_->status, "That history has no tracks.");
    EXPECT_TRUE(app_->show_history);
    EXPECT_EQ(app_->tracklist->segments.size(), 5u);

    // Over a list with names the import asks first; the same session imported again replaces it.
    const auto plays = vantorell_library::history::parse_serato_session(read_file(sessions / "3.session")).plays;
    app_->import_plays(plays, "Times come from when Serato played each track.", sessions / "3.session");
    EXPECT_EQ(app_->status, "This take's tracklist has 5 named rows. Import 3.session again to put its 2 tracks in place of "
                            "all 5 rows; every name on the list now goes.");
    EXPECT_EQ(app_->tracklist->segments.size(), 5u);
    EXPECT_TRUE(app_->show_history);
    app_->import_plays(plays, "Times come from when Serato played each track.", sessions / "3.session");
    EXPECT_EQ(app_->status, "Times come from when Serato played each track.");
    ASSERT_TRUE(app_->tracklist);
    ASSERT_EQ(app_->tracklist->segments.size(), 2u);
    EXPECT_EQ(app_->tracklist->segments[1].start_ms, 180'000u);
    EXPECT_EQ(app_->tracklist_path, takes_ / "set.wav");
    EXPECT_FALSE(app_->unsure_cursor);
    EXPECT_FALSE(app_->show_history);
    EXPECT_TRUE(fs::exists(takes_ / "set.json"));
}

// Frames, each a few milliseconds apart, until `done` holds or the patience runs out.
#define FRAMES_UNTIL(done)                                                                           \
    do {                                                                                             \
        const auto deadline = std::chrono::steady_clock::now() + vantorell_testing::ready_timeout;   \
        while (!(done) && std::chrono::steady_clock::now() < deadline) {                             \
            frame();                                                                                 \
            std::this_thread::sleep_for(std::chrono::milliseconds(5));                               \
        }                                                                                            \
        ASSERT_TRUE(done);                                                                           \
    } while (false)

// A take whose header does not state its length (a FLAC written through a pipe) is listed as
// being counted and counted off the window thread; the answer fills its row and, once it is
// opened, the open take's length. The Serato session clicked in the history panel is read and
// parsed off the window thread too, one at a time.
TEST_F(SetsFrames, ALengthTheHeaderDoesNotStateIsCountedOffTheWindowThread) {
    vantorell_testing::must(fmt::format(
        "ffmpeg -v error -f lavfi -i sine=frequency=330:sample_rate=44100:duration=2.25 -ac 2 -f flac pipe:1 > {}",
        vantorell_testing::quote((takes_ / "piped.flac").string())));
    app_->tab = 2;
    frame();
    ASSERT_EQ(app_->sets.size(), 1u);
    EXPECT_TRUE(app_->sets[0].counting);
    EXPECT_EQ(app_->sets[0].length_ms, 0u);
    EXPECT_NE(sets::details(app_->sets[0]).find("counting the length\u2026"), std::string::npos);
    EXPECT_TRUE(app_->length_count || !app_->sets[0].counting);
    app_->open_take(0);
    EXPECT_EQ(app_->take_length_ms, 0u);
    FRAMES_UNTIL(!app_->length_count);
    EXPECT_EQ(app_->take_length_ms, 2250u);
    app_->tab = 2;
    frame();
    ASSERT_EQ(app_->sets.size(), 1u);
    EXPECT_FALSE(app_->sets[0].counting) << "counted once for this version of the file";
    EXPECT_EQ(app_->sets[0].length_ms, 2250u);
    EXPECT_FALSE(app_->length_count);
}

TEST_F(SetsFrames, ASeratoSessionIsReadOffTheWindowThreadOneAtATime) {
    const fs::path sessions = home_.path() / "Music" / "_Serato_" / "History" / "Sessions";
    fs::create_directories(sessions);
    write_file(sessions / "3.session", play("Arlo Venn", "Night Ferry", 1000) + play("Sola", "Dub", 1180));
    write_file(sessions / "4.session", play("Other", "Record", 1000));
    app_->tracklist_path = takes_ / "set.wav";
    app_->show_history = true;
    app_->import_serato_file(sessions / "3.session");
    ASSERT_TRUE(app_->serato_read);
    app_->import_serato_file(sessions / "4.session");
    EXPECT_EQ(app_->status, "The Serato session chosen before is still being read.");
    FRAMES_UNTIL(!app_->serato_read);
    ASSERT_TRUE(app_->tracklist);
    ASSERT_EQ(app_->tracklist->segments.size(), 2u);
    EXPECT_EQ(app_->tracklist->segments[0].artist, "Arlo Venn");
    EXPECT_EQ(app_->status, "Times come from when Serato played each track. Drag a boundary if the recording started later.");
    EXPECT_FALSE(app_->show_history);

    // A session gone since the panel opened: the system's sentence, and the list as it was.
    app_->show_history = true;
    app_->import_serato_file(sessions / "gone.session");
    FRAMES_UNTIL(!app_->serato_read);
    EXPECT_EQ(app_->status, fmt::format("could not read {}: No such file or directory", (sessions / "gone.session").string()));
    EXPECT_EQ(app_->tracklist->segments.size(), 2u);
    EXPECT_TRUE(app_->show_history);
}

// The take this window records is listed with its recorder's clock: its file is never counted,
// however its header reads while it is written.
TEST_F(SetsFrames, TheTakeBeingRecordedIsNeverCounted) {
    // Noise, which the encoder cannot shrink: the file grows as fast as a real take's.
    std::vector<float> noise(960);
    std::uint32_t seed = 12345;
    for (float& sample : noise) {
        seed = seed * 1664525u + 1013904223u;
        sample = static_cast<float>(seed >> 8) / static_cast<float>(1u << 24) - 0.5f;
    }
    frame_testing::script_mixer(devices_, noise);
    Services services = frame_testing::quiet_services(devices_, keychain_);
    app_ = VantorellApp::create(services);
    app_->prefs.level_and_match = false;
    app_->prefs.online = false;
    app_->prefs.output_dir = takes_.path();
    app_->prefs.raw_format = "flac";
    app_->save_to = (takes_ / "set.flac").string();
    app_->press_record();
    ASSERT_TRUE(app_->live) << app_->status.value_or("");
    // Once the writer has put audio in the file (the header's total is not known yet).
    const auto written = [&] {
        std::error_code error;
        const auto size = fs::file_size(takes_ / "set.flac", error);
        return !error && size >= 65536;
    };
    const auto made = std::chrono::steady_clock::now() + vantorell_testing::ready_timeout;
    while (!written() && std::chrono::steady_clock::now() < made) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(written());
    app_->tab = 2;
    frame();
    ASSERT_EQ(app_->sets.size(), 1u);
    EXPECT_FALSE(app_->sets[0].counting);
    EXPECT_FALSE(app_->length_count);
    app_->press_stop();
    FRAMES_UNTIL(!app_->live);
}

// Waits, frame by frame, until the rekordbox export being read has been taken in.
#define WAIT_FOR_REKORDBOX_READ()                                                                    \
    do {                                                                                             \
        const auto deadline = std::chrono::steady_clock::now() + vantorell_testing::ready_timeout;   \
        while (app_->rekordbox_read && std::chrono::steady_clock::now() < deadline) {                \
            frame();                                                                                 \
            std::this_thread::sleep_for(std::chrono::milliseconds(5));                               \
        }                                                                                            \
        ASSERT_FALSE(app_->rekordbox_read);                                                          \
    } while (false)

// An export whose every history key copies a track of long names would bring more than one
// import may hold: it is refused, and the open list, its rows and its files stay as they were.
TEST_F(SetsFrames, AHistoryTooLargeToKeepLeavesTheOpenListAlone) {
    const std::string json = open_five_saved_rows();
    app_->show_history = true;

    const std::string name(100'000, 'n');
    std::string keys;
    for (int i = 0; i < 100; ++i) keys += "<TRACK Key=\"1\"/>";
    write_file(takes_ / "heavy.xml",
               fmt::format("<DJ_PLAYLISTS><COLLECTION><TRACK TrackID=\"1\" Name=\"{0}\" Artist=\"{0}\" Album=\"{0}\"/>"
                           "</COLLECTION><PLAYLISTS><NODE Name=\"HISTORY\">{1}</NODE></PLAYLISTS></DJ_PLAYLISTS>",
                           name, keys));
    app_->import_rekordbox_file(takes_ / "heavy.xml");
    WAIT_FOR_REKORDBOX_READ();
    EXPECT_EQ(app_->status, "That history's names hold more than 4 MiB, too much to import.");
    ASSERT_TRUE(app_->tracklist);
    EXPECT_EQ(app_->tracklist->segments.size(), 5u);
    EXPECT_EQ(app_->rows.size(), 5u);
    EXPECT_TRUE(app_->show_history);
    EXPECT_EQ(read_file(takes_ / "set.json"), json);
}

// An export whose names cannot be read is refused with the sentence that says why, and the open
// list, its rows and its files stay as they were; one whose UTF-8 mark stands before Latin-1 text
// that its declaration names is read in Latin-1.
TEST_F(SetsFrames, AHistoryWhoseNamesCannotBeReadLeavesTheOpenListAlone) {
    const std::string json = open_five_saved_rows();
    const std::string latin1 = "<DJ_PLAYLISTS><COLLECTION><TRACK TrackID=\"1\" Name=\"Caf\xE9\" Artist=\"M\xFCller\"/>"
                               "</COLLECTION></DJ_PLAYLISTS>";
    struct Case {
        std::string name;
        std::string xml;
        std::string status;
    };
    const Case cases[] = {
        {"Latin-1 without a declaration", latin1,
         "The export is not written in UTF-8 and does not name the encoding it is written in, so its names cannot be read."},
        {"an entity of the document type",
         "<!DOCTYPE DJ_PLAYLISTS [<!ENTITY a \"Arlo\">]><DJ_PLAYLISTS><COLLECTION><TRACK TrackID=\"1\" Name=\"T\" Artist=\"&a;\"/>"
         "</COLLECTION></DJ_PLAYLISTS>",
         "The export cannot be imported: the Artist of the track with TrackID 1 uses the entity &a;, which is not one of the "
         "five that XML itself defines."},
        {"a reference to no character",
         "<DJ_PLAYLISTS><COLLECTION><TRACK TrackID=\"1\" Name=\"&#0;\"/></COLLECTION></DJ_PLAYLISTS>",
         "The export cannot be imported: the Name of the track with TrackID 1 holds &#0;, which is not a character."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        app_->show_history = true;
        write_file(takes_ / "export.xml", c.xml);
        app_->import_rekordbox_file(takes_ / "export.xml");
        WAIT_FOR_REKORDBOX_READ();
        EXPECT_EQ(app_->status, c.status);
        ASSERT_TRUE(app_->tracklist);
        EXPECT_EQ(*app_->tracklist, tracks(5));
        EXPECT_EQ(app_->rows.size(), 5u);
        EXPECT_TRUE(app_->show_history);
        EXPECT_EQ(read_file(takes_ / "set.json"), json);
    }

    write_file(takes_ / "export.xml", "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>" + latin1);
    // Chosen twice: the first import over the five named rows asks first.
    for (int i = 0; i < 2; ++i) {
        app_->import_rekordbox_file(takes_ / "export.xml");
        WAIT_FOR_REKORDBOX_READ();
    }
    ASSERT_TRUE(app_->tracklist);
    ASSERT_EQ(app_->tracklist->segments.size(), 1u);
    EXPECT_EQ(app_->tracklist->segments[0].artist, "M\u00fcller");
    EXPECT_EQ(app_->tracklist->segments[0].title, "Caf\u00e9");
    EXPECT_EQ(vantorell_library::exports::read_sidecar(takes_ / "set.wav"), app_->tracklist);
}

// One export is read at a time: choosing another while the first is read starts nothing, and
// the first one's plays are the ones imported.
TEST_F(SetsFrames, OneRekordboxExportIsReadAtATime) {
    app_->tracklist_path = takes_ / "set.wav";
    app_->show_history = true;
    write_file(takes_ / "first.xml", REKORDBOX_XML);
    write_file(takes_ / "second.xml", R"(<DJ_PLAYLISTS><COLLECTION><TRACK TrackID="1" Name="Other"/></COLLECTION></DJ_PLAYLISTS>)");
    app_->import_rekordbox_file(takes_ / "first.xml");
    ASSERT_TRUE(app_->rekordbox_read);
    app_->import_rekordbox_file(takes_ / "second.xml");
    EXPECT_EQ(app_->status, "The rekordbox export chosen before is still being read.");
    WAIT_FOR_REKORDBOX_READ();
    ASSERT_TRUE(app_->tracklist);
    ASSERT_EQ(app_->tracklist->segments.size(), 2u);
    EXPECT_EQ(app_->tracklist->segments[0].artist, "Arlo Venn");
}

TEST_F(SetsFrames, TheRekordboxChooserImportsTheChosenExportAndItsCancelChangesNothing) {
    write_file(takes_ / "history.xml", REKORDBOX_XML);
    write_file(takes_ / "broken.xml", "<DJ_PLAYLISTS><COLLECTION>");
    app_->tracklist_path = takes_ / "set.leveled.wav";  // kept: the sidecars go beside it
    app_->show_history = true;

    host_.answers = {std::nullopt, takes_ / "missing.xml", takes_ / "broken.xml", takes_ / "history.xml"};
    for (int i = 0; i < 4; ++i) {
        app_->status.reset();
        app_->import_rekordbox = true;
        frame();  // the request starts the dialog
        EXPECT_FALSE(app_->import_rekordbox);
        frame();  // the answer: the export is read off the window thread
        // While it is read the window asks for frames; the plays arrive in one of them.
        const auto deadline = std::chrono::steady_clock::now() + vantorell_testing::ready_timeout;
        while (app_->rekordbox_read && std::chrono::steady_clock::now() < deadline) {
            const auto within = imgui_.frame(*app_, host_);
            if (app_->rekordbox_read) {
                EXPECT_TRUE(within && *within <= std::chrono::milliseconds(500));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_FALSE(app_->rekordbox_read);
        if (i == 0) {
            EXPECT_FALSE(app_->status);
            EXPECT_FALSE(app_->tracklist);
            EXPECT_TRUE(app_->show_history);
        }
        if (i == 1) {
            // The system's sentence, with the file it is about, in the window's words.
            EXPECT_EQ(app_->status, fmt::format("could not read {}: No such file or directory",
                                                (takes_ / "missing.xml").string()));
        }
        if (i == 2) {
            EXPECT_TRUE(app_->status && !app_->status->empty());
            EXPECT_FALSE(app_->tracklist);
        }
    }
    ASSERT_EQ(host_.dialogs.size(), 4u);
    ASSERT_EQ(host_.dialogs[0].filters.size(), 1u);
    EXPECT_EQ(host_.dialogs[0].filters[0].name, "Rekordbox XML");
    EXPECT_EQ(host_.dialogs[0].filters[0].extensions, std::vector<std::string>{"xml"});
    EXPECT_EQ(app_->status, "Rekordbox times are each track's length, stacked from the start. Drag a boundary if the mix differs.");
    ASSERT_TRUE(app_->tracklist);
    ASSERT_EQ(app_->tracklist->segments.size(), 2u);
    EXPECT_EQ(app_->tracklist->segments[0].artist, "Arlo Venn");
    EXPECT_EQ(app_->tracklist->segments[1].start_ms, 215'000u);
    EXPECT_EQ(app_->tracklist_path, takes_ / "set.leveled.wav");
    EXPECT_FALSE(app_->show_history);
    EXPECT_TRUE(fs::exists(takes_ / "set.leveled.json"));
}

} // namespace
} // namespace vantorell_ui
