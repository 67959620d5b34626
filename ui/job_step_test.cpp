// The frame's job step without a window: messages applied to the state in arrival order, the job
// slot emptied after a final message, and the Identify tab's jobs running to their end.
#include <gtest/gtest.h>

#include <cmath>

#include "capture/device_fake.h"
#include "library/export.h"
#include "testing/testing.h"
#include "ui/app.h"
#include "ui/frame_testing.h"
#include "ui/jobs_testing.h"

namespace vantorell_ui {
namespace {

namespace fs = std::filesystem;
using frame_testing::Headless;
using frame_testing::MemoryKeychain;
using frame_testing::RecordingHost;
using frame_testing::ScopedEnv;
using jobs::Failed;
using jobs::Indexed;
using jobs::Processed;
using jobs::Progress;
using jobs::Uploaded;
using vantorell_testing::TempDir;

class JobStep : public ::testing::Test {
protected:
    void SetUp() override {
        Services services = frame_testing::quiet_services(devices_, keychain_);
        app_ = VantorellApp::create(services);
        auto [sender, receiver] = vantorell_base::Channel<JobUpdate>::make();
        sender_.emplace(std::move(sender));
        app_->job.emplace(std::move(receiver));
    }
    void frame() { imgui_.frame(*app_, host_); }
    void send(JobUpdate update) { sender_->send(std::move(update)); }

