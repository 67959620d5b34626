/*
 * Checks the jobs from the window's side: a test starts a Job, gathers its messages with collect
 * and compares the final one and the progress before it. Endings are provoked with small bodies, a
 * hand-made channel and a launch that throws. The index tests point the library path into a
 * temporary folder, and the identify tests point the recognition service at a scripted local
 * server. These overrides must be in place before the job starts and last until its final message,
 * because the work reads them on another thread. Plain text functions are checked by tables.
 */
#include "ui/jobs/jobs.h"

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <system_error>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "fingerprint/parallel_testing.h"
#include "library/export.h"
#include "library/indexing_fixtures.h"
#include "library/location.h"
#include "online/server_testing.h"
#include "testing/testing.h"
#include "ui/jobs/jobs_testing.h"

namespace vantorell_ui::jobs {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace testing;
using vantorell_library::fixtures::make_music;
using vantorell_online::IdentifyProgress;
using vantorell_online::IdentifyStage;
using vantorell_online::testing::closed_url;
using vantorell_online::testing::EndpointOverride;
using vantorell_online::testing::ReplyServer;
using vantorell_testing::must;
using vantorell_testing::quote;
using vantorell_testing::TempDir;

// --- the channel's ending ------------------------------------------------------------------------

TEST(Job, DrainsNothingBeforeTheFirstMessageAndTheRestOnceAfterTheFinal) {
    // Holds the body back until the first drain has been made; otherwise a fast thread could have
    // sent "one" by then.
    std::atomic<bool> go = false;
    Job job = Job::start([&go](const Sender& sender) {
        while (!go.load()) std::this_thread::yield();
        sender.send(Progress{"one", 0.5f});
        sender.send(Failed{"done"});
    });
    EXPECT_TRUE(job.drain().empty());
    go = true;
    const auto all = collect(job);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(std::get<Progress>(all[0]).text, "one");
    EXPECT_EQ(std::get<Failed>(all[1]).text, "done");
    // The thread has gone by now or soon will: its going adds nothing after a final message.
    for (int i = 0; i < 20; ++i) {
        // Twenty rounds with 5 ms of sleep leave the thread about 100 ms to go, so a loss wrongly
        // reported after the final message would show up.
        EXPECT_TRUE(job.drain().empty());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

TEST(Job, MessagesQueuedTogetherComeOutTogetherInOrder) {
    // With no thread involved, all four messages are in the queue before drain is called, which a
    // running job could not promise.
    auto [sender, receiver] = vantorell_base::Channel<JobUpdate>::make();
    Job job(std::move(receiver));
    sender.send(Progress{"a", 0.0f});
    sender.send(Progress{"b", 1.0f});
    sender.send(Failed{"first"});
    // Sits behind a final message, so it comes out only if drain reads on past the first one.
    sender.send(Failed{"second"});
    const auto all = job.drain();
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(std::get<Progress>(all[1]).text, "b");
    EXPECT_EQ(std::get<Failed>(all[3]).text, "second");
    EXPECT_TRUE(job.drain().empty());
}

// Every way a job's body can end gives exactly one final message.
TEST(Job, EveryEndingGivesOneFinalMessage) {
    struct Case {
        const char* name;
        std::function<void(const Sender&)> body;
        Launch launch;
        std::string failed;  // the Failed text expected
    };
    // The thrown 42 has no what(), so its sentence ends without a reason. The body that just
    // returns gets its Failed from drain, not from the worker. The refused launch throws before
    // the body can run, so "never runs" must not turn up.
    const Case cases[] = {
        {"throws an exception", [](const Sender& s) { s.send(Progress{"p", 0}); throw std::runtime_error("disk on fire"); },
         {}, "the background task stopped unexpectedly: disk on fire"},
        {"throws something else", [](const Sender&) { throw 42; }, {}, "the background task stopped unexpectedly"},
        {"returns without a final message", [](const Sender& s) { s.send(Progress{"p", 0}); }, {},
         "the background task stopped unexpectedly"},
        {"thread refused", [](const Sender& s) { s.send(Failed{"never runs"}); },
         [](std::function<void()>) { throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)); },
         "could not start a background task: Resource temporarily unavailable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Job job = Job::start(c.body, c.launch);
        const auto all = collect(job, std::chrono::seconds(60));
        ASSERT_FALSE(all.empty());
        ASSERT_TRUE(std::holds_alternative<Failed>(all.back()));
        EXPECT_EQ(std::get<Failed>(all.back()).text, c.failed);
        // Looking at the last message alone would miss an earlier final one, such as a body's
        // failure followed by a reported loss.
        EXPECT_EQ(std::ranges::count_if(all, [](const JobUpdate& u) { return is_final(u); }), 1);
        // The loss of a final message is reported once, so further drains must stay empty also for
        // the body that returned silently.
        for (int i = 0; i < 5; ++i) EXPECT_TRUE(job.drain().empty());
    }
}

// Two flags order the threads: the body sends only after `dropped`, and the test leaves only after
// `finished`.
TEST(Job, DroppedJobLetsItsThreadRunOnUnheard) {
    std::atomic<int> sends_failed = 0;
    std::atomic<bool> finished = false;
    std::atomic<bool> dropped = false;
    {
        Job job = Job::start([&](const Sender& sender) {
            while (!dropped.load()) std::this_thread::yield();
            // Sending to a receiver that is gone gives false and does not throw, so the body runs
            // on to its end.
            if (!sender.send(Progress{"unheard", 0})) ++sends_failed;
            if (!sender.send(Failed{"unheard"})) ++sends_failed;
            // Set last, after the body's final use of the counter. The thread is detached and
            // holds references to these locals, so the test must not return earlier.
            finished = true;
        });
    }
    // Set after the inner scope has closed, when the Job and its receiver are already destroyed;
    // both sends must therefore fail.
    dropped = true;
    while (!finished.load()) std::this_thread::yield();
    EXPECT_EQ(sends_failed.load(), 2);
}

// --- texts -------------------------------------------------------------------------------------

TEST(JoinNote, OneSpaceBetweenTwoNotes) {
    using Note = std::optional<std::string>;
    struct Case {
        Note first, second, joined;
    };
    // Presence decides, not length: two empty notes are both present, so they are joined to a
    // single space.
    const Case cases[] = {
        {"naming failed.", "copy failed.", "naming failed. copy failed."},
        {"only the first", std::nullopt, "only the first"},
        {std::nullopt, "only the second", "only the second"},
        {std::nullopt, std::nullopt, std::nullopt},
        {"", "", " "},
    };
    for (const Case& c : cases) EXPECT_EQ(join_note(c.first, c.second), c.joined);
}

TEST(OnlineProgressText, ByStage) {
    struct Case {
        IdentifyProgress progress;
        const char* text;
    };
    // The values are done, total, at_ms, fraction and stage. 3725999 ms is 1 h 2 min 5.999 s, and
    // the clock cuts the part second to 01:02:05 instead of rounding up. 90000000 ms is 25 h.
    const Case cases[] = {
        {{0, 0, 0, 0.3f, IdentifyStage::Handovers}, "Finding where each record takes over"},
        {{0, 3, 0, 0.5f, IdentifyStage::Clips}, "Copying a clip from each record"},
        {{2, 14, 3725999, 0.1f, IdentifyStage::Recognize}, "Naming record 2 of 14  from 01:02:05"},
        {{1, 1, 0, 1.0f, IdentifyStage::Recognize}, "Naming record 1 of 1  from 00:00:00"},
        // Hours are not wrapped at a day.
        {{9, 9, 90000000, 1.0f, IdentifyStage::Recognize}, "Naming record 9 of 9  from 25:00:00"},
    };
    for (const Case& c : cases) EXPECT_EQ(online_progress_text(c.progress), c.text);
}

TEST(OnlineErrorText, ByKind) {
    using vantorell_online::OnlineError;
    EXPECT_EQ(online_error_text(OnlineError::service("Wrong API token")), "AudD: Wrong API token");
    // The text and number come from the platform's errno table, where ENOSPC is 28. Unlike a
    // service error, it gets no "AudD: " in front.
    EXPECT_EQ(online_error_text(OnlineError(vantorell_base::IoError::from_errno(ENOSPC))),
              "No space left on device (os error 28)");
    const auto audio = vantorell_audio::AudioError::decode("/m/set.wav", "bad header");
    // Compared with the error's own text, so this checks that it passes through unchanged,
    // whatever its wording.
    EXPECT_EQ(online_error_text(OnlineError(audio)), audio.text());
}

// --- the index job -----------------------------------------------------------------------------

struct Library {
    // Declared first because the two paths below are built from it, and members are initialised in
    // the order of declaration.
    TempDir dir;
    fs::path music = dir / "music";
    fs::path library = dir / "lib" / "library.vantorell";
};

void check_index_run(const Library& lib) {
    // Must stand before the job starts: run_index asks for the default library path on the job's
    // thread.
    const LibraryOverride where(lib.library);
    Job job = Job::index(lib.music);
    const auto all = collect(job);
    const auto& report = final_of<Indexed>(all).report;
    EXPECT_EQ(report.added, 3u);
    EXPECT_EQ(report.tracks, 3u);
    EXPECT_TRUE(fs::is_regular_file(lib.library));

    // One progress message per file, in whatever order the workers finish them, then the final.
    ASSERT_EQ(all.size(), 4u);
    std::set<std::string> keys;
    std::set<int> counts;
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& p = std::get<Progress>(all[i]);
        int done = 0;
        char key[4096] = {};
        // The literal "/3" pins the total. The key is read up to a line end, so a path with spaces
        // stays whole, and the limit of 4095 leaves one byte for the terminator.
        ASSERT_EQ(std::sscanf(p.text.c_str(), "indexing %d/3  %4095[^\n]", &done, key), 2) << p.text;
        // Blanks in a sscanf format match any amount of white space, so the text is put together
        // again to check its exact spacing.
        EXPECT_EQ(p.text, fmt::format("indexing {}/3  {}", done, key));
        EXPECT_NEAR(p.fraction, done / 3.0, 1e-6);
        counts.insert(done);
        keys.insert(key);
    }
    // Three messages giving the set {1, 2, 3} means that each count came once, whatever the order.
    EXPECT_EQ(counts, (std::set<int>{1, 2, 3}));
    std::set<std::string> expected;
    // The keys are canonical paths, so the expected ones are resolved too; a temporary folder
    // reached through a symbolic link would not match otherwise.
    for (const char* name : {"a.flac", "b.wav", "sub/c.mp3"}) expected.insert(fs::canonical(lib.music / name).string());
    EXPECT_EQ(keys, expected);
}

// Three file types, one of them in a subfolder, so the indexing must also descend to reach the
// count of 3.
void make_three(const Library& lib) {
    make_music(lib.music / "a.flac", 1);
    make_music(lib.music / "b.wav", 2);
    make_music(lib.music / "sub" / "c.mp3", 3);
}

TEST(IndexJob, IndexesAFolderWithProgressPerFile) {
    Library lib;
    make_three(lib);
    check_index_run(lib);
}

TEST(IndexJob, EmptyFolderSendsNoProgress) {
    Library lib;
    // Library only puts paths together; the folder is made here so that the case is an empty
    // folder, not a missing one.
    fs::create_directories(lib.music);
    const LibraryOverride where(lib.library);
    Job job = Job::index(lib.music);
    const auto all = collect(job);
    ASSERT_EQ(all.size(), 1u);
    const auto& report = final_of<Indexed>(all).report;
    EXPECT_EQ(report.tracks, 0u);
    EXPECT_EQ(report.added, 0u);
}

TEST(IndexJob, AFileForTheFolderFailsWithTheLibraryText) {
    Library lib;
    make_music(lib.dir / "one.flac", 1);
    const LibraryOverride where(lib.library);
    Job job = Job::index(lib.dir / "one.flac");
    const auto all = collect(job);
    ASSERT_EQ(all.size(), 1u);
    ASSERT_TRUE(std::holds_alternative<Failed>(all[0]));
    // The same run made directly names the same failure.
    const auto direct = vantorell_library::index_library(lib.dir / "one.flac", lib.dir / "other.vantorell", 900, {});
    ASSERT_FALSE(direct);
    EXPECT_EQ(std::get<Failed>(all[0]).text, direct.error().text());
    EXPECT_FALSE(fs::exists(lib.library));
}

// The index job's progress comes from the pool's workers while the window drains.
TEST(JobThreads, IndexJobReportsFromTheWorkers) {
    Library lib;
    make_three(lib);
    check_index_run(lib);
}

// --- the identify job --------------------------------------------------------------------------

class Recording : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        make_three_records(*dir_ / "set.wav");
    }
    static void TearDownTestSuite() { delete dir_; }

    // A copy of the recording in this test's folder.
    fs::path recording() {
        // To be called once in a test: copy_file without options throws when the target already
        // exists.
        const auto path = dir / "set.wav";
        fs::copy_file(*dir_ / "set.wav", path);
        return path;
    }

    TempDir dir;
    // Shared by the suite, unlike `dir`, which is new for each test. It is a pointer so that the
    // folder is made in SetUpTestSuite and removed in TearDownTestSuite, not at program start and
    // exit.
    static inline TempDir* dir_ = nullptr;
};

