// The Mixcloud panel of the Tracks tab as a user meets it: connecting through a
// stand-in browser and a scripted Mixcloud on 127.0.0.1, the token in a real keyring, uploading a
// take opened from the Sets tab. No token or secret may show
// up in the program's standard error, its preference file, a status line or the screen.
#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "library/export.h"
#include "online/mixcloud.h"
#include "online/server_testing.h"
#include "ui/testing/gui_testing.h"

namespace vantorell_ui::gui_testing {
namespace {

using json = nlohmann::json;
using vantorell_fingerprint::Segment;
using vantorell_fingerprint::Tracklist;
using vantorell_online::testing::closed_url;
using vantorell_online::testing::ReplyServer;
using vantorell_testing::quote;
using vantorell_testing::read_file;
using vantorell_testing::TempDir;
using vantorell_testing::write_file;

// Distinctive values; what the test types is in lower case, which xdotool types without Shift.
const std::string TOKEN = "TOKENQXWZKJV";
const std::string SECRET = "secretmvplrh";
const std::string CODE = "codebnyftgd";

std::string without_slash(std::string url) {
    if (url.ends_with('/')) url.pop_back();
    return url;
}

json token_reply(const std::string& token) { return {{"status", 200}, {"body", json{{"access_token", token}}.dump()}}; }
json show_reply(const std::string& key) { return {{"status", 200}, {"body", json{{"result", {{"key", key}}}}.dump()}}; }

Tracklist numbered(std::size_t count, std::uint64_t length_ms) {
    Tracklist list;
    const std::uint64_t step = length_ms / count;
    for (std::size_t i = 0; i < count; ++i) {
        Segment s;
        s.artist = fmt::format("Artist {}", i + 1);
        s.title = fmt::format("Title {}", i + 1);
        s.release = fmt::format("Release {}", i + 1);
        s.start_ms = i * step;
        s.end_ms = (i + 1) * step;
        s.index = static_cast<std::uint32_t>(i + 1);
        s.confidence = 1.0f;
        list.segments.push_back(s);
    }
    list.mix_duration_ms = length_ms;
    return list;
}

class MixcloudPanels : public ::testing::Test {
protected:
    void SetUp() override {
        VANTORELL_REQUIRE_X(x_);
        ASSERT_TRUE(bus_.running()) << bus_.failure();
        // The browser: records its arguments, one per line, and ends.
        fs::create_directories(bin());
        write_file(bin() / "xdg-open", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$0.args\"; done\n");
        ::chmod((bin() / "xdg-open").c_str(), 0755);
        fs::create_directories(sets());
    }

    fs::path home() const { return dir_.path() / "home"; }
    fs::path bin() const { return dir_.path() / "bin"; }
    fs::path sets() const { return home() / "Music" / "Vantorell"; }
    fs::path prefs_file() const { return home() / ".vantorell" / "ui.json"; }
    std::string browser_args() const { return read_file(bin() / "xdg-open.args"); }

