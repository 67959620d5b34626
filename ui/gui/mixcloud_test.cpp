// The Mixcloud panel of the Tracks tab as a user meets it: connecting through a
// stand-in browser and a scripted Mixcloud on 127.0.0.1, the token in a real keyring, uploading a
// take opened from the Sets tab. No token or secret may show
// up in the program's standard error, its preference file, a status line or the screen.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "capture/pulse_testing.h"
#include "library/export.h"
#include "online/mixcloud.h"
#include "online/server_testing.h"
#include "ui/testing/gui_testing.h"

namespace vantorell_ui::gui_testing {
namespace {

using json = nlohmann::json;
using vantorell_capture::virtual_devices::PulseServer;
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

    // The program with Mixcloud at `service`, at the window's first size.
    std::unique_ptr<Desktop> start(const std::string& service, std::map<std::string, std::string> env = {}) {
        const char* path = std::getenv("PATH");
        env.insert({{"DBUS_SESSION_BUS_ADDRESS", bus_.address()},
                    {"PATH", bin().string() + ":" + (path ? path : "/usr/bin:/bin")},
                    {"VANTORELL_MIXCLOUD_URL", without_slash(service)},
                    {"VANTORELL_MIXCLOUD_API_URL", without_slash(service)}});
        auto app = std::make_unique<Desktop>(x_, dir_.path(), DesktopOptions{.env = env});
        EXPECT_TRUE(app->ready()) << app->log();
        return app;
    }
    // The same, made taller.
    std::unique_ptr<Desktop> open(const std::string& service) {
        auto app = start(service);
        // Under the playback panel the Mixcloud panel's buttons lie below the window's first 820 points.
        EXPECT_TRUE(app->resize(980, 1000));
        return app;
    }
    // Clicks a button of the Mixcloud panel once, wherever the page has it.
    static bool press(Desktop& app, const std::string& id) {
        return app.wait_widget(id) && scroll_to(app, id) && click_when_still(app, id);
    }
    // Shows the Mixcloud panel of the open take and presses Upload once.
    static void upload_once(Desktop& app) {
        if (!app.widget("mixcloud-app-id")) {
            ASSERT_TRUE(press(app, "Upload to Mixcloud"));
        }
        ASSERT_TRUE(press(app, "Upload"));
    }
    // ffprobe's length of an audio file in seconds, or -1.
    static double probed_seconds(const fs::path& file) {
        const auto result = vantorell_testing::run(
            {"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "default=nw=1:nk=1", file.string()});
        return result.exit_code == 0 && !result.out.empty() ? std::stod(result.out) : -1.0;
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

// A failure of the transfer: that Mixcloud could not be reached, the short reason and what to do,
// in a DJ's words: without the address it asked, its port, or the HTTP library's terms.
void expect_unreachable(const std::string& status, const std::string& service) {
    EXPECT_EQ(status, "Mixcloud could not be reached: no connection could be made. Check the internet connection and try "
                      "again.");
    EXPECT_EQ(status.find(without_slash(service)), std::string::npos) << status;
    EXPECT_EQ(status.find("(hidden)"), std::string::npos) << status;
    EXPECT_LT(status.size(), 200u) << status;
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
    expect_unreachable(status, nowhere);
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
    ASSERT_TRUE(wait_until([&] { return app->status().value_or("").starts_with("Mixcloud could not be reached"); },
                           WHOLE_COPY))
        << app->status().value_or("");
    saw(*app);
    expect_unreachable(app->status().value_or(""), nowhere);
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
    const std::string shown = "Refused: [31m red  evil  nul";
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
    // The bar while the copy is written: it moves with the copy.
    std::vector<double> copy_bar;
    bool pressed_while_running = false;
    bool refused_while_running = false;
    ASSERT_TRUE(wait_until([&] {
        const auto doc = app->probe();
        const auto label = doc ? Desktop::find_widget(*doc, "job-label") : std::nullopt;
        const auto bar = doc ? Desktop::find_widget(*doc, "job-progress") : std::nullopt;
        if (label && (labels.empty() || labels.back() != label->label)) labels.push_back(label->label);
        if (label && label->label == "Writing the 320 kbps copy" && bar && bar->value &&
            (copy_bar.empty() || copy_bar.back() != std::stod(*bar->value))) {
            copy_bar.push_back(std::stod(*bar->value));
        }
        if (label && label->label == "Writing the 320 kbps copy" && !pressed_while_running) {
            pressed_while_running = true;
            refused_while_running = app->click("Upload") && status_is(*app, "Wait until the current task finishes.");
        }
        return app->status() == "Mixcloud had a problem on its side (HTTP 500). Try again later.";
    }, WHOLE_COPY)) << app->status().value_or("");
    // The button's own label may show for a frame before the job's first message.
    ASSERT_FALSE(labels.empty());
    EXPECT_NE(std::find(labels.begin(), labels.end(), "Writing the 320 kbps copy"), labels.end())
        << fmt::format("{}", fmt::join(labels, " | "));
    EXPECT_TRUE(refused_while_running);
    // Each step's bar moves by its own progress: the copy's rises from near its start.
    EXPECT_GE(copy_bar.size(), 3u) << fmt::format("{}", fmt::join(copy_bar, " "));
    EXPECT_TRUE(std::is_sorted(copy_bar.begin(), copy_bar.end())) << fmt::format("{}", fmt::join(copy_bar, " "));
    EXPECT_LT(copy_bar.empty() ? 1.0 : copy_bar.front(), 0.5) << fmt::format("{}", fmt::join(copy_bar, " "));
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

// Mixcloud's refusal of the token says what to do about it, in the DJ's words, and keeps the
// token where it is (forgetting it is the DJ's choice).
TEST_F(MixcloudPanels, ARefusedTokenAsksToConnectAgain) {
    const json refused = {{"status", 401},
                          {"body", json{{"error", {{"type", "OAuthException"}, {"message", "Invalid access token"}}}}.dump()}};
    ReplyServer server(json::array({refused}));
    take_with_tracklist("set", 2, 3);
    ASSERT_TRUE(bus_.store("mixcloud_token", TOKEN));
    auto app = start(server.url());
    open_first_take(*app);
    ASSERT_NO_FATAL_FAILURE(upload_once(*app));
    ASSERT_TRUE(wait_until([&] { return app->status().value_or("").starts_with("Mixcloud no"); }, WHOLE_COPY))
        << app->status().value_or("");
    saw(*app);
    EXPECT_EQ(app->status(), "Mixcloud no longer accepts this connection. Press Forget Mixcloud and connect again.");
    EXPECT_EQ(server.requests(), 1);
    EXPECT_EQ(bus_.lookup("mixcloud_token"), TOKEN);
    expect_no_secrets(*app);
}

// A browser that cannot be started is said, with the authorization page to open by hand.
TEST_F(MixcloudPanels, ABrowserThatDoesNotStartGivesTheAddressToOpenByHand) {
    // An opener that finds no browser, as xdg-open says it: status 3.
    write_file(bin() / "xdg-open", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$0.args\"; done\nexit 3\n");
    ReplyServer server(json::array({token_reply(TOKEN)}));
    auto app = start(server.url());
    ASSERT_TRUE(show_tab(*app, "Tracks"));
    ASSERT_TRUE(status_is(*app, "this computer has no output for playback")) << app->status().value_or("");
    ASSERT_TRUE(press(*app, "Upload to Mixcloud"));
    ASSERT_TRUE(app->wait_widget("mixcloud-app-id"));
    fill(*app, "mixcloud-app-id", "app");
    ASSERT_TRUE(press(*app, "Connect"));
    const std::string page = without_slash(server.url()) + "/oauth/authorize?client_id=app";
    ASSERT_TRUE(status_is(*app, "The browser did not start. Open " + page + " by hand.")) << app->status().value_or("");
    EXPECT_EQ(browser_args(), page + "\n");
    EXPECT_EQ(server.requests(), 0);
}

// The rules warning holds for the list it warned about: an edit since asks again, and a second
// press on the list as warned sends it.
TEST_F(MixcloudPanels, AWarningHoldsOnlyForTheListItWarnedAbout) {
    ReplyServer server(json::array({show_reply("/dj/five/")}));
    const fs::path take = sets() / "five.wav";
    vantorell_testing::must(fmt::format("sox -n -r 44100 -c 2 -b 16 {} synth 5 sine 440", quote(take.string())));
    Tracklist five = numbered(5, 5000);
    for (auto& s : five.segments) s.artist = "Same";
    ASSERT_TRUE(vantorell_library::exports::write_sidecars(take, five));
    ASSERT_TRUE(bus_.store("mixcloud_token", TOKEN));
    auto app = start(server.url());
    open_first_take(*app);

    const std::string again = ". Press Upload again to send it as it is.";
    const auto warned = [&] {
        const std::string s = app->status().value_or("");
        return s.starts_with("\u26a0 Mixcloud: ") && s.ends_with(again);
    };
    ASSERT_NO_FATAL_FAILURE(upload_once(*app));
    ASSERT_TRUE(wait_until(warned)) << app->status().value_or("");
    const std::string warning = *app->status();
    EXPECT_FALSE(warning.ends_with(".." + again.substr(1))) << warning;

    // One title changed: the list is no longer the one warned about.
    ASSERT_TRUE(type_into(*app, "row0:title", "Changed Title"));
    ASSERT_TRUE(wait_until([&] { return vantorell_library::exports::read_sidecar(take)->segments[0].title == "Changed Title"; }));
    // Another status first, so that the next one is seen to come. The page is turned back to its
    // top, where the export row lies clear of the status band.
    const auto [width, height] = app->size();
    app->xdotool(fmt::format("mousemove --window {} {} {} click --repeat 10 4", app->window(), width / 2, height / 2));
    ASSERT_TRUE(press(*app, "Copy for Mixcloud"));
    ASSERT_TRUE(wait_until([&] { return app->status() && !warned(); })) << app->status().value_or("");
    ASSERT_TRUE(press(*app, "Upload"));
    ASSERT_TRUE(wait_until([&] { return warned() || app->widget("job-label") || server.requests() > 0; }))
        << app->status().value_or("");
    EXPECT_TRUE(warned()) << app->status().value_or("");
    EXPECT_FALSE(app->widget("job-label"));
    EXPECT_EQ(server.requests(), 0);

    // Pressed again on the list as warned: sent.
    ASSERT_TRUE(press(*app, "Upload"));
    ASSERT_TRUE(wait_until([&] { return app->status().value_or("").starts_with("Uploaded. "); }, WHOLE_COPY))
        << app->status().value_or("");
    EXPECT_EQ(server.requests(), 1);
    expect_no_secrets(*app);
}

// An MP3 made for an earlier upload, before the take was last written, is not the take: the
// upload makes it again, whole, and sends that.
TEST_F(MixcloudPanels, AnUploadCopyOlderThanTheTakeIsMadeAgain) {
    ReplyServer server(json::array({show_reply("/dj/set/")}));
    const fs::path take = take_with_tracklist("set", 2, 6);
    const fs::path mp3 = sets() / "set.mp3";
    vantorell_testing::must(fmt::format("sox -n -r 44100 -c 2 {} synth 2 sine 440", quote(mp3.string())));
    fs::last_write_time(mp3, fs::last_write_time(take) - std::chrono::minutes(1));
    ASSERT_TRUE(bus_.store("mixcloud_token", TOKEN));
    auto app = start(server.url());
    open_first_take(*app);
    ASSERT_NO_FATAL_FAILURE(upload_once(*app));
    ASSERT_TRUE(wait_until([&] { return app->status().value_or("").starts_with("Uploaded. "); }, WHOLE_COPY))
        << app->status().value_or("");
    ASSERT_EQ(server.requests(), 1);
    EXPECT_NEAR(probed_seconds(server.file(1)), probed_seconds(take), 0.1);
    EXPECT_EQ(vantorell_testing::run({"cmp", server.file(1).string(), mp3.string()}).exit_code, 0);
    expect_no_secrets(*app);
}

// A take recorded from a private PulseAudio server, Mixcloud at 127.0.0.1, levelling switched off
// so that only the upload makes a copy.
class MixcloudRecording : public MixcloudPanels {
protected:
    void SetUp() override {
        MixcloudPanels::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        VANTORELL_REQUIRE_PULSE(pulse_);
        playing_.emplace(PulseServer::start_playing("stereo_bus", 2, "synth 600 sine 1000 vol 0.5"));
        fs::create_directories(prefs_file().parent_path());
        write_file(prefs_file(), json{{"output_dir", sets().string()}, {"level_and_match", false}}.dump());
    }

    PulseServer pulse_;
    std::optional<PulseServer::Playback> playing_;
};

// While a take records, the Sets tab lists it as recording, Open shows it as the running take,
// and Upload sends nothing; once stopped, the upload holds the whole take.
TEST_F(MixcloudRecording, ATakeStillRecordingIsNeitherPlayedNorSentAndIsSentWholeOnceStopped) {
    ReplyServer server(json::array({show_reply("/dj/set/")}));
    ASSERT_TRUE(bus_.store("mixcloud_token", TOKEN));
    auto app = start(server.url(), {{"PULSE_SERVER", std::getenv("PULSE_SERVER")}});
    ASSERT_TRUE(wait_until([&] {
        const auto meter = app->widget("meter-left");
        return meter && meter->value && std::stod(*meter->value) > -12.0;
    }));
    ASSERT_TRUE(click_when_still(*app, "record-stop"));
    ASSERT_TRUE(wait_until([&] { return label_of(*app, "record-stop") == "Stop"; })) << app->status().value_or("");
    ASSERT_TRUE(wait_until([&] { return seconds_of(label_of(*app, "clock")) >= 3; }));

    // Listed as recording, with its clock.
    ASSERT_TRUE(show_tab(*app, "Sets"));
    const std::string recording = "Recording now  \u00b7  ";
    ASSERT_TRUE(wait_until([&] {
        const std::string details = label_of(*app, "set-details:0");
        return details.starts_with(recording) && seconds_of(details.substr(recording.size())) >= 3;
    })) << label_of(*app, "set-details:0");
    EXPECT_EQ(value_of(*app, "set-name:0"), "set");

    // Opened: the running take, not its partial file.
    ASSERT_TRUE(click_when_still(*app, "set-open:0"));
    ASSERT_TRUE(wait_until([&] { return app->tab() == "Tracks" && app->widget("running-take"); })) << app->tab();
    EXPECT_FALSE(app->widget("Play"));
    EXPECT_FALSE(app->widget("waveform"));

    // A list written by hand, then Upload: refused while the take records.
    ASSERT_TRUE(press(*app, "Write the tracklist by hand"));
    ASSERT_TRUE(press(*app, "Add track"));
    ASSERT_TRUE(app->wait_widget("row0:start"));
    ASSERT_NO_FATAL_FAILURE(upload_once(*app));
    ASSERT_TRUE(status_is(*app, "Stop the recording before uploading it.")) << app->status().value_or("");
    EXPECT_EQ(server.requests(), 0);
    EXPECT_FALSE(fs::exists(sets() / "set.mp3"));

    // Stopped, opened and sent: the MP3 Mixcloud receives is as long as the take.
    ASSERT_TRUE(show_tab(*app, "Record"));
    ASSERT_TRUE(wait_until([&] { return seconds_of(label_of(*app, "clock")) >= 6; }));
    ASSERT_TRUE(click_when_still(*app, "record-stop"));
    ASSERT_TRUE(wait_until([&] { return label_of(*app, "record-stop") == "Record"; })) << app->status().value_or("");
    ASSERT_TRUE(show_tab(*app, "Sets"));
    ASSERT_TRUE(wait_until([&] { return !label_of(*app, "set-details:0").starts_with("Recording"); }));
    ASSERT_TRUE(click_when_still(*app, "set-open:0"));
    ASSERT_TRUE(wait_until([&] { return app->tab() == "Tracks" && app->widget("Play"); })) << app->tab();
    ASSERT_NO_FATAL_FAILURE(upload_once(*app));
    ASSERT_TRUE(wait_until([&] { return app->status().value_or("").starts_with("Uploaded. "); }, WHOLE_COPY))
        << app->status().value_or("");
    ASSERT_EQ(server.requests(), 1);
    const double take_seconds = probed_seconds(sets() / "set.wav");
    EXPECT_GE(take_seconds, 6.0);
    EXPECT_NEAR(probed_seconds(server.file(1)), take_seconds, 0.1);
    expect_no_secrets(*app);
}

// A take the console tool records into the window's folder is listed as being recorded and does
// not open; once the console has finished it, it opens, plays and is sent whole.
TEST_F(MixcloudRecording, ATakeTheConsoleRecordsOpensOnlyOnceFinishedAndIsSentWhole) {
    ReplyServer server(json::array({show_reply("/dj/console/")}));
    ASSERT_TRUE(bus_.store("mixcloud_token", TOKEN));
    auto app = start(server.url(), {{"PULSE_SERVER", std::getenv("PULSE_SERVER")}});
    const fs::path take = sets() / "console.wav";
    Helper console(helper_options({VANTORELL_BINARY, "record", "-d", "Monitor of Stereo_Bus", "--seconds", "600", "-o",
                                   take.string()},
                                  {{"PULSE_SERVER", std::getenv("PULSE_SERVER")}}));
    ASSERT_TRUE(console.wait_for_line("ctrl-c stops the take")) << console.failure();
    ASSERT_TRUE(console.wait_until([&] { return console.err().find("\r00:00:02  peak") != std::string::npos; }))
        << printed(console);

    // Listed as being recorded; Open says why it does not open.
    ASSERT_TRUE(show_tab(*app, "Sets"));
    ASSERT_TRUE(wait_until([&] { return value_of(*app, "set-name:0") == "console"; })) << value_of(*app, "set-name:0").value_or("");
    const std::string recording = "Being recorded  \u00b7  it opens once the recording stops";
    ASSERT_TRUE(wait_until([&] { return label_of(*app, "set-details:0") == recording; })) << label_of(*app, "set-details:0");
    ASSERT_TRUE(click_when_still(*app, "set-open:0"));
    ASSERT_TRUE(status_is(*app, "console is still being recorded. Open it once the recording stops."))
        << app->status().value_or("");
    EXPECT_EQ(app->tab(), "Sets");
    EXPECT_FALSE(app->widget("Play"));

    // Ended with ctrl-c: the row shows the finished take by itself.
    console.signal(SIGINT);
    ASSERT_EQ(console.wait_for_exit(), 0) << printed(console);
    ASSERT_TRUE(wait_until([&] {
        const std::string details = label_of(*app, "set-details:0");
        return !details.empty() && details != recording;
    })) << label_of(*app, "set-details:0");
    ASSERT_TRUE(click_when_still(*app, "set-open:0"));
    ASSERT_TRUE(wait_until([&] { return app->tab() == "Tracks" && app->widget("Play"); })) << app->tab();
    ASSERT_TRUE(press(*app, "Write the tracklist by hand"));
    ASSERT_TRUE(press(*app, "Add track"));
    ASSERT_TRUE(app->wait_widget("row0:start"));
    ASSERT_NO_FATAL_FAILURE(upload_once(*app));
    ASSERT_TRUE(wait_until([&] { return app->status().value_or("").starts_with("Uploaded. "); }, WHOLE_COPY))
        << app->status().value_or("");
    ASSERT_EQ(server.requests(), 1);
    const double take_seconds = probed_seconds(take);
    EXPECT_GE(take_seconds, 2.0);
    EXPECT_NEAR(probed_seconds(server.file(1)), take_seconds, 0.1);
    expect_no_secrets(*app);
}

// The status line speaks of what is in front of the DJ: a rule's warning goes once the list no
// longer breaks the rule, a new upload runs under nothing said before it, and opening a take
// replaces what was said of another. Mixcloud's rate limit says when to try again. The window
// plays on a private sound server.
TEST_F(MixcloudRecording, AStatusLineGoesWithWhatItSpeaksOf) {
    const json rate_limited = {
        {"status", 403},
        {"body", json{{"error", {{"type", "RateLimitException"}, {"message", "You are being rate limited."}}}}.dump()}};
    json slow = show_reply("/dj/four/");
    slow["delay"] = 3;
    ReplyServer server(json::array({rate_limited, slow}));
    // A take whose list has four records in a row by one artist, and a take whose list cannot be read.
    const fs::path four = sets() / "four.wav";
    vantorell_testing::must(fmt::format("sox -n -r 44100 -c 2 -b 16 {} synth 8 sine 440", quote(four.string())));
    Tracklist list = numbered(4, 8000);
    for (auto& s : list.segments) s.artist = "Same";
    ASSERT_TRUE(vantorell_library::exports::write_sidecars(four, list));
    const fs::path damaged = sets() / "damaged.wav";
    vantorell_testing::must(fmt::format("sox -n -r 44100 -c 2 -b 16 {} synth 2 sine 440", quote(damaged.string())));
    write_file(sets() / "damaged.json", "{\"mix_duration_ms\": 1,");
    ASSERT_TRUE(bus_.store("mixcloud_token", TOKEN));
    // A sound server to play on: the player has nothing to say of its own.
    auto app = start(server.url(), {{"PULSE_SERVER", std::getenv("PULSE_SERVER")}});
    ASSERT_TRUE(open_take(*app, "four"));
    ASSERT_TRUE(app->wait_widget("Play"));

    // Warned of the run of four; the fourth record's artist changed, the warning goes.
    ASSERT_NO_FATAL_FAILURE(upload_once(*app));
    const std::string again = " Press Upload again to send it as it is.";
    ASSERT_TRUE(wait_until([&] { return app->status().value_or("").ends_with(again); })) << app->status().value_or("");
    const std::string warning = *app->status();
    ASSERT_TRUE(type_into(*app, "row3:artist", "Other"));
    ASSERT_TRUE(wait_until([&] { return vantorell_library::exports::read_sidecar(four)->segments[3].artist == "Other"; }));
    EXPECT_TRUE(wait_until([&] { return app->status() != warning; })) << "still: " << warning;

    // Rate limited: said with when to try again.
    ASSERT_TRUE(press(*app, "Upload"));
    ASSERT_TRUE(wait_until([&] { return app->status().value_or("").starts_with("Mixcloud refused the upload"); }, WHOLE_COPY))
        << app->status().value_or("");
    const std::string refused = *app->status();
    EXPECT_EQ(refused, "Mixcloud refused the upload: You are being rate limited. Try again in a few minutes.");

    // Pressed again: the upload runs under nothing said before it.
    ASSERT_TRUE(press(*app, "Upload"));
    std::set<std::string> during;
    ASSERT_TRUE(wait_until([&] {
        const auto doc = app->probe();
        if (doc && Desktop::find_widget(*doc, "job-label")) {
            const auto status = Desktop::find_widget(*doc, "status");
            during.insert(status ? status->label : "");
        }
        return app->status().value_or("").starts_with("Uploaded. ");
    }, WHOLE_COPY)) << app->status().value_or("");
    EXPECT_FALSE(during.empty()) << "the upload was not seen running";
    EXPECT_FALSE(during.contains(refused)) << "the upload ran under: " << refused;
    ASSERT_EQ(server.requests(), 2);

    // The damaged take's line, in a DJ's words; then the healthy take opened shows none of it.
    ASSERT_TRUE(open_take(*app, "damaged"));
    ASSERT_TRUE(wait_until([&] { return app->status().value_or("").contains("damaged.json"); })) << app->status().value_or("");
    EXPECT_TRUE(app->status().value_or("").starts_with("damaged.json could not be read as a tracklist")) << *app->status();
    EXPECT_FALSE(app->status().value_or("").contains(sets().string())) << *app->status();
    ASSERT_TRUE(open_take(*app, "four"));
    EXPECT_TRUE(app->settled_probe([&](const json& doc) {
        const auto status = Desktop::find_widget(doc, "status");
        return !status || !status->label.contains("damaged.json");
    })) << app->status().value_or("");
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
