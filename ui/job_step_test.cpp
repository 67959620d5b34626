// The frame's job step without a window: messages applied to the state in arrival order, the job
// slot emptied after a final message, and the Identify tab's jobs running to their end.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "capture/device_fake.h"
#include "base/text.h"
#include "library/export.h"
#include "online/server_testing.h"
#include "testing/testing.h"
#include "ui/app.h"
#include "ui/testing/frame_testing.h"
#include "ui/jobs/jobs_testing.h"

namespace vantorell_ui {
namespace {

namespace fs = std::filesystem;
using jobs::Failed;
using jobs::Indexed;
using jobs::Processed;
using jobs::Progress;
using jobs::Uploaded;

class JobStep : public ::testing::Test, public frame_testing::HeadlessApp {
protected:
    void SetUp() override {
        start();
        auto [sender, receiver] = vantorell_base::Channel<JobUpdate>::make();
        sender_.emplace(std::move(sender));
        app->job.emplace(std::move(receiver));
    }
    void send(JobUpdate update) { sender_->send(std::move(update)); }

    std::optional<jobs::Sender> sender_;
};

TEST_F(JobStep, ProgressSetsTheLabelAndTheClampedFraction) {
    struct Case {
        float sent;
        float shown;
    };
    const Case cases[] = {{0.25f, 0.25f}, {1.5f, 1.0f}, {-0.5f, 0.0f}, {NAN, 0.0f}};
    for (const Case& c : cases) {
        send(Progress{"Leveling the take", c.sent});
        frame();
        EXPECT_TRUE(app->job);
        EXPECT_EQ(app->job_label, "Leveling the take");
        EXPECT_EQ(app->job_progress, c.shown) << c.sent;
    }
}

TEST_F(JobStep, TwoFinalMessagesInOneFrameAreBothAppliedAndTheSlotEmptiedOnce) {
    send(Progress{"indexing 1/2  a", 0.5f});
    send(Failed{"first"});
    send(Uploaded{"https://www.mixcloud.com/dj/set/"});
    frame();
    EXPECT_FALSE(app->job);
    EXPECT_EQ(app->job_label, "");
    EXPECT_EQ(app->job_progress, 0.0f);
    EXPECT_EQ(app->status, "Uploaded. https://www.mixcloud.com/dj/set/ is on the clipboard.");
    EXPECT_EQ(host.clipboard, (std::vector<std::string>{"https://www.mixcloud.com/dj/set/"}));
}

// The show's address ends in the service's key: on the status line it is one short line, while
// the clipboard gets the address as sent.
TEST_F(JobStep, AnUploadedShowsAddressIsOneLineOnTheStatusLine) {
    const std::string address = "https://www.mixcloud.com/dj/\x1b[2J\r\n" + std::string(9'000, 's');
    send(Uploaded{address});
    frame();
    EXPECT_EQ(app->status, "Uploaded. https://www.mixcloud.com/dj/ [2J  " + std::string(300 - 34, 's') + "\u2026 is on the clipboard.");
    EXPECT_EQ(host.clipboard, (std::vector<std::string>{address}));
}

TEST_F(JobStep, AJobThatEndsWithoutAFinalMessageDoesNotStay) {
    send(Progress{"Leveling the take", 0.3f});
    sender_.reset();
    frame();
    EXPECT_FALSE(app->job);
    EXPECT_EQ(app->status, "the background task stopped unexpectedly");
    EXPECT_EQ(app->job_label, "");
}

TEST_F(JobStep, IndexedSetsTheTotalsAndReportsUnreadableFiles) {
    app->status = "older";
    vantorell_library::IndexReport report;
    report.tracks = 12;
    report.fingerprints = 3456;
    report.added = 2;
    report.updated = 1;
    report.unchanged = 9;
    send(Indexed{report});
    frame();
    EXPECT_EQ(app->library_status, "12 tracks  \u00b7  3456 fingerprints  \u00b7  added 2  updated 1  unchanged 9");
    EXPECT_FALSE(app->status);

    report.failed = {{"/music/a.flac", "could not decode"}, {"/music/b.flac", "could not decode"}};
    auto [sender, receiver] = vantorell_base::Channel<JobUpdate>::make();
    app->job.emplace(std::move(receiver));
    sender.send(Indexed{report});
    frame();
    EXPECT_EQ(app->status, "2 files could not be read. First: /music/a.flac");
}

TEST_F(JobStep, ProcessedFillsTheLoudnessLineTracklistAndStatus) {
    const fs::path leveled = home.path() / "set.leveled.flac";
    vantorell_testing::write_file(home.path() / "set.leveled.mp3", "copy");
    vantorell_fingerprint::Tracklist list;
    list.segments.push_back({"A", "First", "", "", 0, 1000, 1, 9, 0.9f, 0, 1.0f});
    app->unsure_cursor = 3;
    vantorell_loudness::LevelReport loudness{-20.04f, -14.06f, 6.24f, 4.5f, -1.02f, 44100, 2};
    const fs::path take = home.path() / "set.wav";
    send(Processed{leveled, list, "a note", loudness, take});
    frame();
    EXPECT_EQ(app->loudness_line,
              "Broadcast loudness, \u221214 LUFS. Measured -20.0 \u2192 -14.1 LUFS   range 6.2 \u2192 4.5 LU   true peak "
              "-1.0 dBTP   " + leveled.string() + "   \u00b7  320 kbps MP3");
    EXPECT_EQ(app->tracklist, list);
    // The list is the take's own, filed beside it.
    EXPECT_EQ(app->tracklist_path, take);
    EXPECT_EQ(vantorell_library::exports::read_sidecar(take), list);
    EXPECT_FALSE(app->unsure_cursor);
    EXPECT_EQ(app->status, "a note");

    // Without loudness the line stays; without a note the status line clears; an absent
    // tracklist leaves the take's list as it is.
    auto [sender, receiver] = vantorell_base::Channel<JobUpdate>::make();
    app->job.emplace(std::move(receiver));
    sender.send(Processed{take, std::nullopt, std::nullopt, std::nullopt});
    frame();
    EXPECT_NE(app->loudness_line.find("320 kbps MP3"), std::string::npos);
    EXPECT_EQ(app->tracklist, list);
    EXPECT_FALSE(app->status);
    EXPECT_EQ(app->tracklist_path, take);
}

// A take cut at its marks, with a name typed into one span while it ran: the job's list names
// the spans nobody named, and never replaces a typed name. A list of another take lends no names.
TEST_F(JobStep, NamesTypedDuringATakeStayWhereTheJobFindsNone) {
    using vantorell_fingerprint::Segment;
    const auto named = [](std::uint64_t from, std::uint64_t to, std::string artist, float confidence) {
        Segment s;
        s.start_ms = from;
        s.end_ms = to;
        s.artist = std::move(artist);
        s.title = "Title";
        s.confidence = confidence;
        s.votes = 5;
        return s;
    };
    const fs::path take = home.path() / "set.wav";
    struct Case {
        const char* name;
        fs::path result;
        std::optional<std::vector<Segment>> found;  // the job's list
        std::vector<std::string> artists;           // after the job
    };
    const Case cases[] = {
        {"no list from the job", home.path() / "set.leveled.wav", std::nullopt, {"", "Typed", "Typed Too"}},
        {"the job is sure of one span and guesses the others", home.path() / "set.leveled.flac",
         std::vector<Segment>{named(0, 10000, "Matched", 0.95f), named(10000, 30000, "Guess", 0.3f)},
         {"Matched", "Typed", "Typed Too"}},
        {"the job is sure of a typed span", home.path() / "set.leveled.wav",
         std::vector<Segment>{named(10000, 20000, "Matched", 0.95f)}, {"", "Typed", "Typed Too"}},
        {"naming only: the take itself", take, std::nullopt, {"", "Typed", "Typed Too"}},
        {"another take's result", home.path() / "other.leveled.wav", std::nullopt, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        app->marks = {10000, 20000};
        app->take_length_ms = 30000;
        app->tracklist_path = take;
        vantorell_fingerprint::Tracklist marked;
        marked.mix_duration_ms = 30000;
        marked.segments = {named(0, 10000, "", 0.0f), named(10000, 20000, "Typed", 1.0f), named(20000, 30000, "Typed Too", 1.0f)};
        marked.segments[0].title.clear();
        app->tracklist = marked;
        app->load_drafts();
        std::optional<vantorell_fingerprint::Tracklist> found;
        if (c.found) {
            found.emplace();
            found->mix_duration_ms = 30000;
            found->segments = *c.found;
        }
        auto [sender, receiver] = vantorell_base::Channel<JobUpdate>::make();
        app->job.emplace(std::move(receiver));
        const fs::path of = c.result.filename().native().starts_with("other") ? home.path() / "other.wav" : take;
        sender.send(Processed{c.result, found, std::nullopt, std::nullopt, of});
        frame();
        std::vector<std::string> artists;
        if (app->tracklist) {
            for (const auto& s : app->tracklist->segments) artists.push_back(s.artist);
        }
        EXPECT_EQ(artists, c.artists);
        EXPECT_EQ(app->tracklist_path, of);
        EXPECT_EQ(app->take, of);
        ASSERT_EQ(app->rows.size(), c.artists.size());
        if (!c.artists.empty()) {
            EXPECT_EQ(app->rows[1].artist, c.artists[1]);
        }
    }
}

// A take's list lives in the take's own sidecar files, and every levelled copy beside the take
// gets the same list. A naming the user pressed twice for replaces a named list; one the service
// cut short names only what nobody named, even then.
TEST_F(JobStep, AJobsListIsFiledAsTheTakesOwnAndBesideItsLevelledCopies) {
    using vantorell_fingerprint::Segment;
    using vantorell_fingerprint::Tracklist;
    namespace exports = vantorell_library::exports;
    const fs::path take = home.path() / "set.wav";
    for (const char* copy : {"set.leveled.flac", "set.leveled.mp3"}) vantorell_testing::write_file(home.path() / copy, "audio");
    const auto one = [](std::string artist, float confidence) {
        Tracklist list;
        list.mix_duration_ms = 20000;
        list.segments.push_back({std::move(artist), "Title", "", "", 0, 20000, 1, 5, confidence, 0, 1.0f});
        return list;
    };
    const Tracklist typed = one("Typed", 1.0f), matched = one("Matched", 0.95f);
    struct Case {
        const char* name;
        bool confirmed;
        bool cut_short;
        const Tracklist* shown;
    };
    const Case cases[] = {
        {"not asked for", false, false, &typed},
        {"pressed twice", true, false, &matched},
        {"pressed twice, cut short", true, true, &typed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        app->tracklist_path = take;
        app->tracklist = typed;
        app->load_drafts();
        if (c.confirmed) app->job_before = VantorellApp::JobBefore{take, typed, true};
        auto [sender, receiver] = vantorell_base::Channel<JobUpdate>::make();
        app->job.emplace(std::move(receiver));
        sender.send(Processed{home.path() / "set.leveled.flac", matched, std::nullopt, std::nullopt, take, c.cut_short});
        frame();
        EXPECT_EQ(app->tracklist, *c.shown);
        EXPECT_EQ(app->tracklist_path, take);
        EXPECT_FALSE(app->job_before);
        for (const char* file : {"set.wav", "set.leveled.flac"}) {
            EXPECT_EQ(exports::read_sidecar(home.path() / file), *c.shown) << file;
        }
    }
}

// Naming a take from the window against the service on 127.0.0.1, whose one answer (repeated
// for every record) carries marks that reorder text, control characters and an album of 9 MiB,
// just under what a reply may hold: every unsure row takes the names in clean and short, the
// text list and the CUE sheet carry no mark, and the list on show is the one on disk.
TEST_F(JobStep, NamesFromTheServiceAreTakenInCleanAndShort) {
    namespace exports = vantorell_library::exports;
    const fs::path take = home.path() / "set.wav";
    jobs::testing::make_three_records(take);
    const std::string album = "\u202E" + std::string(9 << 20, 'E');
    vantorell_online::testing::ReplyServer server(nlohmann::json::array(
        {{{"status", 200},
          {"body", nlohmann::json{{"status", "success"},
                                  {"result", {{"artist", "\u2067Arlo\u200F Venn\u2069"},
                                              {"title", "Night\x1b[2J\r\nFerry\u202C"},
                                              {"album", album},
                                              {"timecode", "00:30"},
                                              {"score", 90}}}}
                       .dump()}}}));
    vantorell_online::testing::EndpointOverride endpoint(server.url());

    // An open list of many unsure rows over the whole take.
    constexpr std::uint64_t rows = 20, length_ms = 180'000;
    vantorell_fingerprint::Tracklist unsure;
    unsure.mix_duration_ms = length_ms;
    for (std::uint64_t i = 0; i < rows; ++i) {
        vantorell_fingerprint::Segment s;
        s.start_ms = i * length_ms / rows;
        s.end_ms = (i + 1) * length_ms / rows;
        s.index = static_cast<std::uint32_t>(i + 1);
        s.title = "Unknown";
        unsure.segments.push_back(s);
    }
    app->job.reset();
    app->take = take;
    app->take_length_ms = length_ms;
    app->tracklist_path = take;
    app->tracklist = unsure;
    app->load_drafts();
    app->persist_tracklist();
    app->prefs.audd_token = "token";
    app->name_the_tracks();
    ASSERT_TRUE(app->job);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (app->job && std::chrono::steady_clock::now() < deadline) {
        frame();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_FALSE(app->job);
    EXPECT_FALSE(app->status) << *app->status;
    ASSERT_GE(server.requests(), 1);

    ASSERT_TRUE(app->tracklist);
    ASSERT_EQ(app->tracklist->segments.size(), rows);
    const std::string cut = std::string(vantorell_base::line_limit, 'E') + "\u2026";
    for (const auto& s : app->tracklist->segments) {
        EXPECT_EQ(s.artist, "Arlo Venn");
        EXPECT_EQ(s.title, "Night [2J  Ferry");
        EXPECT_EQ(s.release, cut);
    }
    ASSERT_EQ(app->rows.size(), rows);
    EXPECT_EQ(app->rows[0].release, cut);
    EXPECT_EQ(exports::read_sidecar(take), app->tracklist);
    for (const char* ext : {"txt", "cue"}) {
        const std::string text = vantorell_testing::read_file(home.path() / fmt::format("set.{}", ext));
        EXPECT_NE(text.find("Night [2J  Ferry"), std::string::npos) << ext;
        for (const char* mark : {"\u202E", "\u200F", "\u2067", "\u2069", "\u202C", "\x1b", "\r"}) {
            EXPECT_EQ(text.find(mark), std::string::npos) << ext;
        }
    }
}

// Taking a result in must never end the program: when the rows the result fills cannot all be
// held (here a name of 9 MiB over a thousand unsure rows, in a process allowed 1 GiB more than
// it has), the window says so, keeps the list it had, and goes on.
TEST_F(JobStep, AResultTooLargeToTakeInIsSaidAndTheListKept) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's shadow memory does not fit under an address-space limit";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const fs::path take = home.path() / "set.wav";
    vantorell_fingerprint::Tracklist unsure;
    unsure.mix_duration_ms = 1'000'000;
    for (std::uint64_t i = 0; i < 1000; ++i) {
        vantorell_fingerprint::Segment s;
        s.start_ms = i * 1000;
        s.end_ms = (i + 1) * 1000;
        s.title = "Unknown";
        unsure.segments.push_back(s);
    }
    vantorell_fingerprint::Tracklist found;
    found.mix_duration_ms = 1'000'000;
    found.segments.push_back({"Arlo Venn", "Night Ferry", std::string(9 << 20, 'E'), "", 0, 1'000'000, 1, 1, 0.9f, 0, 1.0f});
    app->take = take;
    app->tracklist_path = take;
    app->tracklist = unsure;
    app->load_drafts();
    send(Processed{take, found, std::nullopt, std::nullopt, take});
    // In a child process, which alone lives under the limit.
    const auto take_in_under_a_limit = [&] {
        std::ifstream statm("/proc/self/statm");
        std::size_t pages = 0;
        statm >> pages;
        rlimit limit{};
        limit.rlim_cur = limit.rlim_max = pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) + (std::size_t{1} << 30);
        if (::setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(3);
        frame();
        const bool said = app->status == "There is not enough memory to take in what the task found.";
        const bool kept = app->tracklist == unsure && app->rows.size() == 1000;
        std::_Exit(said && kept && !app->job ? 0 : 1);
    };
    EXPECT_EXIT(take_in_under_a_limit(), ::testing::ExitedWithCode(0), "");
    // Here, with no limit, the result is never taken in.
    app->job.reset();
}

TEST_F(JobStep, LoudnessLineNamesTheCopyOnlyWhenItIsAnotherExistingFile) {
    vantorell_loudness::LevelReport loudness{-20.0f, -14.0f, 6.0f, 4.0f, -1.0f, 44100, 2};
    struct Case {
        const char* path;
        bool copy_file;
        bool named;
    };
    const Case cases[] = {
        {"set.leveled.wav", false, false},  // no MP3 beside it
        {"set.leveled.mp3", false, false},  // the path is the MP3 itself
        {"other.leveled.wav", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const fs::path path = home.path() / c.path;
        if (c.copy_file) vantorell_testing::write_file(vantorell_library::exports::with_ext(path, "mp3"), "copy");
        if (path.extension() == ".mp3") vantorell_testing::write_file(path, "copy");
        auto [sender, receiver] = vantorell_base::Channel<JobUpdate>::make();
        app->job.emplace(std::move(receiver));
        sender.send(Processed{path, std::nullopt, std::nullopt, loudness});
        frame();
        EXPECT_TRUE(app->loudness_line.ends_with(path.string() + (c.named ? "   \u00b7  320 kbps MP3" : "")))
            << app->loudness_line;
    }
}

}  // namespace
}  // namespace vantorell_ui