    // The program with Mixcloud at `service`, on the Tracks tab with the Mixcloud panel open.
    std::unique_ptr<Desktop> open(const std::string& service) {
        const char* path = std::getenv("PATH");
        auto app = std::make_unique<Desktop>(
            x_, dir_.path(),
            DesktopOptions{.env = {{"DBUS_SESSION_BUS_ADDRESS", bus_.address()},
                                   {"PATH", bin().string() + ":" + (path ? path : "/usr/bin:/bin")},
                                   {"VANTORELL_MIXCLOUD_URL", without_slash(service)},
                                   {"VANTORELL_MIXCLOUD_API_URL", without_slash(service)}}});
        EXPECT_TRUE(app->ready()) << app->log();
        // Under the playback panel the Mixcloud panel's buttons lie below the window's first 820 points.
        EXPECT_TRUE(app->resize(980, 1000));
        return app;
    }
    void show_mixcloud(Desktop& app) {
        ASSERT_TRUE(show_tab(app, "Tracks"));
        // The program runs without a sound server here, and the player says so once on the Tracks
        // tab; waiting for that note keeps it from landing on top of a Mixcloud answer later.
        ASSERT_TRUE(status_is(app, "this computer has no output for playback")) << app.status().value_or("");
        ASSERT_TRUE(app.click("Upload to Mixcloud"));
        ASSERT_TRUE(app.wait_widget("mixcloud-app-id"));
    }
    // Types into a field after emptying it one key at a time, and checks what it holds where the
    // window shows its value (secret fields show only whether they hold something).
    static void fill(Desktop& app, const std::string& field, const std::string& text) {
        const auto shown = [&] {
            const auto w = app.widget(field);
            return w ? w->value : std::nullopt;
        };
        const auto holds = [&](const std::string& wanted) {
            const auto w = app.widget(field);
            if (!w || !w->value) return false;
            // A secret field shows bullets whatever it holds.
            return *w->value == wanted || (!wanted.empty() && *w->value == "\u2022\u2022\u2022\u2022\u2022\u2022");
        };
        ASSERT_TRUE(click_when_still(app, field));
        std::string erase = "End";
        for (int i = 0; i < 64; ++i) erase += " BackSpace";
        ASSERT_TRUE(app.key(erase));
        ASSERT_TRUE(wait_until([&] { return holds(""); })) << field << " was not emptied: " << shown().value_or("(no value)");
        if (!text.empty()) {
            ASSERT_TRUE(app.type(text));
        }
        ASSERT_TRUE(wait_until([&] { return holds(text); })) << field << " does not hold what was typed: "
                                                            << shown().value_or("(no value)");
    }
    static bool status_is(Desktop& app, const std::string& text) {
        return wait_until([&] { return app.status() == text; });
    }
    // Every status line the test saw, for the secrets check.
    void saw(Desktop& app) {
        if (auto s = app.status()) statuses_.insert(*s);
    }

    // A raw take with a tracklist beside it, as a finished take leaves it.
    fs::path take_with_tracklist(const std::string& name, std::size_t tracks, int seconds) {
        const fs::path take = sets() / (name + ".wav");
        vantorell_testing::must(fmt::format("sox -n -r 44100 -c 2 -b 16 {} synth {} sine 440 sine 660 gain -n -6",
                                            quote(take.string()), seconds));
        list_ = numbered(tracks, static_cast<std::uint64_t>(seconds) * 1000);
        // One start that is not a whole second, inside its neighbours' times.
        if (tracks > 64) list_.segments[64].start_ms = 61'999;
        EXPECT_TRUE(vantorell_library::exports::write_sidecars(take, list_));
        return take;
    }
    void open_first_take(Desktop& app) {
        ASSERT_TRUE(open_take(app));
        // The player loads the take and says it has no output (see `show_mixcloud`).
        ASSERT_TRUE(status_is(app, "this computer has no output for playback")) << app.status().value_or("");
    }

    // Neither credential in the program's standard error, its preference file or any status seen.
    void expect_no_secrets(Desktop& app) {
        for (const std::string& secret : {TOKEN, SECRET}) {
            EXPECT_EQ(app.log().find(secret), std::string::npos) << secret << " in standard error";
            EXPECT_EQ(read_file(prefs_file()).find(secret), std::string::npos) << secret << " in ui.json";
            for (const auto& s : statuses_) EXPECT_EQ(s.find(secret), std::string::npos) << secret << " in " << s;
        }
    }