// Joins each segment as "artist/title". A record without a name appears as "/Unknown", its artist
// being empty; no tracklist gives an empty list.
std::vector<std::string> titles(const std::optional<vantorell_fingerprint::Tracklist>& list) {
    std::vector<std::string> out;
    if (list) {
        for (const auto& s : list->segments) out.push_back(s.artist + "/" + s.title);
    }
    return out;
}

// The recording's list is the window's to file: the job writes no sidecar of its own.
TEST_F(Recording, IdentifyNamesTheRecordsAndLeavesTheFilesToTheWindow) {
    const fs::path set = recording();
    // One answer for each of the three records, in the order they are asked. Declared before the
    // endpoint override, so the override is undone before the server goes.
    ReplyServer server(json::array({answer("A", "One"), answer("B", "Two"), answer("C", "Three")}));
    EndpointOverride endpoint(server.url());
    Job job = Job::identify(set, "token");
    const auto all = collect(job);
    const auto& done = final_of<Processed>(all);
    EXPECT_EQ(done.path, set);
    EXPECT_EQ(titles(done.tracklist), (std::vector<std::string>{"A/One", "B/Two", "C/Three"}));
    EXPECT_EQ(done.note, std::nullopt);
    EXPECT_FALSE(done.loudness);
    EXPECT_EQ(server.requests(), 3);
    EXPECT_EQ(done.take, set);
    EXPECT_FALSE(done.cut_short);
    for (const char* ext : {"txt", "json", "cue"}) EXPECT_FALSE(fs::exists(dir / fmt::format("set.{}", ext))) << ext;

    // The stages in order, and the last three messages before the final name each record.
    const auto texts = progress_texts(all);
    // At least one message for the hand-overs, one for the clips and three for the names.
    ASSERT_GE(texts.size(), 5u);
    EXPECT_EQ(texts.front(), "Finding where each record takes over");
    EXPECT_NE(std::ranges::find(texts, "Copying a clip from each record"), texts.end());
    for (int n = 1; n <= 3; ++n) {
        // The time in the text is the start of the record in the finished tracklist, so progress
        // and result must agree.
        const auto& expected = fmt::format("Naming record {} of 3  from {}", n,
                                           vantorell_base::format_clock(done.tracklist->segments[n - 1].start_ms));
        // With 5 texts, n = 1 reads index 2 and n = 3 reads index 4, the last one.
        EXPECT_EQ(texts[texts.size() - 4 + n], expected);
    }
}

