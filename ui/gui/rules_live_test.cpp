// The Tracks tab's Mixcloud side while a take records, on a private PulseAudio server: with the
// rules check open, Mark pressed at each record change and the artists typed as the take runs,
// the status line warns before a rule breaks and names the rule once it does; the running take's
// list is not uploaded, but an earlier take opened during the take is, its address shows, and the
// take's levelling follows it.
#include <algorithm>
#include <cstdio>
#include <set>

#include "capture/pulse_testing.h"
#include "online/server_testing.h"
#include "ui/testing/gui_testing.h"

namespace vantorell_ui::gui_testing {
namespace {

using json = nlohmann::json;
using vantorell_capture::virtual_devices::PulseServer;
using vantorell_online::testing::ReplyServer;
using vantorell_testing::quote;
using vantorell_testing::TempDir;

const std::string TOKEN = "TOKENQXWZKJV";

class DuringATake : public ::testing::Test {
protected:
    void SetUp() override {
        VANTORELL_REQUIRE_X(x_);
        VANTORELL_REQUIRE_PULSE(pulse_);
        fs::create_directories(sets());
    }

    fs::path sets() const { return dir_.path() / "home" / "Music" / "Vantorell"; }

    // Brings the widget into sight, clicks it once and waits for `done`.
    static bool click_until(Desktop& app, const std::string& id, const std::function<bool()>& done) {
        if (done()) return true;
        return scroll_to(app, id) && gui_testing::click_until(app, id, done);
    }
    // A taller window than the first start gives, so the rows below the rules check need less
    // scrolling.
    static void make_tall(Desktop& app) {
        app.xdotool(fmt::format("windowsize {} 980 1000", app.window()));
        ASSERT_TRUE(wait_until([&] { return app.size().second == 1000; }));
    }
    // Turns the mouse wheel over the window until the widget lies wholly inside it, clear of the
    // card's lower edge.
    static bool scroll_to(Desktop& app, const std::string& id) {
        return wait_until([&] {
            const auto w = app.widget(id);
            const auto [width, height] = app.size();
            if (!w || height <= 0) return false;
            if (id.starts_with("tab:")) return true;
            // The card scrolls under the wordmark, the tagline and the status band, which end 176
            // pixels down.
            constexpr double top = 180;
            if (w->y >= top && w->y + w->h <= height - 48) return true;
            app.xdotool(fmt::format("mousemove --window {} {} {} click {}", app.window(), width / 2, height / 2,
                                    w->y < top ? 4 : 5));
            wait_until([&] {
                const auto now = app.widget(id);
                return !now || now->y != w->y;
            }, std::chrono::seconds(2));
            return false;
        });
    }

    // The rules check switched on, then a take started on the default input.
    void start_take(Desktop& app) {
        ASSERT_TRUE(show_tab(app, "Tracks"));
        ASSERT_TRUE(click_until(app, "rules-toggle", [&] { return label_of(app, "rules-toggle") == "Hide Mixcloud Check"; }));
        ASSERT_TRUE(show_tab(app, "Record"));
        ASSERT_TRUE(click_until(app, "record-stop", [&] { return label_of(app, "record-stop") == "Stop"; }))
            << app.status().value_or("");
    }
    // Mark k of the take, two seconds after the one before; the status it left once row k shows.
    std::string mark(Desktop& app, int k) {
        EXPECT_TRUE(show_tab(app, "Record"));
        EXPECT_TRUE(wait_until([&] { return seconds_of(label_of(app, "clock")) >= 2 * k; }));
        const std::string row = fmt::format("row{}:start", k);
        // Each Mark says where it was made, seconds after the one before: a new status is the sign
        // that the click counted.
        const std::string before = app.status().value_or("");
        EXPECT_TRUE(click_until(app, "Mark", [&] { return app.status().value_or("") != before; }));
        EXPECT_TRUE(show_tab(app, "Tracks"));
        // The tab draws the rows in sight: the wheel brings the new one up.
        EXPECT_TRUE(scroll_to(app, row)) << "no row after Mark " << k;
        EXPECT_FALSE(app.widget(fmt::format("row{}:start", k + 1))) << "Mark " << k;
        return app.status().value_or("");
    }
    // Types an artist into a row on the Tracks tab and leaves the field, which commits the row.
    static void name(Desktop& app, int row, const std::string& artist) {
        ASSERT_TRUE(show_tab(app, "Tracks"));
        const std::string id = fmt::format("row{}:artist", row);
        ASSERT_TRUE(scroll_to(app, id));
        ASSERT_TRUE(click_until(app, id, [&] { return app.widget(id) && app.widget(id)->selected; }));
        std::string erase = "End";
        for (int i = 0; i < 16; ++i) erase += " BackSpace";
        ASSERT_TRUE(app.key(erase));
        ASSERT_TRUE(wait_until([&] { return value_of(app, id) == ""; })) << id;
        ASSERT_TRUE(app.type(artist));
        ASSERT_TRUE(wait_until([&] { return value_of(app, id) == artist; })) << value_of(app, id).value_or("-");
        // Away from every widget, right of the hint above the rows.
        const auto hint = app.wait_widget("tracks-hint");
        ASSERT_TRUE(hint);
        // The field, once left, is drawn only while its row is in sight.
        ASSERT_TRUE(click_until(app, "tracks-hint", [&] {
            const auto field = app.widget(id);
            return !field || !field->selected;
        }));
    }
    void stop(Desktop& app) {
        ASSERT_TRUE(show_tab(app, "Record"));
        // A take with marks opens on the Tracks tab once it has ended.
        ASSERT_TRUE(click_until(app, "record-stop", [&] { return app.tab() == "Tracks"; }));
        ASSERT_TRUE(wait_until([&] { return fs::exists(sets() / "set.json"); }));
    }