    TempDir home_;
    ScopedEnv env_home_{"HOME", home_.path().c_str()};
    ScopedEnv env_library_{"VANTORELL_LIBRARY", (home_.path() / "library.vantorell").c_str()};
    vantorell_capture::device::FakeHost devices_;
    MemoryKeychain keychain_;
    Headless imgui_;
    RecordingHost host_;
    std::unique_ptr<VantorellApp> app_;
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
        EXPECT_TRUE(app_->job);
        EXPECT_EQ(app_->job_label, "Leveling the take");
        EXPECT_EQ(app_->job_progress, c.shown) << c.sent;
    }
}

TEST_F(JobStep, TwoFinalMessagesInOneFrameAreBothAppliedAndTheSlotEmptiedOnce) {
    send(Progress{"indexing 1/2  a", 0.5f});
    send(Failed{"first"});
    send(Uploaded{"https://www.mixcloud.com/dj/set/"});
    frame();
    EXPECT_FALSE(app_->job);
    EXPECT_EQ(app_->job_label, "");
    EXPECT_EQ(app_->job_progress, 0.0f);
    EXPECT_EQ(app_->status, "Uploaded. https://www.mixcloud.com/dj/set/");
    EXPECT_EQ(host_.clipboard, (std::vector<std::string>{"https://www.mixcloud.com/dj/set/"}));
}

TEST_F(JobStep, AJobThatEndsWithoutAFinalMessageDoesNotStay) {
    send(Progress{"Leveling the take", 0.3f});
    sender_.reset();
    frame();
    EXPECT_FALSE(app_->job);
    EXPECT_EQ(app_->status, "the background task stopped unexpectedly");
    EXPECT_EQ(app_->job_label, "");
}

TEST_F(JobStep, IndexedSetsTheTotalsAndReportsUnreadableFiles) {
    app_->status = "older";
    vantorell_library::IndexReport report;
    report.tracks = 12;
    report.fingerprints = 3456;
    report.added = 2;
    report.updated = 1;
    report.unchanged = 9;
    send(Indexed{report});
    frame();
    EXPECT_EQ(app_->library_status, "12 tracks  \u00b7  3456 fingerprints  \u00b7  added 2  updated 1  unchanged 9");
    EXPECT_FALSE(app_->status);

    report.failed = {{"/music/a.flac", "could not decode"}, {"/music/b.flac", "could not decode"}};
    auto [sender, receiver] = vantorell_base::Channel<JobUpdate>::make();
    app_->job.emplace(std::move(receiver));
    sender.send(Indexed{report});
    frame();
    EXPECT_EQ(app_->status, "2 files could not be read. First: /music/a.flac");
}

TEST_F(JobStep, ProcessedFillsTheLoudnessLineTracklistAndStatus) {
    const fs::path leveled = home_.path() / "set.leveled.flac";
    vantorell_testing::write_file(home_.path() / "set.leveled.mp3", "copy");
    vantorell_fingerprint::Tracklist list;
    list.segments.push_back({"A", "First", "", "", 0, 1000, 1, 9, 0.9f, 0, 1.0f});
    app_->unsure_cursor = 3;
    vantorell_loudness::LevelReport loudness{-20.04f, -14.06f, 6.24f, 4.5f, -1.02f, 44100, 2};
    send(Processed{leveled, list, "a note", loudness});
    frame();
    EXPECT_EQ(app_->loudness_line,
              "Broadcast loudness, \u221214 LUFS. Measured -20.0 \u2192 -14.1 LUFS   range 6.2 \u2192 4.5 LU   true peak "
              "-1.0 dBTP   " + leveled.string() + "   \u00b7  320 kbps MP3");
    EXPECT_EQ(app_->tracklist, list);
    EXPECT_EQ(app_->tracklist_path, leveled);
    EXPECT_FALSE(app_->unsure_cursor);
    EXPECT_EQ(app_->status, "a note");

    // Without loudness the line stays; without a note the status line clears; an absent
    // tracklist replaces the old one.
    auto [sender, receiver] = vantorell_base::Channel<JobUpdate>::make();
    app_->job.emplace(std::move(receiver));
    sender.send(Processed{home_.path() / "set.wav", std::nullopt, std::nullopt, std::nullopt});
    frame();
    EXPECT_NE(app_->loudness_line.find("320 kbps MP3"), std::string::npos);
    EXPECT_FALSE(app_->tracklist);
    EXPECT_FALSE(app_->status);
    EXPECT_EQ(app_->tracklist_path, home_.path() / "set.wav");
}

// A take cut at its marks, with a name typed into one span while it ran: the levelled result's
// list supplies the names it is sure of, and the spans it leaves unnamed keep the typed ones. A
// list of another take lends no names.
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
    const fs::path take = home_.path() / "set.wav";
    struct Case {
        const char* name;
        fs::path result;
        std::optional<std::vector<Segment>> found;  // the job's list
        std::vector<std::string> artists;           // after the job
    };
    const Case cases[] = {
        {"no list from the job", home_.path() / "set.leveled.wav", std::nullopt, {"", "Typed", "Typed Too"}},
        {"the job is sure of one span and guesses the others", home_.path() / "set.leveled.flac",
         std::vector<Segment>{named(0, 10000, "Matched", 0.95f), named(10000, 30000, "Guess", 0.3f)},
         {"Matched", "Typed", "Typed Too"}},
        {"the job is sure of a typed span", home_.path() / "set.leveled.wav",
         std::vector<Segment>{named(10000, 20000, "Matched", 0.95f)}, {"", "Matched", "Typed Too"}},
        {"naming only: the take itself", take, std::nullopt, {"", "Typed", "Typed Too"}},
        {"another take's result", home_.path() / "other.leveled.wav", std::nullopt, {"", "", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        app_->marks = {10000, 20000};
        app_->take_length_ms = 30000;
        app_->tracklist_path = take;
        vantorell_fingerprint::Tracklist marked;
        marked.mix_duration_ms = 30000;
        marked.segments = {named(0, 10000, "", 0.0f), named(10000, 20000, "Typed", 1.0f), named(20000, 30000, "Typed Too", 1.0f)};
        marked.segments[0].title.clear();
        app_->tracklist = marked;
        app_->load_drafts();
        std::optional<vantorell_fingerprint::Tracklist> found;
        if (c.found) {
            found.emplace();
            found->mix_duration_ms = 30000;
            found->segments = *c.found;
        }
        auto [sender, receiver] = vantorell_base::Channel<JobUpdate>::make();
        app_->job.emplace(std::move(receiver));
        sender.send(Processed{c.result, found, std::nullopt, std::nullopt});
        frame();
        ASSERT_TRUE(app_->tracklist);
        std::vector<std::string> artists;
        for (const auto& s : app_->tracklist->segments) artists.push_back(s.artist);
        EXPECT_EQ(artists, c.artists);
        EXPECT_EQ(app_->tracklist_path, c.result);
        ASSERT_EQ(app_->rows.size(), 3u);
        EXPECT_EQ(app_->rows[1].artist, c.artists[1]);
    }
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
        const fs::path path = home_.path() / c.path;
        if (c.copy_file) vantorell_testing::write_file(vantorell_library::exports::with_ext(path, "mp3"), "copy");
        if (path.extension() == ".mp3") vantorell_testing::write_file(path, "copy");
        auto [sender, receiver] = vantorell_base::Channel<JobUpdate>::make();
        app_->job.emplace(std::move(receiver));
        sender.send(Processed{path, std::nullopt, std::nullopt, loudness});
        frame();
        EXPECT_TRUE(app_->loudness_line.ends_with(path.string() + (c.named ? "   \u00b7  320 kbps MP3" : "")))
            << app_->loudness_line;
    }
}

}  // namespace
}  // namespace vantorell_ui