    TempDir dir_;
    Xvfb x_{dir_.path()};
    SessionBus bus_{dir_.path(), dir_.path() / "home", SessionBus::Keyring::Unlocked};
    std::set<std::string> statuses_;
    Tracklist list_;
};

TEST_F(MixcloudPanels, ConnectSaveCodeAndForget) {
    ReplyServer server(json::array({{{"status", 400}, {"body", json{{"error", "Mixcloud did not accept the code."}}.dump()}},
                                    token_reply(TOKEN)}));
    auto app = open(server.url());
    show_mixcloud(*app);
    const auto intro = app->widget("mixcloud-intro");
    ASSERT_TRUE(intro);
    EXPECT_EQ(intro->label, "Create an app at www.mixcloud.com/developers. The id and secret stay on this computer.");

    // Connect without an id, then with one that needs trimming and escaping.
    ASSERT_TRUE(app->click("Connect"));
    ASSERT_TRUE(status_is(*app, "Paste the Mixcloud app id first.")) << app->status().value_or("");
    EXPECT_FALSE(fs::exists(bin() / "xdg-open.args"));
    fill(*app, "mixcloud-app-id", " my app/1 ");
    ASSERT_TRUE(app->click("Connect"));
    ASSERT_TRUE(status_is(*app, "Mixcloud will show a code. Paste it here and save it."));
    ASSERT_TRUE(wait_until([&] { return !browser_args().empty(); }));
    EXPECT_EQ(browser_args(), without_slash(server.url()) + "/oauth/authorize?client_id=my%20app%2F1\n");

    // A code of spaces asks nothing.
    fill(*app, "mixcloud-secret", SECRET);
    fill(*app, "mixcloud-code", "   ");
    ASSERT_TRUE(app->click("Save code"));
    ASSERT_TRUE(status_is(*app, "The app id, the secret, and the code are all needed."));
    EXPECT_EQ(server.requests(), 0);

    // Refused: the service's sentence; the code stays for another try.
    fill(*app, "mixcloud-code", CODE);
    ASSERT_TRUE(app->click("Save code"));
    ASSERT_TRUE(status_is(*app, "Mixcloud did not accept the code.")) << app->status().value_or("");
    saw(*app);
    EXPECT_TRUE(app->widget("Save code"));
    ASSERT_TRUE(app->click("Save code"));
    ASSERT_TRUE(status_is(*app, "Mixcloud is connected on this computer.")) << app->status().value_or("");
    saw(*app);
    ASSERT_TRUE(app->wait_widget("Upload"));
    EXPECT_FALSE(app->widget("Connect"));
    ASSERT_EQ(server.requests(), 2);
    EXPECT_EQ(server.request(2)["path"],
              fmt::format("/oauth/access_token?client_id=my%20app%2F1&client_secret={}&code={}", SECRET, CODE));

    // The token lives in the keyring only.
    ASSERT_TRUE(wait_until([&] { return bus_.lookup("mixcloud_token") == TOKEN; }));
    EXPECT_EQ(bus_.lookup("mixcloud_client_secret"), SECRET);
    EXPECT_NE(read_file(prefs_file()).find("\"mixcloud_client_id\": \" my app/1 \""), std::string::npos)
        << read_file(prefs_file());
    expect_no_secrets(*app);

    ASSERT_TRUE(app->click("Forget Mixcloud"));
    ASSERT_TRUE(status_is(*app, "Mixcloud is no longer connected on this computer.")) << app->status().value_or("");
    ASSERT_TRUE(app->wait_widget("Connect"));
    EXPECT_FALSE(app->widget("Upload"));
    ASSERT_TRUE(wait_until([&] { return !bus_.lookup("mixcloud_token"); }));
    EXPECT_EQ(bus_.lookup("mixcloud_client_secret"), SECRET);
    expect_no_secrets(*app);
}

// Writing a four-minute copy takes seconds on an idle machine and minutes on a saturated one; the
// job bar shows it is still moving, so the test waits as long as it plausibly can need.
constexpr std::chrono::minutes WHOLE_COPY{5};

// A failure of the transfer: the address, with the secrets' values masked, and then why.
void expect_reason_after(const std::string& status, const std::string& address) {
    EXPECT_TRUE(status.starts_with(address + ": ")) << status;
    EXPECT_NE(status.find("onnect"), std::string::npos) << "no reason: " << status;
}

TEST_F(MixcloudPanels, WithoutAServerTheStatusSaysWhyAndHidesTheSecrets) {
    const std::string nowhere = closed_url();
    auto app = open(nowhere);
    show_mixcloud(*app);
    fill(*app, "mixcloud-app-id", "app");
    fill(*app, "mixcloud-secret", SECRET);
    fill(*app, "mixcloud-code", CODE);
    ASSERT_TRUE(app->click("Save code"));
    ASSERT_TRUE(wait_until([&] {
        const auto s = app->status();
        return s && *s != "Checking the Mixcloud code." && *s != "this computer has no output for playback";
    })) << app->status().value_or("");
    const std::string status = app->status().value_or("");
    saw(*app);
    expect_reason_after(status,
                        without_slash(nowhere) + "/oauth/access_token?client_id=app&client_secret=(hidden)&code=(hidden)");
    EXPECT_EQ(status.find(CODE), std::string::npos) << status;
    EXPECT_TRUE(app->widget("Connect"));
    // The secret is kept where it belongs, and nowhere else.
    EXPECT_TRUE(wait_until([&] { return bus_.lookup("mixcloud_client_secret") == SECRET; }));
    expect_no_secrets(*app);
}

TEST_F(MixcloudPanels, AnUploadThatCannotConnectSaysWhyAndHidesTheToken) {
    const std::string nowhere = closed_url();
    take_with_tracklist("set", 2, 3);
    ASSERT_TRUE(bus_.store("mixcloud_token", TOKEN));
    auto app = open(nowhere);
    open_first_take(*app);
    ASSERT_TRUE(app->click("Upload to Mixcloud"));
    ASSERT_TRUE(app->click("Upload"));
    const std::string address = without_slash(nowhere) + "/upload/?access_token=(hidden)";
    ASSERT_TRUE(wait_until([&] { return app->status().value_or("").starts_with(address); }, WHOLE_COPY))
        << app->status().value_or("");
    saw(*app);
    expect_reason_after(app->status().value_or(""), address);
    EXPECT_EQ(bus_.lookup("mixcloud_token"), TOKEN);
    expect_no_secrets(*app);
}

// A service's text of megabytes, with escape sequences, line breaks, a NUL and a right-to-left
// override in it, reaches the status line as one short line, and the window keeps its tabs.
TEST_F(MixcloudPanels, AServiceTextShowsAsOneShortLine) {
    const std::string error = std::string("Refused:\x1b[31m red\r\n\u202E" "evil") + '\0' + " nul" + std::string(9'000'000, 'x');
    ReplyServer server(json::array({{{"status", 400}, {"body", json{{"error", error}}.dump()}}}));
    auto app = open(server.url());
    show_mixcloud(*app);
    fill(*app, "mixcloud-app-id", "app");
    fill(*app, "mixcloud-secret", SECRET);
    fill(*app, "mixcloud-code", CODE);
    ASSERT_TRUE(app->click("Save code"));
    const std::string shown = "Refused: [31m red   evil  nul";
    const std::string line = shown + std::string(300 - shown.size(), 'x') + "\u2026";
    ASSERT_TRUE(status_is(*app, line)) << app->status().value_or("").substr(0, 400);
    // The tabs are still where they were, within the window.
    const auto tab = app->settled_widget("tab:Sets");
    ASSERT_TRUE(tab);
    EXPECT_GE(tab->y, 0);
    EXPECT_LT(tab->y + tab->h, app->size().second);
    EXPECT_TRUE(show_tab(*app, "Sets"));
}

TEST_F(MixcloudPanels, UploadsARawTakeWithItsSectionsAndRetriesWithoutEncodingAgain) {
    ReplyServer server(json::array({{{"status", 500}, {"body", "<html>busy</html>"}}, show_reply("/dj/set/")}));
    const fs::path take = take_with_tracklist("set", 250, 240);
    ASSERT_TRUE(bus_.store("mixcloud_token", TOKEN));
    ASSERT_TRUE(bus_.store("mixcloud_client_secret", SECRET));
    auto app = open(server.url());
    open_first_take(*app);
    ASSERT_TRUE(app->click("Upload to Mixcloud"));
    ASSERT_TRUE(app->wait_widget("Upload"));

    // The copy is written first; a second press meanwhile is refused.
    ASSERT_TRUE(app->click("Upload"));
    std::vector<std::string> labels;
    bool refused_while_running = false;
    ASSERT_TRUE(wait_until([&] {
        const auto label = app->widget("job-label");
        if (label && (labels.empty() || labels.back() != label->label)) labels.push_back(label->label);
        if (label && label->label == "Writing the 320 kbps copy" && !refused_while_running) {
            refused_while_running = app->click("Upload") && status_is(*app, "Wait until the current task finishes.");
        }
        return app->status() == "Mixcloud sent an unreadable reply.";
    }, WHOLE_COPY)) << app->status().value_or("");
    // The button's own label may show for a frame before the job's first message.
    ASSERT_FALSE(labels.empty());
    EXPECT_NE(std::find(labels.begin(), labels.end(), "Writing the 320 kbps copy"), labels.end())
        << fmt::format("{}", fmt::join(labels, " | "));
    EXPECT_TRUE(refused_while_running);
    const fs::path mp3 = sets() / "set.mp3";
    ASSERT_TRUE(fs::is_regular_file(mp3));
    EXPECT_FALSE(fs::exists(sets() / "set.leveled.mp3"));
    struct stat before {};
    ASSERT_EQ(::stat(mp3.c_str(), &before), 0);

    // Again: the copy is sent as it is.
    ASSERT_TRUE(app->wait_widget("Upload"));
    ASSERT_TRUE(wait_until([&] { return !app->widget("job-label"); }));
    ASSERT_TRUE(app->click("Upload"));
    const std::string address = without_slash(server.url()) + "/dj/set/";
    ASSERT_TRUE(status_is(*app, "Uploaded. " + address + " is on the clipboard.")) << app->status().value_or("");
    saw(*app);
    struct stat after {};
    ASSERT_EQ(::stat(mp3.c_str(), &after), 0);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

    // The show's address is on the clipboard.
    ASSERT_TRUE(wait_until([&] {
        return vantorell_testing::shell(fmt::format("DISPLAY={} xclip -o -selection clipboard", x_.display())).out == address;
    }));

    // The form: the caption as name, the post as description, 200 sections in whole seconds.
    ASSERT_EQ(server.requests(), 2);
    const json form = server.request(2)["form"];
    std::map<std::string, std::string> fields;
    for (const auto& f : form["fields"]) {
        if (f.contains("value")) fields[f["name"]] = f["value"];
    }
    EXPECT_EQ(fields["name"], "set");
    const std::size_t sections = static_cast<std::size_t>(std::count_if(
        fields.begin(), fields.end(), [](const auto& f) { return f.first.ends_with("-start_time"); }));
    EXPECT_EQ(sections, 200u);
    EXPECT_EQ(fields["sections-64-start_time"], "61");
    EXPECT_EQ(fields["sections-199-song"], "Title 200");
    // The post under the caption (the take's name, then its day); the upload is given all 250
    // lines and the service takes the first 1000 characters of them.
    const std::string& description = fields["description"];
    EXPECT_TRUE(description.starts_with("set\n")) << description;
    EXPECT_NE(description.find("\n\n00:00:00 Artist 1 - Title 1\n00:00:00 Artist 2 - Title 2\n"), std::string::npos)
        << description;
    EXPECT_EQ(description.size(), 1000u);  // ASCII: characters are bytes
    EXPECT_EQ(vantorell_testing::run({"cmp", server.file(2).string(), mp3.string()}).exit_code, 0);
    EXPECT_NE(server.request(2)["path"].get<std::string>().find(TOKEN), std::string::npos);
    expect_no_secrets(*app);
}

TEST_F(MixcloudPanels, UploadNeedsATracklist) {
    ReplyServer server(json::array({show_reply("/dj/set/")}));
    const fs::path take = sets() / "bare.wav";
    vantorell_testing::must(fmt::format("sox -n -r 44100 -c 2 -b 16 {} synth 2 sine 440", quote(take.string())));
    ASSERT_TRUE(bus_.store("mixcloud_token", TOKEN));
    auto app = open(server.url());
    open_first_take(*app);
    ASSERT_TRUE(app->click("Upload to Mixcloud"));
    ASSERT_TRUE(app->click("Upload"));
    ASSERT_TRUE(status_is(*app, "add a track before uploading")) << app->status().value_or("");
    EXPECT_EQ(server.requests(), 0);
}

}  // namespace
}  // namespace vantorell_ui::gui_testing
