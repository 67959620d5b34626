// Frames of the application without a window: start-up state, the first frame's preference save,
// dialogs, the clipboard, the microphone states and the repaint requests.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <thread>

#include "capture/device_fake.h"
#include "fingerprint/index.h"
#include "testing/testing.h"
#include "ui/app.h"
#include "ui/testing/frame_testing.h"
#include "ui/host.h"
#include "ui/poll.h"
#include "ui/probe.h"

namespace vantorell_ui {
namespace {

namespace fs = std::filesystem;
using frame_testing::Headless;
using frame_testing::MemoryKeychain;
using frame_testing::RecordingHost;
using frame_testing::EnvOverride;
using std::chrono::milliseconds;
using vantorell_capture::device::FakeDevice;
using vantorell_capture::device::FakeHost;
using vantorell_capture::device::SampleFormat;
using vantorell_testing::TempDir;

// The uid is what a device is later known by: the preferences keep it behind a prefix, so uid "b"
// is stored as "fake:b". One configuration is enough here: 44100 to 96000 Hz, two channels, F32.
FakeDevice stereo_device(const std::string& uid, const std::string& name) {
    FakeDevice device;
    device.uid = uid;
    device.name = name;
    device.configs = {{44100, 96000, 2, SampleFormat::F32, 0, 0}};
    return device;
}

// Gives each test an application with its own temporary home, an in-memory keychain and a host
// that records what it is asked. Member order matters: home_ comes before the override that points
// HOME at it, and the application, a local of the test body, is gone before the fakes it uses.
class Frames : public ::testing::Test {
protected:
    // Creates the application without running a frame. Start-up already lists the devices and
    // reads the environment, so a test sets devices_, mic_ and its overrides before calling this.
    std::unique_ptr<VantorellApp> start() {
        Services services = frame_testing::quiet_services(devices_, keychain_);
        services.mic = mic_;
        return VantorellApp::create(services);
    }
    fs::path prefs_file() const { return home_.path() / ".vantorell" / "ui.json"; }

