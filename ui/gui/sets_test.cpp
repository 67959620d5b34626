// The Sets tab and the Tracks tab's export row and history import as a user meets them: takes
// listed from the recordings folder, opened and renamed; the clipboard read with xclip while the
// window runs; the image saved; Serato sessions from the home folder; a rekordbox export chosen
// through a stand-in file dialog.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "library/export.h"
#include "ui/testing/gui_testing.h"

namespace vantorell_ui::gui_testing {
namespace {

using vantorell_testing::quote;
using vantorell_testing::read_file;
using vantorell_testing::TempDir;
using vantorell_testing::write_file;

// The first test writes this list beside the levelled copy and also formats it itself, so the
// texts expected on the clipboard come from the same data that was put on disk.
vantorell_fingerprint::Tracklist two_tracks() { return sure_tracks(2, 125'000); }

// Each test gets its own temporary home and its own X server. Tests put their files in place first
// and call open() after that, so the window starts with them already there.
class SetsWindow : public ::testing::Test {
protected:
    void SetUp() override {
        VANTORELL_REQUIRE_X(x_);
        // A missing xclip fails the test where CI is set and skips it elsewhere. Both macros
        // return from SetUp, and GoogleTest then leaves out the test body.
        if (!vantorell_testing::have_program("xclip")) {
            if (std::getenv("CI") != nullptr) FAIL() << "xclip is not installed";
            GTEST_SKIP() << "xclip is not installed";
        }
        // sox does not create folders, so the tests that synthesise takes need this one
        // beforehand.
        fs::create_directories(takes_);
    }

    // Starts the window, with env as extra settings for its process. The readiness check is an
    // EXPECT because ASSERT needs a function returning void; after a failure the caller therefore
    // still gets the object and goes on.
    std::unique_ptr<Desktop> open(std::map<std::string, std::string> env = {}) {
        auto app = std::make_unique<Desktop>(x_, dir_.path(), DesktopOptions{.env = env});
        EXPECT_TRUE(app->ready()) << app->log();
        return app;
    }

    // The text the window holds on the CLIPBOARD selection.
    std::string clipboard() const {
        // DISPLAY points xclip at this test's own X server. The owner of a selection has to answer
        // the request, so the timeout keeps a window that does not respond from hanging the test.
        // The output is returned untrimmed, since callers compare the whole text.
        return vantorell_testing::shell(fmt::format("DISPLAY={} timeout 10 xclip -o -selection clipboard -t UTF8_STRING",
                                                    x_.display()))
            .out;
    }

    // Polls until the status line equals the text; having no status at all counts as unequal. It
    // cannot tell a new message from the same one left over from an earlier action, so use it
    // where the expected text differs from the last.
    bool status_is(Desktop& app, const std::string& text) {
        return wait_until([&] { return app.status() == text; });
    }

    // The UTC day of a file's modification time, as `date` writes it.
    static std::string day_of(const fs::path& path) {
        // With -u the day does not depend on the machine's time zone, and %-d drops the leading
        // zero: "5 Mar", not "05 Mar".
        auto day = vantorell_testing::shell(fmt::format("date -u -r {} '+%-d %b %Y'", quote(path.string()))).out;
        while (!day.empty() && day.back() == '\n') day.pop_back();
        return day;
    }

    // The order of these members matters: the paths and the X server are initialised from dir_, so
    // it must come first. Destruction runs backwards, so the X server goes before the folder it
    // was given.
    TempDir dir_;
    fs::path home_ = dir_.path() / "home";
    fs::path takes_ = home_ / "Music" / "Vantorell";
    Xvfb x_{dir_.path()};
};

// The steps build on each other: the rename at the end expects files that only the copies and the
// saved image have put beside the take, so they must run before it.
TEST_F(SetsWindow, OpenCopySaveAndRenameATake) {
    vantorell_testing::must(fmt::format("sox -n -r 8000 -c 1 -t wav {} synth 0.5 sine 440", quote((takes_ / "set-2.wav").string())));
    vantorell_testing::must(fmt::format("sox -n -r 8000 -c 1 -t wav {} synth 0.5 sine 440", quote((takes_ / "set-2.leveled.wav").string())));
    const auto list = two_tracks();
    // Only the levelled copy gets a list here. A set-2.json found later must have been written by
    // the window.
    ASSERT_TRUE(vantorell_library::exports::write_sidecars(takes_ / "set-2.leveled.wav", list));
    auto app = open();

    ASSERT_TRUE(show_tab(*app, "Sets"));
    const auto details = app->wait_widget("set-details:0");
    ASSERT_TRUE(details);
    // The takes last half a second, which in whole seconds reads 00:00:00. The day is that of the
    // plain take, not of its levelled copy.
    EXPECT_EQ(details->label, fmt::format("{}  \u00b7  00:00:00  \u00b7  Leveled", day_of(takes_ / "set-2.wav")));
    EXPECT_EQ(app->widget("set-name:0")->value, "set-2");

    // Open: the levelled copy's list comes up on the Tracks tab.
    ASSERT_TRUE(open_take(*app));
    ASSERT_TRUE(wait_until([&] { return app->widget("Copy for Mixcloud").has_value(); }));
    const std::string day = day_of(takes_ / "set-2.wav");

    ASSERT_TRUE(app->click("Copy for Mixcloud"));
    ASSERT_TRUE(status_is(*app, "Copied. Paste it into Mixcloud.")) << app->status().value_or("");
    // The expected text comes from the library's own formatter, so the comparison checks which
    // list, title and day the window used, not the layout of the text.
    const std::string post = vantorell_library::exports::format_post(list, "set-2", day);
    EXPECT_TRUE(wait_until([&] { return clipboard() == post; })) << clipboard();

    ASSERT_TRUE(app->click("Copy for YouTube"));
    ASSERT_TRUE(status_is(*app, "Copied. Paste it into the YouTube description. The first time is 0:00."));
    const std::string youtube = vantorell_library::exports::format_youtube(list, "set-2", day);
    EXPECT_TRUE(wait_until([&] { return clipboard() == youtube; })) << clipboard();
    // Each copy saved the list beside the take.
    EXPECT_TRUE(fs::exists(takes_ / "set-2.json"));

    ASSERT_TRUE(app->click("Save image"));
    const fs::path image = takes_ / "set-2.tracklist.png";
    ASSERT_TRUE(status_is(*app, "Tracklist image  " + image.string())) << app->status().value_or("");
    // Pillow reads the size back from the saved file. Python prints the width and height with a
    // space between and a newline after, hence the exact string below.
    const auto size = vantorell_testing::run(
        {"/usr/bin/python3", "-c", "import sys; from PIL import Image; print(*Image.open(sys.argv[1]).size)", image.string()});
    EXPECT_EQ(size.out, "1080 288\n") << size.err;

    // Rename: the take and everything of it move; the open take follows.
    ASSERT_TRUE(show_tab(*app, "Sets"));
    ASSERT_TRUE(app->click("set-name:0"));
    // The condition itself presses the keys, so each poll is another try. End puts the caret
    // behind the name, and eight backspaces are more than the five characters of "set-2"; on an
    // empty field the extra ones do nothing.
    ASSERT_TRUE(wait_until([&] {
        app->key("End BackSpace BackSpace BackSpace BackSpace BackSpace BackSpace BackSpace BackSpace");
        return app->widget("set-name:0")->value == "";
    }));
    ASSERT_TRUE(wait_until([&] { return app->widget("set-name:0")->value == ""; }));
    ASSERT_TRUE(app->type("gig night"));
    ASSERT_TRUE(wait_until([&] { return app->widget("set-name:0")->value == "gig night"; }));
    ASSERT_TRUE(app->click("set-rename:0"));
    ASSERT_TRUE(status_is(*app, "Renamed to gig night.")) << app->status().value_or("");
    // The leveled files come from the setup above. The test itself wrote no list files or image
    // for the plain take, so those names exist only if the window saved them and the rename
    // carried them along.
    for (const char* name : {"gig night.wav", "gig night.json", "gig night.txt", "gig night.cue", "gig night.tracklist.png",
                             "gig night.leveled.wav", "gig night.leveled.json", "gig night.leveled.cue"}) {
        EXPECT_TRUE(fs::exists(takes_ / name)) << name;
    }
    EXPECT_FALSE(fs::exists(takes_ / "set-2.wav"));
    // A cue sheet names its audio file inside, so moving it is not enough: its FILE line has to be
    // rewritten as well, or it would point to a recording that is gone.
    EXPECT_NE(read_file(takes_ / "gig night.cue").find("FILE \"gig night.wav\""), std::string::npos);
    ASSERT_TRUE(wait_until([&] { return app->widget("set-name:0") && app->widget("set-name:0")->value == "gig night"; }));

    // The copies now carry the new name.
    ASSERT_TRUE(show_tab(*app, "Tracks"));
    ASSERT_TRUE(app->click("Copy for YouTube"));
    // The clipboard still holds the previous YouTube text, which begins with "set-2", so this wait
    // can only end once the new copy has arrived.
    EXPECT_TRUE(wait_until([&] { return clipboard().starts_with("gig night\n"); })) << clipboard();
}

// A list that belongs to the levelled copy (the copy chosen as the recording, its list written by
// hand): the Mixcloud text is titled with the file's own name, ".leveled" and all, the YouTube
// text with the take's caption without it. (A take opened on the Sets tab keeps its list on the
// take itself, so there both read "set-2", as above.)
TEST_F(SetsWindow, ALevelledCopysListIsCopiedUnderItsOwnNameForMixcloudAndTheTakesForYouTube) {
    const fs::path leveled = takes_ / "set-2.leveled.wav";
    vantorell_testing::must(fmt::format("sox -n -r 8000 -c 1 -t wav {} synth 0.5 sine 440", quote((takes_ / "set-2.wav").string())));
    vantorell_testing::must(fmt::format("sox -n -r 8000 -c 1 -t wav {} synth 0.5 sine 440", quote(leveled.string())));
    // A stand-in file dialog that answers the levelled copy.
    const fs::path bin = dir_.path() / "bin";
    fs::create_directories(bin);
    write_file(bin / "zenity", fmt::format("#!/bin/sh\nprintf '%s\\n' {}\n", quote(leveled.string())));
    ::chmod((bin / "zenity").c_str(), 0755);
    auto app = open({{"PATH", bin.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")}});

    ASSERT_TRUE(show_tab(*app, "Identify"));
    ASSERT_TRUE(app->click("Choose recording\u2026"));
    ASSERT_TRUE(wait_until([&] {
        const auto name = app->widget("take-name");
        return name && name->label == "set-2.leveled.wav";
    })) << app->log();
    ASSERT_TRUE(show_tab(*app, "Tracks"));
    ASSERT_TRUE(app->click("Write the tracklist by hand"));
    ASSERT_TRUE(wait_until([&] { return app->widget("track-count").has_value(); }));
    ASSERT_TRUE(app->click("Add track"));
    const fs::path json = takes_ / "set-2.leveled.json";
    // That the file exists is not enough: the wait goes on until the expected digits are in it, so
    // the list read back below is not one from an earlier save.
    ASSERT_TRUE(wait_until([&] { return fs::exists(json) && read_file(json).find("30000") != std::string::npos; }))
        << app->status().value_or("");
    // The window chose the values of the added track, so the expected texts are built from the
    // list it saved rather than from one made up here.
    const auto list = vantorell_library::exports::read_sidecar(leveled);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->segments.size(), 1u);
    const std::string day = day_of(leveled);

    ASSERT_TRUE(app->click("Copy for Mixcloud"));
    ASSERT_TRUE(status_is(*app, "Copied. Paste it into Mixcloud.")) << app->status().value_or("");
    EXPECT_TRUE(wait_until([&] { return clipboard() == vantorell_library::exports::format_post(*list, "set-2.leveled", day); }))
        << clipboard();
    // This checks the title without the formatter. The newline matters more for YouTube below:
    // "set-2" alone would also match "set-2.leveled".
    EXPECT_TRUE(clipboard().starts_with("set-2.leveled\n")) << clipboard();

    ASSERT_TRUE(app->click("Copy for YouTube"));
    ASSERT_TRUE(status_is(*app, "Copied. Paste it into the YouTube description. The first time is 0:00."));
    EXPECT_TRUE(wait_until([&] { return clipboard() == vantorell_library::exports::format_youtube(*list, "set-2", day); }))
        << clipboard();
    EXPECT_TRUE(clipboard().starts_with("set-2\n")) << clipboard();
    EXPECT_FALSE(fs::exists(takes_ / "set-2.json")) << "the list is the levelled copy's, not the take's";
}

TEST_F(SetsWindow, ASeratoSessionFromTheHomeFolderFillsTheTracklist) {
    const fs::path sessions = home_ / "Music" / "_Serato_" / "History" / "Sessions";
    fs::create_directories(sessions);
    // Two plays joined into one session file; the track count at the end expects both.
    write_file(sessions / "12.session", serato_play("Arlo Venn", "Night Ferry", 1000) + serato_play("Sola", "Dub", 1180));
    auto app = open();
    ASSERT_TRUE(show_tab(*app, "Tracks"));
    ASSERT_TRUE(app->click("Import history"));
    const auto session = app->wait_widget("history-session:0");
    ASSERT_TRUE(session);
    EXPECT_EQ(session->label, "12.session");
    // Checked only after a session row has appeared. Before the panel is drawn the widget would be
    // missing anyway and the check would prove nothing.
    EXPECT_FALSE(app->widget("history-none"));
    ASSERT_TRUE(app->click("history-session:0"));
    ASSERT_TRUE(status_is(*app, "Times come from when Serato played each track. Drag a boundary if the recording started later."))
        << app->status().value_or("");
    ASSERT_TRUE(wait_until([&] { return app->widget("track-count").has_value(); }));
    EXPECT_TRUE(app->widget("track-count")->label.starts_with("2 tracks")) << app->widget("track-count")->label;
    EXPECT_FALSE(app->widget("history-hint"));
}

TEST_F(SetsWindow, ARekordboxExportChosenInTheDialogAndItsCancel) {
    const fs::path xml = dir_.path() / "history.xml";
    write_file(xml, TWO_PLAYS_REKORDBOX_XML);
    // A stand-in dialog: logs its arguments, then answers what the answer file says (nothing: cancel).
    const fs::path bin = dir_.path() / "bin";
    fs::create_directories(bin);
    const fs::path answer = dir_.path() / "answer";
    const fs::path calls = dir_.path() / "zenity-calls";
    // The arguments are logged one per line. A missing or empty answer file gives exit status 1,
    // as zenity does on cancel. The file is looked at on every call, so the test can go from
    // cancelling to choosing while the window runs.
    write_file(bin / "zenity", fmt::format("#!/bin/sh\nprintf '%s\\n' \"$@\" >> {}\n[ -s {} ] || exit 1\ncat {}\n",
                                           quote(calls.string()), quote(answer.string()), quote(answer.string())));
    ::chmod((bin / "zenity").c_str(), 0755);
    const std::string path = bin.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    auto app = open({{"PATH", path}});
    ASSERT_TRUE(show_tab(*app, "Tracks"));
    ASSERT_TRUE(app->click("Import history"));
    EXPECT_TRUE(app->wait_widget("history-none")) << "no Serato sessions in this home";

    // Cancelled: nothing changes, the panel stays open and the window takes input again.
    ASSERT_TRUE(app->click("Rekordbox XML\u2026"));
    ASSERT_TRUE(wait_until([&] { return read_file(calls).find("--file-filter=Rekordbox XML | *.xml") != std::string::npos; }))
        << read_file(calls);
    // The script logs its arguments before it exits, so the log alone does not show that the
    // dialog is over. The checks below wait for the button to be enabled again.
    ASSERT_TRUE(wait_until([&] {
        const auto button = app->widget("Rekordbox XML\u2026");
        return button && button->enabled;
    }));
    EXPECT_NE(app->status().value_or(""), "Rekordbox times are each track's length, stacked from the start. Drag a boundary if the mix differs.");
    EXPECT_TRUE(app->widget("history-hint"));
    EXPECT_FALSE(app->widget("track-count"));

    // A non-empty answer file makes the same script succeed on the next click. It prints the path
    // with a newline, as zenity does.
    write_file(answer, xml.string() + "\n");
    ASSERT_TRUE(app->click("Rekordbox XML\u2026"));
    ASSERT_TRUE(status_is(*app, "Rekordbox times are each track's length, stacked from the start. Drag a boundary if the mix differs."))
        << app->status().value_or("") << "\n" << app->log();
    ASSERT_TRUE(wait_until([&] { return app->widget("track-count").has_value(); }));
    EXPECT_TRUE(app->widget("track-count")->label.starts_with("2 tracks")) << app->widget("track-count")->label;
}

} // namespace
} // namespace vantorell_ui::gui_testing