    TempDir dir_;
    Xvfb x_{dir_.path()};
    PulseServer pulse_;
};

TEST_F(DuringATake, TheThirdRecordByOneArtistWarnsAndTheFourthTypedInBreaksARule) {
    auto tone = PulseServer::start_playing("stereo_bus", 2, "synth 600 sine 440 vol 0.3");
    Desktop app(x_, dir_.path(), {.env = {{"PULSE_SERVER", std::getenv("PULSE_SERVER")}}});
    ASSERT_TRUE(app.ready()) << app.log();
    ASSERT_NO_FATAL_FAILURE(make_tall(app));
    ASSERT_NO_FATAL_FAILURE(start_take(app));

    EXPECT_TRUE(mark(app, 1).starts_with("Marked at "));
    ASSERT_NO_FATAL_FAILURE(name(app, 0, "A"));
    ASSERT_NO_FATAL_FAILURE(name(app, 1, "A"));  // the record playing now
    const std::string second = mark(app, 2);
    EXPECT_TRUE(second.starts_with("Marked at ")) << second;  // two of four
    ASSERT_NO_FATAL_FAILURE(name(app, 2, "A"));
    EXPECT_EQ(mark(app, 3), "\u26a0 Mixcloud proximity: 3 of 4 tracks from A. One more will restrict this mix.");

    // The fourth in a row, named while it plays: the status names the broken rule at once.
    ASSERT_NO_FATAL_FAILURE(name(app, 3, "A"));
    ASSERT_TRUE(wait_until([&] { return app.status().value_or("").starts_with("\u26a0 Mixcloud: 4 consecutive tracks by A. "); }))
        << app.status().value_or("");
    // The panel above the rows shows the new check from the next frame.
    EXPECT_TRUE(wait_until([&] { return label_of(app, "rules-line:0") == "\u2717 Fails Mixcloud rules"; }))
        << label_of(app, "rules-line:0");
    ASSERT_NO_FATAL_FAILURE(stop(app));
    // The names typed during the take are the saved list's.
    EXPECT_EQ(vantorell_testing::run({"jq", "-r", "[.segments[].artist] | join(\"|\")", (sets() / "set.json").string()}).out,
              "A|A|A|A\n");
}

TEST_F(DuringATake, AnUploadStartedDuringATakeShowsItsAddressThenTheTakeIsLevelled) {
    SessionBus bus(dir_.path(), dir_.path() / "home", SessionBus::Keyring::Unlocked);
    ASSERT_TRUE(bus.running()) << bus.failure();
    ASSERT_TRUE(bus.store("mixcloud_token", TOKEN));
    // Mixcloud takes its time to answer, so the take is stopped while the upload runs.
    ReplyServer server(json::array({{{"status", 200}, {"delay", 4}, {"body", json{{"result", {{"key", "/dj/set/"}}}}.dump()}}}));
    std::string service = server.url();
    service.pop_back();
    // An earlier take, raw, opened from the Sets tab: the upload sends its plain MP3 copy.
    vantorell_testing::must(fmt::format("sox -q -n -r 44100 -c 2 -b 16 {} synth 20 sine 440 gain -n -6",
                                        quote((sets() / "set.wav").string())));
    auto tone = PulseServer::start_playing("stereo_bus", 2, "synth 600 sine 440 vol 0.3");
    Desktop app(x_, dir_.path(),
                {.env = {{"PULSE_SERVER", std::getenv("PULSE_SERVER")},
                         {"DBUS_SESSION_BUS_ADDRESS", bus.address()},
                         {"VANTORELL_MIXCLOUD_URL", service},
                         {"VANTORELL_MIXCLOUD_API_URL", service}}});
    ASSERT_TRUE(app.ready()) << app.log();
    ASSERT_NO_FATAL_FAILURE(make_tall(app));
    ASSERT_TRUE(open_take(app));

    ASSERT_NO_FATAL_FAILURE(start_take(app));
    EXPECT_FALSE(mark(app, 1).empty());
    // The list on show is the running take's: it cannot go out with the earlier take's audio.
    ASSERT_TRUE(click_until(app, "Upload to Mixcloud", [&] { return app.widget("Upload").has_value(); }));
    const std::string refused = "Stop the recording before uploading it.";
    ASSERT_TRUE(click_until(app, "Upload", [&] { return app.status() == refused; })) << app.status().value_or("");
    EXPECT_FALSE(app.widget("job-label"));

    // The earlier take opened again during the take, a track added to its list: that goes out.
    ASSERT_TRUE(open_take(app, "set"));
    ASSERT_TRUE(click_until(app, "Add track", [&] { return app.widget("row0:start").has_value(); }));
    ASSERT_TRUE(wait_until([&] { return fs::exists(sets() / "set.json"); }));
    ASSERT_TRUE(click_until(app, "Upload", [&] { return app.widget("job-label").has_value(); }));

    // The take's Stop stays open while the upload runs.
    ASSERT_TRUE(show_tab(app, "Record"));
    const auto stop_button = app.widget("record-stop");
    ASSERT_TRUE(stop_button);
    EXPECT_TRUE(stop_button->enabled);
    EXPECT_TRUE(app.widget("job-label")) << "the upload ended before the take was stopped";
    ASSERT_TRUE(click_until(app, "record-stop", [&] { return label_of(app, "record-stop") != "Stop"; }));

    // What the window shows from here on: first the upload's answer, then the levelling. The
    // answer speaks of the earlier take while the stopped one is on show: it names it.
    const std::string address = service + "/dj/set/";
    const std::string uploaded = "set: Uploaded. " + address + " is on the clipboard.";
    // Each text with the poll at which it first showed.
    std::map<std::string, int> seen;
    int poll = 0;
    const auto note = [&](const std::string& text) {
        if (!text.empty()) seen.emplace(text, poll);
    };
    const auto all_seen = [&] {
        std::string out;
        for (const auto& [text, at] : seen) out += fmt::format("{} @{} | ", text, at);
        return out;
    };
    const fs::path leveled = sets() / "set-2.leveled.wav";
    ASSERT_TRUE(wait_until([&] {
        ++poll;
        const auto doc = app.probe();
        if (!doc) return false;
        if ((*doc).contains("status") && (*doc)["status"].is_string()) note((*doc)["status"].get<std::string>());
        if (const auto job = Desktop::find_widget(*doc, "job-label")) note(job->label);
        if (fs::exists(leveled)) note("(levelled copy on disk)");
        return seen.contains(uploaded) && fs::exists(leveled) && !Desktop::find_widget(*doc, "job-label");
    }, std::chrono::minutes(4))) << all_seen();
    // The job opens with "leveling {take}" and then says "Leveling the take"; a short take on a busy
    // machine can be levelled between two looks, and then the levelled copy is what shows it ran.
    const std::string opening = "leveling " + (sets() / "set-2.wav").string();
    int levelled_at = seen["(levelled copy on disk)"];
    for (const std::string& text : {opening, std::string("Leveling the take")}) {
        if (seen.contains(text)) levelled_at = std::min(levelled_at, seen[text]);
    }
    EXPECT_LE(seen[uploaded], levelled_at) << all_seen();

    // Sent: the earlier take's copy, under its name.
    ASSERT_EQ(server.requests(), 1);
    EXPECT_EQ(vantorell_testing::run({"cmp", server.file(1).string(), (sets() / "set.mp3").string()}).exit_code, 0);
    std::map<std::string, std::string> fields;
    const json sent = server.request(1);
    for (const auto& f : sent["form"]["fields"]) {
        if (f.contains("value")) fields[f["name"].get<std::string>()] = f["value"].get<std::string>();
    }
    EXPECT_EQ(fields["name"], "set");
    EXPECT_TRUE(fields.contains("sections-0-start_time"));
    EXPECT_FALSE(fields.contains("sections-1-start_time"));
    EXPECT_EQ(vantorell_testing::run({"soxi", "-c", leveled.string()}).out, "2\n");
    // Each take keeps its own list: the earlier one its added track, the new one its two marks.
    const auto count = [](const fs::path& json) {
        return vantorell_testing::run({"jq", ".segments | length", json.string()}).out;
    };
    EXPECT_EQ(count(sets() / "set.json"), "1\n");
    EXPECT_EQ(count(sets() / "set-2.json"), "2\n");
    EXPECT_EQ(app.log().find(TOKEN), std::string::npos);
}

} // namespace
} // namespace vantorell_ui::gui_testing
