/*
 * Checks the merging rules on hand-made Heard lists, then runs identify_recording on generated
 * audio with a local server answering in place of AudD. An EndpointOverride directs the requests
 * to a ReplyServer, or to a closed address where no answer should come, and has to stay alive
 * while run works. ThreeSections renders one recording for all its tests, and run gathers the
 * result together with the progress calls. The recordings come from the sox and ffmpeg commands,
 * which must be installed.
 */
#include "online/identify.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "online/server_testing.h"
#include "testing/testing.h"

namespace {

using nlohmann::json;
using vantorell_fingerprint::Segment;
using vantorell_online::Heard;
using vantorell_online::IdentifyProgress;
using vantorell_online::IdentifyStage;
using vantorell_online::identify_recording;
using vantorell_online::Recognition;
using vantorell_online::testing::closed_url;
using vantorell_online::testing::EndpointOverride;
using vantorell_online::testing::ReplyServer;
using vantorell_testing::must;
using vantorell_testing::quote;
using vantorell_testing::shell;
using vantorell_testing::TempDir;

// The link is built first because `title` is moved from in the return. The fixed "LP" and 5000 are
// read back by the merge test.
Recognition hit(std::string artist, std::string title, float confidence = 1.0f) {
    std::string link = "https://link/" + title;
    return Recognition{std::move(artist), std::move(title), "LP", std::move(link), 5000, confidence};
}

Heard heard(std::optional<Recognition> r, std::uint64_t start, std::uint64_t end) { return Heard{std::move(r), start, end}; }

// Three spans of one record become one segment that starts with the first and ends with the last.
TEST(OnlineTracklist, ConsecutiveRepeatsMerge) {
    const auto list = vantorell_online::tracklist(
        {heard(hit("A", "One", 0.9f), 0, 60000), heard(hit("A", "One", 0.6f), 60000, 120000),
         heard(hit("A", "One", 0.3f), 120000, 180000)},
        180500);
    ASSERT_EQ(list.segments.size(), 1u);
    const Segment& s = list.segments[0];
    EXPECT_EQ(s.start_ms, 0u);
    EXPECT_EQ(s.end_ms, 180000u);
    EXPECT_EQ(s.votes, 3u);
    // The mean of all three spans. Averaging the earlier result 0.75 with 0.3 would give 0.525
    // instead.
    EXPECT_FLOAT_EQ(s.confidence, 0.6f);
    EXPECT_EQ(s.index, 1u);
    EXPECT_EQ(s.path, "https://link/One");
    EXPECT_EQ(s.release, "LP");
    EXPECT_EQ(s.track_position_ms, 5000u);
    // The duration is taken as passed in, not from the last span's end at 180000.
    EXPECT_EQ(list.mix_duration_ms, 180500u);
}

// The titles show how many segments remain. In the last case four spans leave three, because only
// the final two are neighbours with the same record; "A" and "a" show that artists are compared by
// case.
TEST(OnlineTracklist, WhatStaysApart) {
    struct Case { const char* name; std::vector<std::optional<Recognition>> hits; std::vector<std::string> titles; };
    const Case cases[] = {
        {"only consecutive repeats merge", {hit("A", "One"), hit("B", "Two"), hit("A", "One")}, {"One", "Two", "One"}},
        {"no artist never merges", {hit("", "One"), hit("", "One")}, {"One", "One"}},
        {"unknown spans never merge", {std::nullopt, std::nullopt}, {"Unknown", "Unknown"}},
        {"same title, other artist", {hit("A", "One"), hit("a", "One")}, {"One", "One"}},
        {"repeat after an unknown span", {hit("A", "One"), std::nullopt, hit("A", "One"), hit("A", "One")},
         {"One", "Unknown", "One"}},
    };
    for (const Case& c : cases) {
        std::vector<Heard> heards;
        // Spans of one second placed end to end: the third runs from 2000 to 3000.
        for (std::size_t i = 0; i < c.hits.size(); ++i) heards.push_back(heard(c.hits[i], i * 1000, (i + 1) * 1000));
        const auto list = vantorell_online::tracklist(heards, c.hits.size() * 1000);
        std::vector<std::string> titles;
        for (std::size_t i = 0; i < list.segments.size(); ++i) {
            titles.push_back(list.segments[i].title);
            // Numbers follow the merged segments, so the last case counts 1, 2, 3 for its four
            // spans.
            EXPECT_EQ(list.segments[i].index, i + 1) << c.name;
        }
        EXPECT_EQ(titles, c.titles) << c.name;
    }
    // Comparing the whole segment pins the values of an unnamed span too: one vote, no confidence
    // and a tempo ratio of 1.
    const auto unknown = vantorell_online::tracklist({heard(std::nullopt, 0, 10)}, 10).segments.at(0);
    EXPECT_EQ(unknown, (Segment{"", "Unknown", "", "", 0, 10, 1, 1, 0.0f, 0, 1.0f}));
}

// A scripted HTTP reply whose body is itself JSON text, hence the dump. Later checks expect the
// score 80 as confidence 0.8 and the timecode "00:30" as 30000 ms.
json answer(const char* artist, const char* title) {
    return {{"status", 200},
            {"body", json{{"status", "success"},
                          {"result", {{"artist", artist}, {"title", title}, {"timecode", "00:30"}, {"score", 80}}}}
                         .dump()}};
}

// The service worked but knows no record: the span stays unknown, and no note is left.
const json nothing = {{"status", 200}, {"body", R"({"status":"success","result":null})"}};
// An error status with a readable body; the note is expected to quote the message, not the status.
const json refusal = {{"status", 500},
                      {"body", R"({"status":"error","error":{"error_code":900,"error_message":"Wrong API token"}})"}};

// Three 60-second sections of chords that share no pitch class: three records for the finder.
class ThreeSections : public ::testing::Test {
protected:
    // Runs once for the suite, as rendering three minutes of audio for each test would be slow.
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        const char* chords[] = {"sine 261.63 sine 329.63 sine 392", "sine 369.99 sine 466.16 sine 554.37",
                                "sine 293.66 sine 349.23 sine 440"};
        std::string parts;
        for (int i = 0; i < 3; ++i) {
            const auto part = *dir_ / fmt::format("part{}.wav", i);
            must(fmt::format("sox -n -r 22050 -c 2 -b 16 {} synth 60 {} channels 2 gain -n -6", quote(part.string()),
                             chords[i]));
            parts += " " + quote(part.string());
        }
        // Given several inputs, sox joins them end to end, which makes a set of 180 seconds.
        must(fmt::format("sox{} {}", parts, quote(path().string())));
    }
    static void TearDownTestSuite() { delete dir_; }
    // Usable only between the suite's set-up and tear-down, while dir_ points to a directory.
    static std::filesystem::path path() { return *dir_ / "set.wav"; }

