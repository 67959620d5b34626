// The upload job against a scripted Mixcloud on 127.0.0.1: which MP3 it sends, when it writes one
// first, its progress and its final message.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "online/server_testing.h"
#include "testing/testing.h"
#include "ui/jobs/jobs.h"
#include "ui/jobs/jobs_testing.h"

namespace vantorell_ui::jobs {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace testing;
using vantorell_online::testing::closed_url;
using vantorell_online::testing::EnvOverride;
using vantorell_online::testing::ReplyServer;
using vantorell_testing::must;
using vantorell_testing::quote;
using vantorell_testing::TempDir;

// The uploads below that reach the job all carry this string. NoFailureTextHoldsTheToken searches
// a failure text for it, so it has to stay too distinctive to turn up in a message by chance.
const char* const token = "tok-UPLOAD-7f3a";

// Both Mixcloud addresses point at `url` while alive; `url` is given without its trailing slash.
class ServiceAt {
public:
    // Both overrides get the same trimmed address, so one scripted server stands for the web site
    // and the API alike. The object has to outlive the job under test, so each test declares it
    // before the job.
    explicit ServiceAt(std::string url)
        : web_("VANTORELL_MIXCLOUD_URL", trimmed(url)), api_("VANTORELL_MIXCLOUD_API_URL", trimmed(url)) {}
    // Takes off one trailing slash if there is one. Tests also use it to build the address they
    // expect: the base without its slash plus the key "/dj/set/" gives a single slash between the
    // two.
    static std::string trimmed(std::string url) {
        if (url.ends_with('/')) url.pop_back();
        return url;
    }

private:
    EnvOverride web_, api_;
};

// The reply to a successful upload. The inner JSON is dumped to a string because the script holds
// the body as text; the key is the show's path, which the job must append to the web address in
// its final message.
json page(const std::string& key) {
    return {{"status", 200}, {"body", json{{"result", {{"key", key}}}}.dump()}};
}

// A short stereo take.
fs::path make_take(const fs::path& path) {
    // Two seconds with a different tone in each channel, normalised to 6 dB below full scale. sox
    // picks the format from the file's extension, so the same call makes a WAV, FLAC or MP3.
    must(fmt::format("sox -n -r 44100 -c 2 -b 16 {} synth 2 sine 440 sine 660 gain -n -6", quote(path.string())));
    return path;
}

std::vector<Section> two_sections() { return {{"Ann", "Opening", 0}, {"Bo", "Closing", 61}}; }

// Nanoseconds rather than whole seconds, so that a file written again within the same second still
// shows a different time. If the file can't be read, the test fails here but goes on with 0.
std::int64_t mtime_ns(const fs::path& path) {
    struct stat st{};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

TEST(UploadCopy, ChoosesTheFileToSend) {
    TempDir dir;
    // The only file that exists in this test. Its content is no MP3 at all, so the choice must
    // rest on names and on what is there, not on reading the audio.
    vantorell_testing::write_file(dir / "made.leveled.mp3", "x");
    struct Case {
        const char* audio;
        const char* mp3;
        const char* source;  // empty: sent as it is
    };
    const Case cases[] = {
        {"set.mp3", "set.mp3", ""},
        {"SET.MP3", "SET.MP3", ""},                                 // any letter case, existing or not
        {"set.leveled.wav", "set.leveled.mp3", "set.leveled.wav"},  // a levelled file's own copy
        {"set.leveled.flac", "set.leveled.mp3", "set.leveled.flac"},
        {"made.wav", "made.leveled.mp3", ""},                       // a raw take the process job levelled
        {"set.wav", "set.mp3", "set.wav"},                          // a raw take alone: a plain copy, not ".leveled"
        {"set.Leveled.wav", "set.Leveled.mp3", "set.Leveled.wav"},  // ".leveled" counts in its exact case only
        {"set.aiff", "set.mp3", "set.aiff"},
    };
    for (const Case& c : cases) {
        const UploadCopy copy = upload_copy(dir / c.audio);
        EXPECT_EQ(copy.mp3, dir / c.mp3) << c.audio;
        // An empty source string stands for nullopt, meaning no copy has to be written before the
        // upload.
        EXPECT_EQ(copy.source, *c.source ? std::optional(dir / c.source) : std::nullopt) << c.audio;
    }
}

// ffprobe's length of an audio file in seconds, or -1.
double probed_seconds(const fs::path& file) {
    const auto result = vantorell_testing::run(
        {"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "default=nw=1:nk=1", file.string()});
    return result.exit_code == 0 ? std::stod(result.out) : -1.0;
}

// A copy made before the take (or its levelled copy) was last written holds only what was there
// then: the upload makes it again from its source and sends the whole take.
TEST(Upload, ACopyOlderThanItsSourceIsMadeAgainAndHoldsTheWholeTake) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, int>> files;  // name and seconds before the take's time (<0: after)
        const char* sent;
    };
    // In the second case the levelled WAV is 5 seconds newer than the take and its MP3 60 seconds
    // older, so the MP3 lags its source by 65 and is made again from the WAV. In the last, the
    // levelled MP3 is 10 seconds newer than its FLAC, yet both predate the take, so neither counts
    // and a plain copy of the take is sent.
    const Case cases[] = {
        {"a plain copy older than the take", {{"set.mp3", 60}}, "set.mp3"},
        {"a levelled copy's MP3 older than the levelled copy", {{"set.leveled.wav", -5}, {"set.leveled.mp3", 60}},
         "set.leveled.mp3"},
        {"a levelled MP3 older than the take", {{"set.leveled.mp3", 60}}, "set.mp3"},
        {"a levelled copy older than the take", {{"set.leveled.flac", 60}, {"set.leveled.mp3", 50}}, "set.mp3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReplyServer server(json::array({page("/dj/set/")}));
        ServiceAt service(server.url());
        TempDir dir;
        // The take as it stands now holds four seconds; a file made before it, two; a file made
        // after it, the whole take.
        const fs::path take = dir / "set.wav";
        // Four seconds against the two of make_take, so the length alone tells a fresh copy from a
        // stale one.
        must(fmt::format("sox -n -r 44100 -c 2 -b 16 {} synth 4 sine 440 gain -n -6", quote(take.string())));
        for (const auto& [file, before] : c.files) {
            if (before < 0) must(fmt::format("sox {} {}", quote(take.string()), quote((dir / file).string())));
            else make_take(dir / file);
        }
        // Times are set only once all the files are written, since writing sets them too. A value
        // of 60 puts the file a minute before the take, and -5 puts it five seconds after.
        const auto take_time = fs::last_write_time(take);
        for (const auto& [file, before] : c.files) fs::last_write_time(dir / file, take_time - std::chrono::seconds(before));

        Job job = Job::upload(take, token, "set", "set", {});
        const auto updates = collect(job);
        final_of<Uploaded>(updates);
        EXPECT_EQ(progress_texts(updates).front(), "Writing the 320 kbps copy");
        ASSERT_EQ(server.requests(), 1);
        // Comparing bytes with the expected file on disk shows which file was sent, and that it
        // was the rewritten one. Requests are counted from 1.
        EXPECT_EQ(vantorell_testing::run({"cmp", server.file(1).string(), (dir / c.sent).string()}).exit_code, 0);
        // MP3 encoding pads the ends a little, hence the tolerance; a stale copy would be off by
        // about two seconds.
        EXPECT_NEAR(probed_seconds(server.file(1)), probed_seconds(take), 0.1);
        // Nothing half-written is left beside it.
        for (const auto& entry : fs::directory_iterator(dir.path())) {
            EXPECT_FALSE(entry.path().filename().native().starts_with(".")) << entry.path();
        }
    }
}

TEST(Upload, ARawTakeIsSentAsAPlainCopyWrittenFirst) {
    ReplyServer server(json::array({page("/dj/friday/")}));
    ServiceAt service(server.url());
    TempDir dir;
    const fs::path take = make_take(dir / "friday.wav");

    Job job = Job::upload(take, token, "friday", "friday\n\n00:00:00 Ann - Opening\n", two_sections());
    const auto updates = collect(job);
    EXPECT_EQ(final_of<Uploaded>(updates).address, ServiceAt::trimmed(server.url()) + "/dj/friday/");

    // The copy is named after the take: nothing unlevelled is ever called ".leveled".
    const fs::path mp3 = dir / "friday.mp3";
    ASSERT_TRUE(fs::is_regular_file(mp3));
    EXPECT_FALSE(fs::exists(dir / "friday.leveled.mp3"));
    const auto probe = vantorell_testing::run({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,bit_rate",
                                               "-of", "csv=p=0", mp3.string()});
    // ffprobe prints one line per stream, so this also rules out a second stream in the copy.
    EXPECT_EQ(probe.out, "mp3,320000\n");
    ASSERT_EQ(server.requests(), 1);
    EXPECT_EQ(vantorell_testing::run({"cmp", server.file(1).string(), mp3.string()}).exit_code, 0);

    // The copy first, then the upload: each step's bar runs from 0 to 1 by its own progress, the
    // upload's each whole percent at most once.
    ASSERT_GE(updates.size(), 3u);
    std::size_t at = 0;
    // Starts below zero so that the first report, at 0, passes the strictly rising check.
    float copied = -1.0f;
    // Leaves `at` on the first update that is not about the copy, which must be where the upload
    // starts.
    for (; at < updates.size() && std::get<Progress>(updates[at]).text == "Writing the 320 kbps copy"; ++at) {
        const float fraction = std::get<Progress>(updates[at]).fraction;
        EXPECT_GT(fraction, copied) << at;
        copied = fraction;
    }
    EXPECT_GT(at, 3u) << "the copy tells how far it has come";
    EXPECT_FLOAT_EQ(std::get<Progress>(updates[0]).fraction, 0.0f);
    EXPECT_FLOAT_EQ(copied, 1.0f);
    ASSERT_LT(at, updates.size());
    const auto& start = std::get<Progress>(updates[at]);
    EXPECT_EQ(start.text, "Uploading to Mixcloud");
    EXPECT_FLOAT_EQ(start.fraction, 0.0f);
    int last_percent = 0;
    // The last update is left out: it is the final message, not a Progress, and std::get would
    // throw on it.
    for (std::size_t i = at + 1; i + 1 < updates.size(); ++i) {
        const auto& p = std::get<Progress>(updates[i]);
        EXPECT_EQ(p.text, "Uploading to Mixcloud");
        // The small addition keeps float rounding from losing a percent: a product of 28.99999
        // counts as 29, not 28.
        const int percent = static_cast<int>(p.fraction * 100.0f + 1e-4f);
        // Strictly greater, so fractions 0.291 and 0.298, both 29 percent, may not both be
        // reported.
        EXPECT_GT(percent, last_percent) << "fraction " << p.fraction;
        EXPECT_LE(p.fraction, 1.0f);
        last_percent = percent;
    }
    EXPECT_EQ(last_percent, 100);
}

TEST(Upload, ARawTakeWithItsLevelledCopySendsThatOneAndWritesNothing) {
    ReplyServer server(json::array({page("/dj/set/")}));
    ServiceAt service(server.url());
    TempDir dir;
    const fs::path take = make_take(dir / "set.wav");
    // Made after the take, so it is not older than it; in the other order it could count as stale
    // and a plain copy would be written instead.
    const fs::path leveled = make_take(dir / "set.leveled.mp3");

    Job job = Job::upload(take, token, "set", "set", {});
    const auto updates = collect(job);
    final_of<Uploaded>(updates);
    for (const auto& text : progress_texts(updates)) EXPECT_EQ(text, "Uploading to Mixcloud");
    EXPECT_FALSE(fs::exists(dir / "set.mp3"));
    ASSERT_EQ(server.requests(), 1);
    EXPECT_EQ(vantorell_testing::run({"cmp", server.file(1).string(), leveled.string()}).exit_code, 0);
}

TEST(Upload, ALevelledFileGetsItsOwnCopyWritten) {
    ReplyServer server(json::array({page("/dj/set/")}));
    ServiceAt service(server.url());
    TempDir dir;
    // There is no raw take beside it: the levelled file is itself the source, and its copy keeps
    // ".leveled" in the name.
    const fs::path leveled = make_take(dir / "set.leveled.flac");

    Job job = Job::upload(leveled, token, "set", "set", {});
    const auto updates = collect(job);
    final_of<Uploaded>(updates);
    EXPECT_EQ(progress_texts(updates).front(), "Writing the 320 kbps copy");
    ASSERT_TRUE(fs::is_regular_file(dir / "set.leveled.mp3"));
    EXPECT_EQ(vantorell_testing::run({"cmp", server.file(1).string(), (dir / "set.leveled.mp3").string()}).exit_code, 0);
}

TEST(Upload, AnMp3InCapitalsIsSentAsItIsWithoutLookingForIt) {
    // Nothing listens: the missing file must fail before any connection is tried.
    ServiceAt service(closed_url());
    TempDir dir;
    Job job = Job::upload(dir / "GONE.MP3", token, "set", "set", {});
    const auto updates = collect(job);
    ASSERT_FALSE(updates.empty());
    const auto* failed = std::get_if<Failed>(&updates.back());
    ASSERT_NE(failed, nullptr);
    EXPECT_NE(failed->text.find("GONE.MP3"), std::string::npos) << failed->text;
    // The single text shows that the job went straight to the upload step, without trying to write
    // a copy first.
    EXPECT_EQ(progress_texts(updates), std::vector<std::string>{"Uploading to Mixcloud"});
    EXPECT_FALSE(fs::exists(dir / "GONE.MP3"));
}

TEST(Upload, ATakeThatCannotBeReadFailsWithTheAudioErrorAndSendsNothing) {
    ReplyServer server(json::array({page("/dj/set/")}));
    ServiceAt service(server.url());
    TempDir dir;
    // The extension passes for audio, so the job gets as far as writing the copy and fails on
    // reading the content.
    vantorell_testing::write_file(dir / "broken.wav", "not a wav file at all");
    Job job = Job::upload(dir / "broken.wav", token, "set", "set", {});
    const auto updates = collect(job);
    const auto* failed = std::get_if<Failed>(&updates.back());
    ASSERT_NE(failed, nullptr);
    EXPECT_NE(failed->text.find("broken.wav"), std::string::npos) << failed->text;
    EXPECT_EQ(progress_texts(updates), std::vector<std::string>{"Writing the 320 kbps copy"});
    EXPECT_EQ(server.requests(), 0);
    // A file left under the final name could be taken for a finished copy by the next attempt, as
    // retries reuse one that is there.
    EXPECT_FALSE(fs::exists(dir / "broken.mp3"));
}

TEST(Upload, RefusalsShowTheServicesSentenceAloneAndTheRetryReusesTheCopy) {
    struct Case {
        json reply;
        std::string text;
    };
    // The service's own error sentence is shown word for word. The 500 reply below has an HTML
    // body, which must not reach the user, so a general sentence with the status takes its place.
    const json duplicate = {{"status", 403},
                            {"body", json{{"error", "Mixcloud refused the upload: the show is a duplicate."}}.dump()}};
    const json broken = {{"status", 500}, {"body", "<html>oops</html>"}};
    const Case cases[] = {
        {duplicate, "Mixcloud refused the upload: the show is a duplicate."},
        {broken, "Mixcloud had a problem on its side (HTTP 500). Try again later."},
    };
    for (const Case& c : cases) {
        // Replies are given in order: the first job gets the refusal, the second the page. A job
        // that retried by itself would use up the page and end in success.
        ReplyServer server(json::array({c.reply, page("/dj/again/")}));
        ServiceAt service(server.url());
        TempDir dir;
        const fs::path take = make_take(dir / "set.wav");

        Job first = Job::upload(take, token, "set", "set", two_sections());
        const auto refused = collect(first);
        const auto* failed = std::get_if<Failed>(&refused.back());
        ASSERT_NE(failed, nullptr);
        EXPECT_EQ(failed->text, c.text);
        const fs::path mp3 = dir / "set.mp3";
        // A refused upload must leave its finished copy in place, since the retry below depends on
        // it.
        ASSERT_TRUE(fs::is_regular_file(mp3));
        const auto written = mtime_ns(mp3);

        Job again = Job::upload(take, token, "set", "set", two_sections());
        const auto updates = collect(again);
        EXPECT_EQ(final_of<Uploaded>(updates).address, ServiceAt::trimmed(server.url()) + "/dj/again/");
        for (const auto& text : progress_texts(updates)) EXPECT_EQ(text, "Uploading to Mixcloud");
        // The same time to the nanosecond, together with the absence of a copy step above, shows
        // that the MP3 was not written again.
        EXPECT_EQ(mtime_ns(mp3), written);
        EXPECT_EQ(server.requests(), 2);
    }
}

TEST(Upload, NoFailureTextHoldsTheToken) {
    TempDir dir;
    // An MP3 is sent as it is, so the only thing left to fail is the connection.
    const fs::path mp3 = make_take(dir / "set.mp3");
    // No server: the failure names the address, whose token must be hidden.
    ServiceAt service(closed_url());
    Job job = Job::upload(mp3, token, "set", "set", {});
    const auto updates = collect(job);
    const auto* failed = std::get_if<Failed>(&updates.back());
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->text.find(token), std::string::npos) << failed->text;
    // The failure belongs to Mixcloud and must not be introduced with another service's name.
    EXPECT_FALSE(failed->text.starts_with("AudD")) << failed->text;
}

}  // namespace
}  // namespace vantorell_ui::jobs
