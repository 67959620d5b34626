// The Mixcloud panel's work without a window: the code exchange against a scripted Mixcloud and
// its answer taken by the frame loop, the refusals of "Upload", and what an upload sends.
#include "ui/mixcloud_panel.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "capture/device_fake.h"
#include "library/export.h"
#include "online/server_testing.h"
#include "testing/testing.h"
#include "ui/app.h"
#include "ui/testing/frame_testing.h"
#include "ui/jobs/jobs_testing.h"

namespace vantorell_ui {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using frame_testing::Headless;
using frame_testing::MemoryKeychain;
using frame_testing::RecordingHost;
using frame_testing::EnvOverride;
using vantorell_capture::device::FakeHost;
using vantorell_fingerprint::Segment;
using vantorell_fingerprint::Tracklist;
using vantorell_online::testing::closed_url;
using vantorell_online::testing::EnvOverride;
using vantorell_online::testing::ReplyServer;
using vantorell_testing::TempDir;

const char* const secret = "sec-PANEL-51c2";
const char* const code = "code-PANEL-9d04";
const char* const token = "tok-PANEL-e6b1";

std::string without_slash(std::string url) {
    if (url.ends_with('/')) url.pop_back();
    return url;
}

class ServiceAt {
public:
    explicit ServiceAt(const std::string& url)
        : web_("VANTORELL_MIXCLOUD_URL", without_slash(url)), api_("VANTORELL_MIXCLOUD_API_URL", without_slash(url)) {}

private:
    EnvOverride web_, api_;
};

Tracklist numbered(std::size_t count) {
    Tracklist list;
    for (std::size_t i = 0; i < count; ++i) {
        Segment s;
        s.artist = fmt::format("Artist {}", i + 1);
        s.title = fmt::format("Title {}", i + 1);
        s.start_ms = i * 30'000 + 999;
        s.end_ms = (i + 1) * 30'000 + 999;
        s.index = static_cast<std::uint32_t>(i + 1);
        list.segments.push_back(s);
    }
    list.mix_duration_ms = count * 30'000 + 999;
    return list;
}

TEST(MixcloudPanel, SendsTheFirst200SegmentsInWholeSeconds) {
    Tracklist list = numbered(250);
    list.segments[2].start_ms = 61'999;
    const auto sections = mixcloud_panel::upload_sections(list);
    ASSERT_EQ(sections.size(), 200u);
    EXPECT_EQ(sections[0].artist, "Artist 1");
    EXPECT_EQ(sections[0].song, "Title 1");
    EXPECT_EQ(sections[0].start_time, 0u);
    EXPECT_EQ(sections[2].start_time, 61u);
    EXPECT_EQ(sections[199].song, "Title 200");
    EXPECT_EQ(sections[199].start_time, (199 * 30'000 + 999) / 1000);
    EXPECT_TRUE(mixcloud_panel::upload_sections(Tracklist{}).empty());
}

TEST(MixcloudPanel, TheDeveloperLineNamesThePageWithoutAScheme) {
    EXPECT_EQ(mixcloud_panel::developer_line(),
              "Create an app at www.mixcloud.com/developers. The id and secret stay on this computer.");
}

class PanelFrames : public ::testing::Test {
protected:
    void SetUp() override {
        Services services = frame_testing::quiet_services(devices_, keychain_);
        app_ = VantorellApp::create(services);
    }
    // Runs frames until the exchange has answered.
    void until_answered() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (app_->mixcloud_exchange && std::chrono::steady_clock::now() < deadline) {
            const auto within = imgui_.frame(*app_, host_);
            // While the answer is awaited the window keeps asking for frames.
            if (app_->mixcloud_exchange) {
                EXPECT_TRUE(within && *within <= std::chrono::milliseconds(500));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_FALSE(app_->mixcloud_exchange) << "no answer";
        imgui_.frame(*app_, host_);  // the preferences are saved at the end of a frame
    }
    fs::path prefs_file() const { return home_.path() / ".vantorell" / "ui.json"; }

    TempDir home_;
    EnvOverride env_home_{"HOME", home_.path().c_str()};
    EnvOverride env_library_{"VANTORELL_LIBRARY", std::nullopt};
    FakeHost devices_;
    MemoryKeychain keychain_;
    Headless imgui_;
    RecordingHost host_;
    std::unique_ptr<VantorellApp> app_;
};

TEST_F(PanelFrames, AGoodCodeBecomesTheTokenInTheKeychainOnly) {
    ReplyServer server(json::array({{{"status", 200}, {"body", json{{"access_token", token}}.dump()}}}));
    ServiceAt service(server.url());
    app_->prefs.mixcloud_client_id = "my app/1";
    app_->prefs.mixcloud_client_secret = secret;
    app_->prefs_dirty = true;  // as typing them does; saved by the next frame
    imgui_.frame(*app_, host_);
    ASSERT_FALSE(app_->status);
    app_->mixcloud_code = code;
    app_->mixcloud_exchange = VantorellApp::exchange_mixcloud("my app/1", secret, code);
    until_answered();

    EXPECT_EQ(app_->status, "Mixcloud is connected on this computer.");
    EXPECT_EQ(app_->prefs.mixcloud_token, token);
    EXPECT_TRUE(app_->mixcloud_code.empty());
    EXPECT_EQ(keychain_.items["mixcloud_token"], token);
    EXPECT_EQ(keychain_.items["mixcloud_client_secret"], secret);
    const std::string file = vantorell_testing::read_file(prefs_file());
    EXPECT_NE(file.find("my app/1"), std::string::npos);
    EXPECT_EQ(file.find(token), std::string::npos);
    EXPECT_EQ(file.find(secret), std::string::npos);

    ASSERT_EQ(server.requests(), 1);
    EXPECT_EQ(server.request(1)["path"],
              fmt::format("/oauth/access_token?client_id=my%20app%2F1&client_secret={}&code={}", secret, code));
}

TEST_F(PanelFrames, AFailedExchangeShowsItsSentenceAndChangesNothingElse) {
    struct Case {
        std::string name;
        std::optional<json> reply;  // none: nothing listens
        std::string status_start;
    };
    const json refused = {{"status", 400}, {"body", json{{"error", "Mixcloud did not accept the code."}}.dump()}};
    // A token no service gives: 5,053 characters with an escape, a NUL and a line break in them.
    std::string hostile = std::string("tok\x1b]0;x\x07") + '\0' + "\r\nSet-Cookie: a=b";
    hostile += std::string(5053 - hostile.size(), 'k');
    const json unusable = {{"status", 200}, {"body", json{{"access_token", hostile}}.dump()}};
    const Case cases[] = {
        {"refused", refused, "Mixcloud did not accept the code."},
        {"no server", std::nullopt, "Mixcloud could not be reached: "},
        {"a token no service gives", unusable, "Mixcloud sent a code to keep that is not a usable token, so it was not kept."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<ReplyServer> server;
        if (c.reply) server.emplace(json::array({*c.reply}));
        ServiceAt service(server ? server->url() : closed_url());
        app_->prefs.mixcloud_client_id = "app";
        app_->prefs.mixcloud_client_secret = secret;
        app_->mixcloud_code = code;
        app_->mixcloud_exchange = VantorellApp::exchange_mixcloud("app", secret, code);
        until_answered();
        ASSERT_TRUE(app_->status);
        EXPECT_TRUE(app_->status->starts_with(c.status_start)) << *app_->status;
        EXPECT_FALSE(app_->status->starts_with("AudD")) << *app_->status;
        EXPECT_EQ(app_->status->find(secret), std::string::npos) << *app_->status;
        EXPECT_EQ(app_->status->find(code), std::string::npos) << *app_->status;
        EXPECT_TRUE(app_->prefs.mixcloud_token.empty());
        EXPECT_EQ(app_->mixcloud_code, code);
        EXPECT_FALSE(keychain_.items.contains("mixcloud_token"));
    }
}

TEST_F(PanelFrames, AnExchangeThatEndsWithoutAnAnswerSaysSo) {
    auto [sender, receiver] = vantorell_base::Channel<MixcloudAnswer>::make();
    app_->mixcloud_exchange.emplace(std::move(receiver));
    { auto gone = std::move(sender); }
    imgui_.frame(*app_, host_);
    EXPECT_FALSE(app_->mixcloud_exchange);
    EXPECT_EQ(app_->status, "Mixcloud did not answer.");
}

TEST_F(PanelFrames, UploadIsRefusedWhileAJobRunsAndWithoutATracklistOrATake) {
    app_->prefs.mixcloud_token = token;
    // In the order the refusals are checked.
    auto [sender, receiver] = vantorell_base::Channel<jobs::JobUpdate>::make();
    app_->job.emplace(std::move(receiver));
    app_->tracklist = numbered(3);
    app_->take = home_.path() / "set.wav";
    app_->start_upload();
    EXPECT_EQ(app_->status, "Wait until the current task finishes.");

    app_->job.reset();
    app_->tracklist = Tracklist{};
    app_->start_upload();
    EXPECT_EQ(app_->status, "add a track before uploading");
    app_->tracklist.reset();
    app_->start_upload();
    EXPECT_EQ(app_->status, "add a track before uploading");

    app_->tracklist = numbered(3);
    app_->take.reset();
    app_->tracklist_path.reset();
    app_->start_upload();
    EXPECT_EQ(app_->status, "record a take before uploading");
    EXPECT_FALSE(app_->job);
}

// While a take records, `take` still names the previous take, but the list on show is the running
// take's (cut by Mark, typed in): an upload then would send one take's audio with another's
// sections. It is refused; a finished take opened during the recording goes with its own list.
TEST_F(PanelFrames, DuringATakeOnlyAFinishedTakeOpenedMeanwhileIsUploaded) {
    ReplyServer server(json::array({{{"status", 200}, {"body", R"({"result":{"key":"/dj/earlier/"}})"}}}));
    ServiceAt service(server.url());
    const fs::path earlier = home_.path() / "earlier.wav";
    vantorell_testing::must(fmt::format("sox -n -r 44100 -c 2 -b 16 {} synth 3 sine 440", vantorell_testing::quote(earlier.string())));
    vantorell_capture::device::FakeDevice mixer;
    mixer.uid = "mixer";
    mixer.name = "Mixer";
    mixer.configs = {{48000, 48000, 2, vantorell_capture::device::SampleFormat::F32, 0, 0}};
    devices_.devices_list.push_back(mixer);
    devices_.script = {vantorell_capture::device::FakeStep::block(std::vector<float>(960, 0.0f), std::chrono::milliseconds(10))};
    devices_.repeat_last = true;
    app_->prefs.mixcloud_token = token;
    app_->prefs.level_and_match = false;
    app_->take = earlier;
    app_->replace_tracklist(numbered(3), earlier);

    vantorell_capture::RecordOptions options;
    options.path = home_.path() / "next.wav";
    options.device = "mixer";
    auto running = vantorell_capture::live::LiveTake::start(devices_, options);
    ASSERT_TRUE(running) << running.error().text();
    // As Record leaves it: the running take's list has no file until the take ends.
    app_->live_path = options.path;
    app_->replace_tracklist(std::nullopt, std::nullopt);
    app_->live.emplace(std::move(*running));
    app_->start_upload();
    EXPECT_EQ(app_->status, "Stop the recording before uploading it.");
    app_->replace_tracklist(numbered(2), std::nullopt);  // Mark with the rules check on
    app_->start_upload();
    EXPECT_EQ(app_->status, "Stop the recording before uploading it.");
    EXPECT_FALSE(app_->job);
    // The file being written, however it came to be the open take (reached by another path too).
    for (const fs::path& written : {options.path, home_.path() / "." / "next.wav"}) {
        app_->replace_tracklist(numbered(2), written);
        app_->status.reset();
        app_->start_upload();
        EXPECT_EQ(app_->status, "Stop the recording before uploading it.") << written;
        EXPECT_FALSE(app_->job);
    }

    // The earlier take opened from the Sets tab: its audio with its own list.
    app_->replace_tracklist(numbered(3), earlier);
    app_->start_upload();
    ASSERT_TRUE(app_->job) << app_->status.value_or("");
    const auto updates = jobs::testing::collect(*app_->job);
    EXPECT_EQ(jobs::testing::final_of<jobs::Uploaded>(updates).address, without_slash(server.url()) + "/dj/earlier/");
    ASSERT_EQ(server.requests(), 1);
    EXPECT_EQ(vantorell_testing::run({"cmp", server.file(1).string(), (home_.path() / "earlier.mp3").string()}).exit_code, 0);
    const json form = server.request(1)["form"];
    std::map<std::string, std::string> fields;
    for (const auto& f : form["fields"]) {
        if (f.contains("value")) fields[f["name"]] = f["value"];
    }
    EXPECT_EQ(fields["name"], "earlier");
    EXPECT_TRUE(fields.contains("sections-2-artist"));
    EXPECT_FALSE(fields.contains("sections-3-artist"));
}

TEST_F(PanelFrames, UploadSendsTheCaptionTheWholeListAndTwoHundredSections) {
    ReplyServer server(json::array({{{"status", 200}, {"body", R"({"result":{"key":"/dj/friday-set/"}})"}}}));
    ServiceAt service(server.url());
    const fs::path take = home_.path() / "friday-set.wav";
    vantorell_testing::must(fmt::format("sox -n -r 44100 -c 2 -b 16 {} synth 3 sine 440", vantorell_testing::quote(take.string())));
    app_->prefs.mixcloud_token = token;
    app_->take = take;
    app_->tracklist = numbered(250);
    app_->tracklist->segments[1].start_ms = 61'999;
    app_->start_upload();
    ASSERT_TRUE(app_->job);
    EXPECT_EQ(app_->job_label, "Uploading to Mixcloud");

    const auto [title, subtitle] = app_->set_caption();
    EXPECT_EQ(title, "friday-set");
    const auto updates = jobs::testing::collect(*app_->job);
    EXPECT_EQ(jobs::testing::final_of<jobs::Uploaded>(updates).address, without_slash(server.url()) + "/dj/friday-set/");

    const json form = server.request(1)["form"];
    std::map<std::string, std::string> fields;
    for (const auto& f : form["fields"]) {
        if (f.contains("value")) fields[f["name"]] = f["value"];
    }
    EXPECT_EQ(fields["name"], "friday-set");
    EXPECT_TRUE(fields.contains("sections-199-artist"));
    EXPECT_FALSE(fields.contains("sections-200-artist"));
    EXPECT_EQ(fields["sections-1-start_time"], "61");
    EXPECT_EQ(fields["sections-0-song"], "Title 1");
    // The description is the post: the caption, a blank line, then all 250 lines; the service
    // keeps the first 1000 characters.
    const std::string post = vantorell_library::exports::format_post(*app_->tracklist, title, subtitle);
    EXPECT_EQ(fields["description"], vantorell_online::mixcloud::clip(post, 1000));
    EXPECT_EQ(std::count(post.begin(), post.end(), '\n'), 250 + (subtitle.empty() ? 2 : 3));
}

}  // namespace
}  // namespace vantorell_ui

namespace vantorell_ui {
namespace {

// A list of five records by one artist: Upload warns first. The second press holds only for the
// list and the take it warned about, and only for a short while; "Name the tracks" on a list with
// names likewise.
TEST_F(PanelFrames, ASecondPressHoldsForTheListWarnedAboutAndAShortWhile) {
    const fs::path take = home_.path() / "five.wav";
    vantorell_testing::must(fmt::format("sox -n -r 44100 -c 2 -b 16 {} synth 3 sine 440", vantorell_testing::quote(take.string())));
    Tracklist five = numbered(5);
    for (auto& s : five.segments) s.artist = "Same";
    app_->prefs.mixcloud_token = token;
    app_->take = take;
    app_->replace_tracklist(five, take);

    const auto warned = [&] {
        const std::string s = app_->status.value_or("");
        return s.starts_with("\u26a0 Mixcloud: ") && s.ends_with(". Press Upload again to send it as it is.") &&
               !s.ends_with("..");
    };
    app_->start_upload();
    EXPECT_TRUE(warned()) << app_->status.value_or("");
    // Edited since: asked again.
    app_->tracklist->segments[1].title = "Edited";
    app_->status.reset();
    app_->start_upload();
    EXPECT_TRUE(warned()) << app_->status.value_or("");
    EXPECT_FALSE(app_->job);
    // Read long ago: asked again.
    app_->upload_confirm->asked_at -= CONFIRMATION_HOLDS + std::chrono::seconds(1);
    app_->status.reset();
    app_->start_upload();
    EXPECT_TRUE(warned()) << app_->status.value_or("");
    EXPECT_FALSE(app_->job);
    // Another list put in place and the same one back: asked again.
    app_->replace_tracklist(numbered(1), take);
    app_->replace_tracklist(*app_->tracklist, take);
    EXPECT_FALSE(app_->upload_confirm);

    // Naming: a list with names asks first; the same press on an edited list asks again.
    const std::string asked =
        "This take's tracklist has 2 named rows. Press Name the tracks again to replace its times, and its names "
        "wherever AudD names a record; a record AudD cannot name keeps the name it has.";
    Tracklist named = numbered(2);
    for (auto& s : named.segments) s.confidence = 1.0f;
    app_->replace_tracklist(named, take);
    app_->name_the_tracks();
    EXPECT_EQ(app_->status, asked);
    app_->tracklist->segments[0].artist = "Edited";
    app_->status.reset();
    app_->name_the_tracks();
    EXPECT_EQ(app_->status, asked);
    EXPECT_FALSE(app_->job);
    app_->naming_confirm->asked_at -= CONFIRMATION_HOLDS + std::chrono::seconds(1);
    app_->status.reset();
    app_->name_the_tracks();
    EXPECT_EQ(app_->status, asked);
    EXPECT_FALSE(app_->job);
    // Pressed again at once on the list asked about: it runs.
    app_->name_the_tracks();
    ASSERT_TRUE(app_->job);
    jobs::testing::collect(*app_->job);
}

}  // namespace
}  // namespace vantorell_ui