    // A pointer, so that the directory is created in the set-up and not when the program starts.
    static inline TempDir* dir_ = nullptr;
};

struct Outcome {
    vantorell_online::CataloguePass pass;
    std::vector<IdentifyProgress> progress;
};

// A failed pass is recorded as a test failure and leaves an empty result, so the caller's checks
// still run. The message after EXPECT_TRUE is evaluated only on failure, when error() may be
// called.
Outcome run(const std::filesystem::path& file, std::string_view token) {
    Outcome r;
    auto pass = identify_recording(file, token, [&](const IdentifyProgress& p) { r.progress.push_back(p); });
    EXPECT_TRUE(pass) << pass.error().text();
    if (pass) r.pass = std::move(*pass);
    return r;
}

// An unknown span has no artist and so reads "/Unknown".
std::vector<std::string> titles(const vantorell_fingerprint::Tracklist& list) {
    std::vector<std::string> out;
    for (const auto& s : list.segments) out.push_back(s.artist + "/" + s.title);
    return out;
}

// Each case scripts the replies in request order and checks the merged titles, the note and the
// number of clips sent.
TEST_F(ThreeSections, ScriptedAnswers) {
    struct Case {
        const char* name;
        json replies;
        std::vector<std::string> titles;
        std::optional<std::string> note;
        std::size_t sent;
    };
    const Case cases[] = {
        {"one record heard three times", json::array({answer("A", "T"), answer("A", "T"), answer("A", "T")}),
         {"A/T"}, std::nullopt, 3},
        {"A, B, A", json::array({answer("A", "T"), answer("B", "U"), answer("A", "T")}), {"A/T", "B/U", "A/T"},
         std::nullopt, 3},
        {"nothing named in the middle", json::array({answer("A", "T"), nothing, answer("A", "T")}),
         {"A/T", "/Unknown", "A/T"}, std::nullopt, 3},
        {"the second request refused", json::array({answer("A", "T"), refusal}), {"A/T", "/Unknown", "/Unknown"},
         "AudD: Wrong API token", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReplyServer server(c.replies);
        EndpointOverride endpoint(server.url());
        // The blanks and the line break around the token must be gone in the form field checked
        // below.
        const Outcome r = run(path(), "  scripted-token\n");
        EXPECT_EQ(titles(r.pass.tracklist), c.titles);
        EXPECT_EQ(r.pass.note, c.note);
        EXPECT_EQ(r.pass.clips_sent, c.sent);
        // In the refused case this is 2 for three spans: the first failure keeps the third clip
        // from being sent.
        EXPECT_EQ(server.requests(), static_cast<int>(c.sent));
        // Stops here without a request, since the next line reads the first one; requests are
        // numbered from 1.
        ASSERT_GE(server.requests(), 1);
        EXPECT_EQ(server.request(1)["form"]["fields"][0]["value"], "scripted-token");
        // The segments cover the whole recording, from the first hand-over to the last.
        const auto& segments = r.pass.tracklist.segments;
        EXPECT_EQ(r.pass.tracklist.mix_duration_ms, 180000u);
        EXPECT_EQ(segments.front().start_ms, 0u);
        EXPECT_EQ(segments.back().end_ms, 180000u);
        if (c.titles.size() == 1) { EXPECT_EQ(segments[0].votes, 3u); }
        // Every case names the first span with score 80, and the mean of equal values stays 0.8
        // after merging.
        EXPECT_FLOAT_EQ(segments[0].confidence, 0.8f);
        EXPECT_EQ(segments[0].track_position_ms, 30000u);
    }
}

TEST_F(ThreeSections, HandoversAndClips) {
    // Each clip goes out at the recording's rate and channels, a 12-second slice of it.
    ReplyServer server(json::array({nothing}));
    // The single scripted reply serves all three requests. As it names nothing, no spans merge and
    // the segments show the hand-overs as found.
    EndpointOverride endpoint(server.url());
    const Outcome r = run(path(), "t");
    const auto& segments = r.pass.tracklist.segments;
    ASSERT_EQ(segments.size(), 3u);
    for (std::size_t i = 1; i < 3; ++i) {
        // Each span starts where the one before ends, so no part of the set is left out.
        EXPECT_EQ(segments[i].start_ms, segments[i - 1].end_ms);
        // A wide tolerance around the true changes at 60000 and 120000: the first may fall
        // anywhere from 20000 to 100000.
        EXPECT_NEAR(static_cast<double>(segments[i].start_ms), i * 60000.0, 40000.0);
    }
    ASSERT_EQ(server.requests(), 3);
    for (int n = 1; n <= 3; ++n) {
        const std::string clip = quote(server.file(n).string());
        EXPECT_EQ(shell("sox --i -r " + clip).out, "22050\n");
        EXPECT_EQ(shell("sox --i -c " + clip).out, "2\n");
        // 12 seconds at 22050 Hz are 264600 frames; sox counts them per channel, so stereo does
        // not double the number.
        EXPECT_EQ(shell("sox --i -s " + clip).out, std::to_string(22050 * 12) + "\n");
    }

    // Progress: stage 0 climbing to 1, stage 1 likewise with the span count, then one call per
    // request.
    std::vector<IdentifyProgress> stage[3];
    // The stage's numeric value is the index, so the array needs one entry for each IdentifyStage.
    for (const auto& p : r.progress) stage[static_cast<int>(p.stage)].push_back(p);
    for (int s = 0; s < 2; ++s) {
        SCOPED_TRACE(s);
        // The set has 3969000 frames, so a chunk of 16384 is under half a percent and the second
        // pass can report nearly every percent. The bound of 50 leaves plenty of room.
        ASSERT_GE(stage[s].size(), 50u);
        EXPECT_EQ(stage[s].front().fraction, 0.0f);
        EXPECT_EQ(stage[s].back().fraction, 1.0f);
        EXPECT_EQ(stage[s][stage[s].size() - 2].fraction, 1.0f);  // the last chunk, then the end
        // Stops before the last entry, because the final two are both 1 and would not be strictly
        // rising.
        for (std::size_t i = 1; i + 1 < stage[s].size(); ++i) EXPECT_GT(stage[s][i].fraction, stage[s][i - 1].fraction);
        // The span count is unknown until the first pass ends, hence 0 there and 3 in the second.
        for (const auto& p : stage[s]) EXPECT_EQ(p.total, s == 0 ? 0u : 3u);
    }
    ASSERT_EQ(stage[2].size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        // Compares every field exactly. The fraction can be tested for equality because it is the
        // same float division as in identify_recording.
        EXPECT_EQ(stage[2][i], (IdentifyProgress{i + 1, 3, segments[i].start_ms, (i + 1) / 3.0f, IdentifyStage::Recognize}));
    }
    // The stages come in order.
    EXPECT_TRUE(std::ranges::is_sorted(r.progress, {}, [](const auto& p) { return static_cast<int>(p.stage); }));
}

// The token holds a space, a tab and an ideographic space, so trimming must know more than ASCII
// blanks. With the endpoint closed, a request sent by mistake would show up as a different note.
TEST_F(ThreeSections, BlankTokenSendsNothing) {
    EndpointOverride endpoint(closed_url());
    const Outcome r = run(path(), " \t\u3000");
    EXPECT_EQ(titles(r.pass.tracklist), (std::vector<std::string>{"/Unknown", "/Unknown", "/Unknown"}));
    EXPECT_EQ(r.pass.note, "paste an AudD token to name these. The times are the handovers, and no clips were sent.");
    EXPECT_EQ(r.pass.clips_sent, 0u);
    for (const auto& p : r.progress) EXPECT_NE(p.stage, IdentifyStage::Recognize);
}

TEST(Identify, UnreachableServiceBecomesTheNote) {
    TempDir dir;
    const auto file = dir / "short.flac";
    // Five seconds is long enough for the one clip to be sent.
    must("sox -n -r 8000 -c 1 " + quote(file.string()) + " synth 5 sine 440");
    const std::string url = closed_url();
    EndpointOverride endpoint(url);
    const Outcome r = run(file, "unreachable-token");
    ASSERT_TRUE(r.pass.note);
    // Only the start is compared, since the reason after the address comes from the failed
    // connection.
    EXPECT_TRUE(r.pass.note->starts_with("AudD: could not reach AudD (" + url + ": ")) << *r.pass.note;
    // The failed request counts as sent.
    EXPECT_EQ(r.pass.clips_sent, 1u);
    EXPECT_EQ(titles(r.pass.tracklist), std::vector<std::string>{"/Unknown"});
}

TEST(Identify, ShortRecordings) {
    // Up to about 6.7 s the clip is the whole recording; below 4 s nothing is sent.
    TempDir dir;
    ReplyServer server(json::array({answer("A", "T")}));
    EndpointOverride endpoint(server.url());
    const auto five = dir / "five.wav", three = dir / "three.wav";
    must("sox -n -r 16000 -c 1 " + quote(five.string()) + " synth 5 sine 440");
    must("sox -n -r 16000 -c 1 " + quote(three.string()) + " synth 3 sine 440");

    const Outcome a = run(five, "t");
    EXPECT_EQ(a.pass.clips_sent, 1u);
    EXPECT_EQ(titles(a.pass.tracklist), std::vector<std::string>{"A/T"});
    ASSERT_EQ(server.requests(), 1);
    // 5 seconds at 16000 Hz: the whole recording went out, not a 12-second slice.
    EXPECT_EQ(shell("sox --i -s " + quote(server.file(1).string())).out, "80000\n");

    const Outcome b = run(three, "t");
    EXPECT_EQ(b.pass.clips_sent, 0u);
    // A recording too short to send leaves no note, unlike a missing token.
    EXPECT_FALSE(b.pass.note);
    EXPECT_EQ(titles(b.pass.tracklist), std::vector<std::string>{"/Unknown"});
    EXPECT_EQ(b.pass.tracklist.mix_duration_ms, 3000u);
    // Both runs share the server, so this is still the one request of the first run.
    EXPECT_EQ(server.requests(), 1);
}

TEST(Identify, UnstatedLengthReportsOnlyTheEndOfEachPass) {
    TempDir dir;
    const auto file = dir / "bare.mp3";
    // `-write_xing 0` leaves out the header that would state the length, so the reader has no
    // frame count to measure progress against.
    must("ffmpeg -v error -f lavfi -i sine=f=440:d=5:r=44100 -c:a libmp3lame -write_xing 0 " + quote(file.string()));
    const Outcome r = run(file, "");
    // Without a length the passes report only their ends. The empty token keeps Recognize calls
    // out of the list, and the second entry's 1 is the single span.
    EXPECT_EQ(r.progress, (std::vector<IdentifyProgress>{{0, 0, 0, 1.0f, IdentifyStage::Handovers},
                                                         {0, 1, 0, 1.0f, IdentifyStage::Clips}}));
    EXPECT_EQ(r.pass.tracklist.segments.size(), 1u);
}

TEST(Identify, UnreadableRecordingIsAnAudioError) {
    TempDir dir;
    int calls = 0;
    auto missing = identify_recording(dir / "missing.wav", "t", [&](const IdentifyProgress&) { ++calls; });
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().get<vantorell_audio::AudioError>(), nullptr);
    // The failure comes before the first progress call.
    EXPECT_EQ(calls, 0);

    vantorell_testing::write_file(dir / "noise.wav", std::string(4096, 'x'));
    // An empty progress function is allowed, as it is tested before each call.
    auto noise = identify_recording(dir / "noise.wav", "t", {});
    ASSERT_FALSE(noise);
    EXPECT_NE(noise.error().get<vantorell_audio::AudioError>(), nullptr);
}

// The last case has a flag that is given but empty: it trims to nothing and counts as not given,
// which without an environment value leaves the empty token.
TEST(ChooseToken, GivenThenEnvironment) {
    struct Case { std::optional<std::string> flag; const char* env; const char* token; };
    const Case cases[] = {
        {" abc\t", "env", "abc"},
        {"   ", " env ", " env "},  // spaces only fall back to the environment, taken unchanged
        {std::nullopt, "env", "env"},
        {std::nullopt, "\xff\xfe", ""},  // not UTF-8: no token
        {std::nullopt, nullptr, ""},
        {"", nullptr, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(vantorell_online::choose_token(c.flag, c.env), c.token);
}

}  // namespace