    TempDir home_;
    EnvOverride env_home_{"HOME", home_.path().c_str()};
    // No library is named by the environment, so the totals do not depend on the machine the tests
    // run on.
    EnvOverride env_library_{"VANTORELL_LIBRARY", std::nullopt};
    EnvOverride env_dunrif_library_{"DUNRIF_LIBRARY", std::nullopt};
    FakeHost devices_;
    MemoryKeychain keychain_;
    mic::Bridge mic_;
    Headless imgui_;
    RecordingHost host_;
};

TEST_F(Frames, StartsOnTheRecordTabWithoutAStatusLine) {
    auto app = start();
    EXPECT_EQ(app->tab, 0);
    EXPECT_TRUE(app->hear_leveled);
    EXPECT_FALSE(app->status);
    EXPECT_EQ(app->save_to, (home_.path() / "Music" / "Vantorell" / "set.wav").string());
    EXPECT_EQ(app->library_status, "no library yet — choose the folder you play from and index it");
    // The first frame does the microphone check (step 3); with the default bridge it neither asks
    // nor reports a refusal, and no step leaves a status text.
    imgui_.frame(*app, host_);
    EXPECT_FALSE(app->status);
    EXPECT_TRUE(app->mic_checked);
    EXPECT_FALSE(app->mic_asking || app->mic_denied);
}

TEST_F(Frames, WithoutDevicesTheFirstFrameWritesNoPreferences) {
    auto app = start();
    // With no device to choose nothing marks the preferences dirty, so step 18 skips save_prefs()
    // and no file appears.
    imgui_.frame(*app, host_);
    EXPECT_TRUE(app->devices.empty());
    EXPECT_FALSE(fs::exists(prefs_file()));
}

TEST_F(Frames, WithADeviceTheFirstFrameWritesThePreferencesWithTheDefaultDeviceChosen) {
    devices_.devices_list = {stereo_device("a", "Mixer A"), stereo_device("b", "Mixer B")};
    devices_.default_uid = "b";
    auto app = start();
    ASSERT_EQ(app->devices.size(), 2u);
    // Choosing the default device at start-up only marks the preferences; the file is written at
    // the end of the first frame, which also clears the mark.
    EXPECT_TRUE(app->prefs_dirty);
    imgui_.frame(*app, host_);
    EXPECT_FALSE(app->prefs_dirty);
    ASSERT_TRUE(fs::exists(prefs_file()));
    // jq reads the file independently of the program's own parser. With -r it prints the bare
    // string and a newline, hence "fake:b\n".
    EXPECT_EQ(vantorell_testing::run({"jq", "-r", ".device_id", prefs_file().string()}).out, "fake:b\n");
}

TEST_F(Frames, AListingFailureIsKeptAndThePreferencesStay) {
    devices_.enumeration_fails = true;
    auto app = start();
    EXPECT_TRUE(app->devices.empty());
    EXPECT_TRUE(app->devices_error);
    // Not dirty means step 18 has nothing to save, so a failed listing does not overwrite the
    // device chosen in an earlier run.
    EXPECT_FALSE(app->prefs_dirty);
}

TEST_F(Frames, AnEmptyLibraryShowsZeroTotals) {
    const fs::path library = home_.path() / "empty.vantorell";
    // An index with no tracks is still a library: the file exists, so the text gives zero totals
    // and not the "no library yet" hint.
    ASSERT_TRUE(vantorell_fingerprint::Index().save(library));
    // Replaces the fixture's override for this test, and has to be in place before start() because
    // the library is looked up at start-up.
    EnvOverride env("VANTORELL_LIBRARY", library.c_str());
    auto app = start();
    EXPECT_EQ(app->library_status, "0 tracks  ·  0 fingerprints");
}

TEST_F(Frames, TheLibraryTotalsCountedOffTheWindowThreadArriveInALaterFrame) {
    // Built by hand and not through quiet_services(), so the count really runs on its own thread.
    // The release check and the keychain thread are off because either could keep frames coming
    // and spoil the idle check at the end.
    Services services;
    services.devices = &devices_;
    services.keychain = &keychain_;
    services.release_check = false;
    services.keychain_thread = false;
    auto app = VantorellApp::create(services);
    // While the count runs every frame asks to be called again.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Runs frames as the window would until step 8b takes the result and empties library_totals.
    // The deadline turns a count that never ends into a failed expectation instead of a hang.
    while (app->library_totals && std::chrono::steady_clock::now() < deadline) {
        const auto within = imgui_.frame(*app, host_);
        // The frame just run may itself have taken the result, and then it need not ask for
        // another. Only a frame that leaves the count open must ask, within half a second.
        if (app->library_totals) {
            EXPECT_TRUE(within && *within <= milliseconds(500));
        }
        std::this_thread::sleep_for(milliseconds(1));
    }
    EXPECT_FALSE(app->library_totals);
    EXPECT_EQ(app->library_status, "no library yet — choose the folder you play from and index it");
    // Once the answer is in, pending() has nothing left to wait for and the window goes back to
    // sleep.
    EXPECT_EQ(imgui_.frame(*app, host_), std::nullopt);
}

TEST_F(Frames, AnIdleWindowAsksForNoFrames) {
    auto app = start();
    // Two frames let start-up settle: a card that changes height asks for one more frame at its
    // new size. The third frame shows the lasting state.
    imgui_.frame(*app, host_);
    imgui_.frame(*app, host_);
    EXPECT_EQ(imgui_.frame(*app, host_), std::nullopt);
}

// Puts an open channel in `slot` and hands back its sender, which keeps the answer coming.
template <class T>
std::shared_ptr<void> awaiting(Awaited<T>& slot) {
    auto [sender, receiver] = vantorell_base::Channel<T>::make();
    // The slot takes the receiver, which makes pending() true without any background work being
    // started.
    slot.emplace(std::move(receiver));
    // shared_ptr<void> still destroys the real Sender type, so slots with different answer types
    // fit one function signature. Dropping the pointer closes the channel, and the next poll would
    // then empty the slot.
    return std::make_shared<typename vantorell_base::Channel<T>::Sender>(std::move(sender));
}

// Each background answer, while awaited, keeps frames coming; once none is, the window is idle.
TEST_F(Frames, EveryAwaitedAnswerKeepsFramesComing) {
    struct Case {
        const char* name;
        std::function<std::shared_ptr<void>(VantorellApp&)> await;
    };
    const Case cases[] = {
        {"waveform scan", [](VantorellApp& app) { return awaiting(app.wave_scan); }},
        {"microphone answer", [](VantorellApp& app) { return awaiting(app.mic_answer); }},
        {"Mixcloud exchange", [](VantorellApp& app) { return awaiting(app.mixcloud_exchange); }},
        {"rekordbox read", [](VantorellApp& app) { return awaiting(app.rekordbox_read); }},
        {"Serato read", [](VantorellApp& app) { return awaiting(app.serato_read); }},
        {"length count", [](VantorellApp& app) { return awaiting(app.length_count); }},
        {"release check", [](VantorellApp& app) { return awaiting(app.update_check); }},
        {"update", [](VantorellApp& app) { return awaiting(app.upgrade); }},
        {"library totals", [](VantorellApp& app) { return awaiting(app.library_totals); }},
    };
    auto app = start();
    imgui_.frame(*app, host_);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each round must start idle, or a slot left over from the round before would be what
        // keeps the frames coming.
        ASSERT_FALSE(app->pending());
        EXPECT_EQ(imgui_.frame(*app, host_), std::nullopt);
        // Held until the end of the round: without a living sender the frame below would find the
        // channel closed and stop waiting.
        const auto sender = c.await(*app);
        EXPECT_TRUE(app->pending());
        const auto within = imgui_.frame(*app, host_);
        EXPECT_TRUE(within && *within <= milliseconds(500));
        EXPECT_TRUE(app->pending()) << "nothing answered yet";
        // A case knows only how to fill its own slot, so every slot in the table is emptied here.
        // A slot added to the table needs its reset in this list too.
        app->wave_scan.reset();
        app->mic_answer.reset();
        app->mixcloud_exchange.reset();
        app->rekordbox_read.reset();
        app->serato_read.reset();
        app->length_count.reset();
        app->update_check.reset();
        app->upgrade.reset();
        app->library_totals.reset();
    }
    EXPECT_FALSE(app->pending());
    EXPECT_EQ(imgui_.frame(*app, host_), std::nullopt);
}

TEST_F(Frames, ClipboardTextIsHandedOverOnce) {
    auto app = start();
    app->clipboard = "https://www.mixcloud.com/dj/show/";
    // Step 14 hands the text to the host and empties the field. The second frame shows it is not
    // sent again, since the host records each call.
    imgui_.frame(*app, host_);
    imgui_.frame(*app, host_);
    EXPECT_EQ(host_.clipboard, std::vector<std::string>{"https://www.mixcloud.com/dj/show/"});
    EXPECT_FALSE(app->clipboard);
}

TEST_F(Frames, ClosingAfterAnUpdateDrawsNothingMore) {
    auto app = start();
    app->close_after_update = true;
    // With no take running, step 1 closes the host and returns before any later step, so
    // main_view() is not reached. A live take would hold the closing back.
    imgui_.frame(*app, host_);
    EXPECT_TRUE(host_.closed);
}

TEST_F(Frames, TheSaveDialogSetsFormatFolderAndName) {
    struct Case {
        const char* raw_format;
        fs::path chosen;
        const char* raw_after;
        fs::path save_to;
    };
    // A known extension sets the format and the path stays as chosen: "night.aif" gives "aiff",
    // and "night.FLAC" keeps its capitals. Otherwise the current raw format supplies the
    // extension, so "night" under "flac" becomes "night.flac". An unknown extension is replaced,
    // not added to: "night.ogg" becomes "night.wav".
    const Case cases[] = {
        {"wav", "/rec/night.aif", "aiff", "/rec/night.aif"},
        {"wav", "/rec/night.FLAC", "flac", "/rec/night.FLAC"},
        {"flac", "/rec/night", "flac", "/rec/night.flac"},
        // The Record tab's format row turns a raw format that is no take format into WAV as soon
        // as it is drawn.
        {"mp3", "/rec/night", "wav", "/rec/night.wav"},
        {"ogg", "/rec/night.ogg", "wav", "/rec/night.wav"},
    };
    for (const Case& c : cases) {
        auto app = start();
        // The cases share one home folder, so start() may read preferences saved by the case
        // before. The fields under test are therefore set after it.
        app->prefs.raw_format = c.raw_format;
        app->save_to = "/old/place/set-4.wav";
        app->browse_save_to = true;
        host_.answers = {c.chosen};
        // This frame only opens the dialog: answers are collected in step 16a, before drawing, and
        // requests are started in step 17, after it.
        imgui_.frame(*app, host_);
        ASSERT_FALSE(host_.dialogs.empty());
        EXPECT_EQ(host_.dialogs.back().kind, DialogRequest::Kind::Save);
        EXPECT_EQ(host_.dialogs.back().suggested_name, "set-4.wav");
        EXPECT_EQ(host_.dialogs.back().filters.size(), 3u);
        EXPECT_FALSE(app->browse_save_to);
        EXPECT_TRUE(host_.dialog_open()) << "answered in a later frame";
        // Step 16a of this second frame takes the answer and applies it before the view is drawn.
        imgui_.frame(*app, host_);
        EXPECT_EQ(app->prefs.raw_format, c.raw_after) << c.chosen;
        EXPECT_EQ(app->save_to, c.save_to.string()) << c.chosen;
        // The chosen file's folder is remembered as the output folder in each case, whether or not
        // the extension was known.
        EXPECT_EQ(app->prefs.output_dir, "/rec");
    }
}

TEST_F(Frames, ACancelledDialogChangesNothingAndTheOthersSetTheirFields) {
    auto app = start();
    const std::string save_to = app->save_to;
    app->browse_save_to = true;
    // An empty answer stands for a cancelled dialog; apply_dialog_answer() returns on it before
    // touching a field.
    host_.answers = {std::nullopt};
    imgui_.frame(*app, host_);
    imgui_.frame(*app, host_);
    EXPECT_EQ(app->save_to, save_to);
    EXPECT_FALSE(app->prefs_dirty);

    app->browse_library = true;
    host_.answers = {fs::path("/music")};
    // Each dialog needs two frames, one to open it and one to answer it. A request made while one
    // is still open is cleared without opening anything.
    imgui_.frame(*app, host_);
    imgui_.frame(*app, host_);
    EXPECT_EQ(app->prefs.library_dir, "/music");
    EXPECT_EQ(host_.dialogs.back().kind, DialogRequest::Kind::Folder);

    app->choose_recording = true;
    host_.answers = {fs::path("/rec/old.mp3")};
    imgui_.frame(*app, host_);
    // Checked between the two frames because the host records a dialog when it starts. The first
    // filter is the widest: it also takes FLAC and M4A, which have no filter of their own.
    EXPECT_EQ(host_.dialogs.back().filters.front().name, "Audio");
    imgui_.frame(*app, host_);
    EXPECT_EQ(app->take, fs::path("/rec/old.mp3"));
}

// A dialog or browser opener that cannot be started says so in the status line, for every request
// that needs one; the window takes input again at once.
TEST_F(Frames, AHelperProgramThatCannotStartIsNamedInTheStatusLine) {
    auto app = start();
    host_.refuse_dialog = "The file dialog needs zenity, which is not installed.";
    // Pointers to the four request flags let one body check each dialog, as they all go through
    // the same start step in update().
    for (bool VantorellApp::*request : {&VantorellApp::browse_save_to, &VantorellApp::browse_library,
                                        &VantorellApp::choose_recording, &VantorellApp::import_rekordbox}) {
        app->status.reset();
        (*app).*request = true;
        imgui_.frame(*app, host_);
        // The text is compared word for word in the frame that set it: window_text() runs before
        // the requests are started, so it has not passed over this status yet.
        EXPECT_EQ(app->status, host_.refuse_dialog);
        // The flag is cleared before the dialog is tried, so a refusal is reported once and not
        // repeated each frame.
        EXPECT_FALSE((*app).*request);
        EXPECT_FALSE(host_.dialog_open());
    }
    EXPECT_TRUE(host_.dialogs.empty());

    // A browser that cannot be started is said, with the address to open by hand: at once when
    // its opener cannot start, a frame later when the opener gives up.
    host_.refuse_open_url = "Opening the browser needs xdg-open (xdg-utils), which is not installed.";
    app->open_page = "https://example.com/release";
    imgui_.frame(*app, host_);
    // The opener's own text comes first, then the address: "{} Open {} by hand."
    EXPECT_EQ(app->status, *host_.refuse_open_url + " Open https://example.com/release by hand.");
    EXPECT_FALSE(app->open_page);
    EXPECT_FALSE(app->browser);

    host_.refuse_open_url.reset();
    // Here the opener starts, so open_url() succeeds and its later answer arrives through
    // app->browser.
    host_.browser_gives_up = "The browser did not start.";
    app->status.reset();
    app->open_page = "https://example.com/authorize?client_id=a";
    imgui_.frame(*app, host_);
    EXPECT_FALSE(app->open_page);
    // update() polls the browser before it handles open_page, so an answer is read in the next
    // frame at the earliest. The address comes from browser_page, as open_page is already empty.
    imgui_.frame(*app, host_);
    EXPECT_EQ(app->status, "The browser did not start. Open https://example.com/authorize?client_id=a by hand.");
    EXPECT_FALSE(app->browser);

    // An opener that did its part says nothing.
    host_.browser_gives_up.reset();
    app->status.reset();
    app->open_page = "https://example.com/release";
    imgui_.frame(*app, host_);
    // An opener that ends without a text leaves a closed channel: there is no value for the status
    // line, but the slot is still emptied, so frames stop waiting on it.
    imgui_.frame(*app, host_);
    EXPECT_FALSE(app->status);
    EXPECT_FALSE(app->browser);
}

TEST_F(Frames, TheSaveDialogOpensInTheFolderOfSaveTo) {
    auto app = start();
    const fs::path folder = home_.path() / "Music" / "Vantorell";
    // The start folder is set only when the directory exists, so the first case needs it on disk.
    // A missing folder and a bare file name both leave it empty.
    fs::create_directories(folder);
    for (const auto& [save_to, start_folder] : std::vector<std::pair<std::string, fs::path>>{
             {(folder / "set-3.wav").string(), folder}, {"/not/there/set.wav", fs::path()}, {"set.wav", fs::path()}}) {
        app->save_to = save_to;
        app->browse_save_to = true;
        host_.answers = {std::nullopt};
        imgui_.frame(*app, host_);
        // Ends the dialog, so that the next round can open its own.
        imgui_.frame(*app, host_);
        ASSERT_FALSE(host_.dialogs.empty());
        EXPECT_EQ(host_.dialogs.back().start_folder, start_folder) << save_to;
        EXPECT_EQ(host_.dialogs.back().suggested_name, fs::path(save_to).filename()) << save_to;
    }
}

// The preference file is replaced only by a frame in which a setting really changed, however
// often a field being typed in marks the preferences dirty.
TEST_F(Frames, ThePreferencesAreWrittenOnlyWhenASettingChanged) {
    devices_.devices_list = {stereo_device("a", "Mixer A")};
    auto app = start();
    imgui_.frame(*app, host_);
    ASSERT_TRUE(fs::exists(prefs_file()));
    // Anything but a regular file counts as the default time, so a vanished file does not throw
    // here and the checks below still give a readable result.
    const auto written = [&] { return fs::status(prefs_file()).type() == fs::file_type::regular ? fs::last_write_time(prefs_file()) : fs::file_time_type(); };
    fs::last_write_time(prefs_file(), fs::file_time_type());  // a time no write gives
    for (int i = 0; i < 5; ++i) {
        // Marking alone leads to write_prefs_file(), which compares the serialised text with
        // prefs_on_disk and returns before saving when they are equal.
        app->prefs_dirty = true;
        imgui_.frame(*app, host_);
    }
    EXPECT_EQ(written(), fs::file_time_type()) << "nothing changed, nothing written";
    app->prefs.leveled_format = "flac";
    app->prefs_dirty = true;
    imgui_.frame(*app, host_);
    EXPECT_NE(written(), fs::file_time_type());
    EXPECT_EQ(vantorell_testing::run({"jq", "-r", ".leveled_format", prefs_file().string()}).out, "flac\n");

    // A file the program read at start-up is not written again until something changes.
    auto again = start();
    // The time is put back after start-up, so what is measured is the frame's own save.
    fs::last_write_time(prefs_file(), fs::file_time_type());
    imgui_.frame(*again, host_);
    EXPECT_EQ(written(), fs::file_time_type());
}

// A save that fails is said once in the status line, and again only after one has succeeded.
TEST_F(Frames, AFailedSaveIsSaidOnce) {
    auto app = start();
    imgui_.frame(*app, host_);
    // This works because no device is listed: the first frame wrote no file, and the path is free
    // for a folder that the save cannot replace.
    fs::create_directories(prefs_file());  // a folder where the file should be
    for (int i = 0; i < 3; ++i) {
        // A different rate each round (44100, 44101, 44102) makes every save a real change, so a
        // silent round is silent because the failure was already told.
        app->prefs.sample_rate = 44100 + i;
        app->prefs_dirty = true;
        // Cleared so that a text found after the frame was set by that frame.
        app->status.reset();
        imgui_.frame(*app, host_);
        if (i == 0) {
            ASSERT_TRUE(app->status);
            EXPECT_TRUE(app->status->starts_with("Your settings could not be saved")) << *app->status;
            // The window's wording leaves out the raw system error code.
            EXPECT_EQ(app->status->find("os error"), std::string::npos) << *app->status;
        } else {
            // The message is evaluated only if the check fails, so the empty status is not
            // dereferenced on the good path.
            EXPECT_FALSE(app->status) << *app->status;
        }
    }
    // The folder is empty, so remove() takes it away and the next save can succeed.
    fs::remove(prefs_file());
    app->prefs.sample_rate = 96000;
    app->prefs_dirty = true;
    imgui_.frame(*app, host_);
    EXPECT_EQ(vantorell_testing::run({"jq", "-r", ".sample_rate", prefs_file().string()}).out, "96000\n");
}

// The status line and the job row come and go without moving anything below them.
TEST_F(Frames, NeitherTheStatusLineNorTheJobRowMovesAWidget) {
    devices_.devices_list = {stereo_device("a", "Mixer A")};
    auto app = start();
    const auto places = [&] {
        // Frames until nothing moves: a card settles its height a frame after its content changed.
        std::map<std::string, std::pair<float, float>> at, last;
        // Stops when two frames in a row give the same positions. The empty start forces at least
        // two frames, and ten is the limit if the layout keeps moving.
        for (int i = 0; i < 10 && (at.empty() || at != last); ++i) {
            last = std::move(at);
            at.clear();
            imgui_.frame(*app, host_);
            for (const auto& w : probe::widgets()) {
                // The two rows under test are left out, since they are meant to come and go. The
                // label is part of the key because an id alone may occur more than once.
                if (w.id != "status" && !w.id.starts_with("job-")) at[w.id + "/" + w.label] = {w.x, w.y};
            }
        }
        return at;
    };
    for (std::uint8_t tab : {0, 1, 2, 3}) {
        app->tab = tab;
        app->status.reset();
        app->job.reset();
        const auto before = places();
        app->status = "Marked at 00:00:02";
        EXPECT_EQ(places(), before) << "status line, tab " << int(tab);
        // The sender stays in scope to the end of the round. If it went away, the job's channel
        // would close while the row is being measured.
        auto [sender, receiver] = vantorell_base::Channel<JobUpdate>::make();
        app->job.emplace(std::move(receiver));
        app->job_label = "leveling /a/long/path/to/the/take/set.wav";
        const auto with_job = places();
        EXPECT_EQ(with_job, before) << "job row, tab " << int(tab);
        // The probe holds the widgets of the latest frame, here the last one places() ran, so the
        // row is looked up without drawing again.
        const auto row = std::find_if(probe::widgets().begin(), probe::widgets().end(),
                                      [](const auto& w) { return w.id == "job-progress"; });
        ASSERT_NE(row, probe::widgets().end());
        // Even with the long path in the label, the row's right edge must stay within 980.
        EXPECT_LE(row->x + row->w, 980.0f);
        EXPECT_GE(row->y, 0.0f);
    }
}

// A microphone bridge whose answers the test scripts.
struct ScriptedMic {
    // Everything is static because the bridge takes plain function pointers, which carry no
    // object. The state therefore outlives a test and is reset in SetUp(). As the tests use it, 0
    // leads to the question, 1 and 2 count as refused, and 3 as allowed.
    static inline int status = 0;
    static inline std::optional<bool> answer;  // sent at once when set; else never
    static inline int requests = 0;
    static int authorization() { return status; }
    static void request(void (*callback)(bool, void*), void* context) {
        ++requests;
        if (answer) {
            // Called before request() returns, so the answer is already waiting when the same
            // frame reaches step 10.
            callback(*answer, context);
        } else {
            // The system never answers: the context is dropped the way a lost callback would be.
            callback_context = context;
            pending = callback;
        }
    }
    // Keeps an unanswered request so that TearDown() can still complete it and release its
    // context.
    static inline void* callback_context = nullptr;
    static inline void (*pending)(bool, void*) = nullptr;
};

class Microphone : public Frames {
protected:
    void SetUp() override {
        ScriptedMic::status = 0;
        ScriptedMic::answer.reset();
        ScriptedMic::requests = 0;
        ScriptedMic::pending = nullptr;
        // Set before the test body runs, because start() passes the bridge on to the application.
        mic_.authorization = &ScriptedMic::authorization;
        mic_.request = &ScriptedMic::request;
    }
    void TearDown() override {
        // The callback owns the context and frees it, so a question left open is answered here.
        // The application is gone by then, which the callback has to tolerate.
        if (ScriptedMic::pending != nullptr) ScriptedMic::pending(false, ScriptedMic::callback_context);
    }
};

TEST_F(Microphone, UndecidedThenAllowed) {
    ScriptedMic::status = 0;
    auto app = start();
    // Stand for meters tried before permission was given. An allowed answer clears both, to "" and
    // 0, so that the metering stream is opened again.
    app->levels_device = "fake:a";
    app->levels_rate = 48000;
    ScriptedMic::answer = true;
    // One frame is enough: step 3 asks, the scripted answer comes at once, and step 10 reads it.
    imgui_.frame(*app, host_);
    EXPECT_EQ(ScriptedMic::requests, 1);
    EXPECT_FALSE(app->mic_asking);
    EXPECT_FALSE(app->mic_denied);
    EXPECT_FALSE(app->mic_answer);
    EXPECT_EQ(app->levels_device, "") << "the meters are opened afresh";
    EXPECT_EQ(app->levels_rate, 0u);
}

TEST_F(Microphone, UndecidedThenRefused) {
    ScriptedMic::answer = false;
    auto app = start();
    imgui_.frame(*app, host_);
    EXPECT_TRUE(app->mic_denied);
    EXPECT_FALSE(app->mic_asking);
    // A refusal does not let the window go idle: a frame is asked for every 500 ms so that a
    // change in the system settings is noticed.
    EXPECT_EQ(imgui_.frame(*app, host_), milliseconds(500)) << "the status is asked again";
    // Allowed later in the settings: the re-check notices without a restart.
    ScriptedMic::status = 3;
    imgui_.frame(*app, host_);
    EXPECT_FALSE(app->mic_denied);
    EXPECT_EQ(ScriptedMic::requests, 1) << "asked once per run";
}

TEST_F(Microphone, TheQuestionStaysOpenUntilTheStatusChanges) {
    auto app = start();
    imgui_.frame(*app, host_);
    EXPECT_TRUE(app->mic_asking);
    EXPECT_FALSE(app->mic_denied);
    EXPECT_EQ(imgui_.frame(*app, host_), milliseconds(500));
    EXPECT_TRUE(app->mic_asking);
    // No answer ever arrives through the callback; the changed status alone has to end the
    // question.
    ScriptedMic::status = 3;
    imgui_.frame(*app, host_);
    EXPECT_FALSE(app->mic_asking);
    EXPECT_FALSE(app->mic_denied);
}

TEST_F(Microphone, DeniedThenAuthorized) {
    ScriptedMic::status = 2;
    auto app = start();
    imgui_.frame(*app, host_);
    EXPECT_TRUE(app->mic_denied);
    // The system has already decided, so the first frame takes the refusal from the status without
    // asking.
    EXPECT_EQ(ScriptedMic::requests, 0);
    ScriptedMic::status = 3;
    imgui_.frame(*app, host_);
    EXPECT_FALSE(app->mic_denied);
    EXPECT_FALSE(app->mic_asking);
}

TEST_F(Microphone, RestrictedCountsAsRefused) {
    ScriptedMic::status = 1;
    auto app = start();
    imgui_.frame(*app, host_);
    EXPECT_TRUE(app->mic_denied);
}

TEST(MicrophoneBridge, AuthorizesAndAnswersTrue) {
    EXPECT_EQ(dunrif_mic_authorization(), 3);
    auto [sender, receiver] = vantorell_base::Channel<bool>::make();
    // The sender is allocated with new because ownership passes through the C-style context
    // pointer; on_done() deletes it after sending.
    dunrif_request_microphone(&mic::platform::on_done, new vantorell_base::Channel<bool>::Sender(std::move(sender)));
    auto polled = poll<bool>(receiver);
    ASSERT_TRUE(polled.value);
    EXPECT_TRUE(*polled.value);
    // Closed means no sender is left, which is how the release of the context can be seen from
    // here.
    EXPECT_TRUE(poll<bool>(receiver).closed()) << "the callback freed the sender";
}

TEST(MicrophoneBridge, ANullContextDoesNothingAndAGoneReceiverIsNoFailure) {
    mic::platform::on_done(true, nullptr);
    auto [sender, receiver] = vantorell_base::Channel<bool>::make();
    { auto gone = std::move(receiver); }
    // A window that closed before the answer came leaves a sender with no receiver. Sending must
    // be harmless then, and the sender is still freed.
    mic::platform::on_done(true, new vantorell_base::Channel<bool>::Sender(std::move(sender)));
}

TEST(Poll, AValueSentJustBeforeTheSenderLeftIsNotLost) {
    auto [sender, receiver] = vantorell_base::Channel<int>::make();
    EXPECT_TRUE(poll<int>(receiver).nothing());
    sender.send(7);
    { auto gone = std::move(sender); }
    // The value has to come out before the closed state does. Callers empty their slot on a closed
    // channel, so the other order would throw the 7 away.
    auto first = poll<int>(receiver);
    ASSERT_TRUE(first.value);
    EXPECT_EQ(*first.value, 7);
    EXPECT_TRUE(poll<int>(receiver).closed());
}

TEST(UpdateUrl, TakesTheEnvironmentWhenItIsText) {
    {
        EnvOverride env("DUNRIF_UPDATE_URL", "");
        EXPECT_EQ(VantorellApp::update_url(), "");
    }
    {
        EnvOverride env("DUNRIF_UPDATE_URL", "http://127.0.0.1:9/manifest.json");
        // A value that is valid text is returned exactly as set, plain http included.
        EXPECT_EQ(VantorellApp::update_url(), "http://127.0.0.1:9/manifest.json");
    }
    {
        // The byte 0xff cannot occur in UTF-8, so this value is not text and the built-in https
        // address is used instead.
        EnvOverride env("DUNRIF_UPDATE_URL", "http://\xff/");
        EXPECT_TRUE(VantorellApp::update_url().ends_with("/vantorell/manifest.json"));
        EXPECT_TRUE(VantorellApp::update_url().starts_with("https://"));
    }
}

} // namespace
} // namespace vantorell_ui