TEST_F(Recording, IdentifyBesideFilesThatCannotBeWrittenStillSendsTheTracklist) {
    const fs::path set = recording();
    // A directory of this name blocks writing set.json. Had the job tried to write it, the failure
    // could appear in the note, which is expected to be absent.
    fs::create_directory(dir / "set.json");
    ReplyServer server(json::array({answer("A", "One"), answer("B", "Two"), answer("C", "Three")}));
    EndpointOverride endpoint(server.url());
    Job job = Job::identify(set, "token");
    const auto all = collect(job);
    const auto& done = final_of<Processed>(all);
    EXPECT_EQ(titles(done.tracklist), (std::vector<std::string>{"A/One", "B/Two", "C/Three"}));
    EXPECT_EQ(done.note, std::nullopt);
}

// A pass the service cut short says so; the files written before stay as they are (the window
// only names what they leave unnamed).
TEST_F(Recording, IdentifyCutShortByTheServiceKeepsTheEarlierCueSheet) {
    const fs::path set = recording();
    for (const char* ext : {"txt", "json", "cue"}) vantorell_testing::write_file(dir / fmt::format("set.{}", ext), "paid for");
    // The refusal comes with HTTP status 200, so it can be recognised only by the error in the
    // body.
    const json refusal = {{"status", 200}, {"body", R"({"status":"error","error":{"error_message":"no credit left"}})"}};
    // The script ends with the refusal because the third record must not be asked for; it stays
    // "/Unknown" like the second.
    ReplyServer server(json::array({answer("A", "One"), refusal}));
    EndpointOverride endpoint(server.url());
    Job job = Job::identify(set, "token");
    const auto all = collect(job);
    const auto& done = final_of<Processed>(all);
    // The name found before the refusal is kept, and the job ends as Processed, not as Failed.
    EXPECT_EQ(titles(done.tracklist), (std::vector<std::string>{"A/One", "/Unknown", "/Unknown"}));
    EXPECT_EQ(done.note, "AudD: no credit left");
    EXPECT_TRUE(done.cut_short);
    for (const char* ext : {"txt", "json", "cue"}) {
        EXPECT_EQ(vantorell_testing::read_file(dir / fmt::format("set.{}", ext)), "paid for") << ext;
    }
}

TEST_F(Recording, IdentifyOfAnUnreadableRecordingFails) {
    EndpointOverride endpoint(closed_url());
    Job job = Job::identify(dir / "missing.wav", "token");
    const auto all = collect(job);
    // A single message means that the file is opened before the first stage is announced.
    ASSERT_EQ(all.size(), 1u);
    ASSERT_TRUE(std::holds_alternative<Failed>(all[0]));
    // The text speaks of the file and not of the connection, so opening the recording fails before
    // the service is reached.
    EXPECT_EQ(std::get<Failed>(all[0]).text,
              "could not open " + (dir / "missing.wav").string() + ": No such file or directory (os error 2)");
}

}  // namespace
}  // namespace vantorell_ui::jobs
