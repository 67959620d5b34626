// The playback panel in the Tracks tab without a window: a real player on a scripted output, the
// pointer driven through ImGui's input, the waveform of a real file.
#include "ui/playback_panel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "testing/testing.h"
#include "ui/probe.h"
#include "ui/testing/tracklist_testing.h"

namespace vantorell_ui {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using namespace tracklist_testing;

// Which segments get a mark depends on their start, not their place in the list: indexes 0 and 2
// both start at 0 and drop out. The kept marks carry their index in the full list, 1 and 3,
// because the panel hands that key back to say which segment a drag moves.
TEST(BoundaryMarks, EverySegmentThatDoesNotStartAtZero) {
    EXPECT_TRUE(boundary_marks(std::nullopt).empty());
    const auto list = list_of({segment(0, 60000), segment(60000, 90000), segment(0, 10000), segment(90000, 120000)}, 120000);
    EXPECT_EQ(boundary_marks(list), (std::vector<play::WaveMark>{{1, 60000}, {3, 90000}}));
}

// Tenths are rounded half away from zero: 2.25 becomes 22.5, then 23, and reads 2.3; -0.05 reads
// -0.1. For -0.04 the rounding yields a negative zero, which compares equal to zero and is
// replaced before formatting.
TEST(GainNumber, OneDecimalAndNoNegativeZero) {
    const struct {
        float db;
        const char* text;
    } cases[] = {{0.0f, "0.0"}, {-0.0f, "0.0"}, {-0.04f, "0.0"}, {0.04f, "0.0"}, {-0.05f, "-0.1"},
                 {-6.0f, "-6.0"}, {6.0f, "6.0"}, {2.25f, "2.3"}, {-1.5f, "-1.5"}};
    for (const auto& c : cases) EXPECT_EQ(gain_number(c.db), c.text) << c.db;
}

// Drives the panel as a user would: the helpers set ImGui's mouse state and draw a frame so that
// it is read, and the tests then look at the probe's widgets, the application's fields and the
// state the playback thread publishes. That thread runs on its own, so what it changes is awaited
// with wait_for.
class PlaybackPanel : public AppFixture {
protected:
    void SetUp() override {
        AppFixture::SetUp();
        // The 30 seconds are the base of the later numbers: strip positions are fractions of 30000
        // ms.
        vantorell_testing::must(fmt::format("sox -q -n -r 48000 -c 2 {} synth 30 sine 440 gain -6", take().string()));
        app_->take = take();
        app_->hear_leveled = false;
        app_->tab = 1;
    }
    void frame() { imgui_.frame(*app_, host_); }
    // Draws frames while it waits, since loading the file and taking in its waveform happen in the
    // frame loop. The pause between frames leaves time to the other threads, and after 20 seconds
    // the caller's assertion fails.
    bool wait_for(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            frame();
            if (done()) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }
    // A widget without an id is found by its label, which is how the transport button answers to
    // Play or Pause. The result is a copy, so a position taken from it outlasts later frames.
    std::optional<probe::Widget> widget(const std::string& id) const {
        for (const auto& w : probe::widgets()) {
            if (w.id == id || (w.id.empty() && w.label == id)) return w;
        }
        return std::nullopt;
    }
    // The pointer gets a frame over the target before the button goes down. The button stays down
    // until release().
    void press_at(float x, float y) {
        ImGuiIO& io = ImGui::GetIO();
        io.MousePos = ImVec2(x, y);
        frame();
        io.MouseDown[0] = true;
        frame();
    }
    void move_to(float x, float y) {
        ImGui::GetIO().MousePos = ImVec2(x, y);
        frame();
    }
    // The second frame shows the result: a toggle is drawn from the value it had before the click
    // changed it.
    void release() {
        ImGui::GetIO().MouseDown[0] = false;
        frame();
        frame();
    }
    void click(const std::string& id) {
        const auto w = widget(id);
        ASSERT_TRUE(w) << id;
        press_at(w->x + w->w / 2, w->y + w->h / 2);
        release();
    }
    std::uint64_t position() const { return app_->player->shared->position_ms.load(); }

    frame_testing::Headless imgui_;
    frame_testing::RecordingHost host_;
};

TEST_F(PlaybackPanel, PlayPauseAndTheHeardVersion) {
    frame();
    ASSERT_TRUE(widget("Play")) << "nothing plays yet";
    EXPECT_TRUE(widget("hear:raw")->selected);
    EXPECT_FALSE(widget("hear:leveled")->selected);
    EXPECT_EQ(widget("play-position")->label, "00:00:00");
    EXPECT_EQ(widget("play-position")->value, "0");
    // The playback thread ignores Play while it holds no file, so the click waits until the take
    // has been scanned.
    ASSERT_TRUE(wait_for([&] { return app_->wave.has_value(); }));
    click("Play");
    // The label follows the flag the playback thread sets once it handles the command, which can
    // take several frames.
    ASSERT_TRUE(wait_for([&] { return widget("Pause").has_value(); }));
    EXPECT_TRUE(app_->player->shared->playing.load());
    click("Pause");
    ASSERT_TRUE(wait_for([&] { return widget("Play").has_value(); }));
    EXPECT_FALSE(app_->player->shared->playing.load());

    click("hear:leveled");
    EXPECT_TRUE(app_->hear_leveled);
    EXPECT_TRUE(widget("hear:leveled")->selected);
    click("hear:raw");
    EXPECT_FALSE(app_->hear_leveled);
    // The note under the sliders, and the sliders themselves.
    for (const char* band : {"tone:Low", "tone:Mid", "tone:High"}) {
        ASSERT_TRUE(widget(band)) << band;
        EXPECT_EQ(widget(band)->value, "0.0") << band;
    }
}

TEST_F(PlaybackPanel, AClickOnTheWaveformPlaysFromThere) {
    ASSERT_TRUE(wait_for([&] { return app_->wave.has_value() && widget("waveform"); }));
    EXPECT_EQ(app_->wave->duration_ms, 30000u);
    // A loop set by a row's button is cleared by the click.
    app_->player->send({play::Command::Loop{std::pair<std::uint64_t, std::uint64_t>{1000, 2000}}});
    const auto strip = *widget("waveform");
    // Three quarters of 30000 ms is 22500 ms, inside the range checked below.
    press_at(strip.x + strip.w * 0.75f, strip.y + strip.h / 2);
    release();
    ASSERT_TRUE(wait_for([&] { return app_->player->shared->playing.load(); }));
    const std::uint64_t started = position();
    EXPECT_GE(started, 22000u);
    EXPECT_LE(started, 25000u);  // the scripted output runs faster than real time
    // Past 2 s it plays on rather than jumping back to the old loop's start.
    ASSERT_TRUE(wait_for([&] { return position() > started + 300; }));
    EXPECT_GT(position(), 22000u);
    ASSERT_TRUE(wait_for([&] { return widget("play-position")->label != "00:00:00"; }));
}

TEST_F(PlaybackPanel, DraggingABoundaryMovesItAndTheReleaseSaves) {
    app_->replace_tracklist(list_of({segment(0, 10000, "A"), segment(10000, 20000, "B"), segment(20000, 30000, "C")}, 30000),
                            take());
    ASSERT_TRUE(wait_for([&] { return app_->wave.has_value() && widget("waveform"); }));
    // The card settles: a scroll bar comes with the rows in the frame after the strip.
    for (int i = 0; i < 3; ++i) frame();
    const auto strip = *widget("waveform");
    const auto x_of = [&](double ms) { return strip.x + static_cast<float>(ms / 30000.0) * strip.w; };
    const float y = strip.y + strip.h / 2;
    press_at(x_of(20000) + 2, y);
    // Past the drag threshold near the mark, which takes it; then on.
    move_to(x_of(20000) + 9, y);
    EXPECT_EQ(app_->grabbed, 2u);
    move_to(x_of(24000), y);
    EXPECT_EQ(app_->grabbed, 2u);
    EXPECT_TRUE(widget("waveform")->selected);
    move_to(x_of(25000), y);
    // One pixel is the finest step a drag can make: on a strip 600 wide that is 50 ms, plus 1 for
    // rounding.
    EXPECT_NEAR(double(app_->tracklist->segments[2].start_ms), 25000.0, 30000.0 / strip.w + 1);
    EXPECT_EQ(app_->tracklist->segments[1].end_ms, app_->tracklist->segments[2].start_ms);
    EXPECT_FALSE(fs::exists(sidecar("json"))) << "nothing is written during the drag";
    EXPECT_FALSE(app_->player->shared->playing.load()) << "grabbing a boundary is no seek";
    release();
    EXPECT_FALSE(app_->grabbed);
    ASSERT_TRUE(fs::exists(sidecar("json")));
    EXPECT_EQ(jq("[.segments[] | .start_ms > 24900 and .start_ms < 25100] | .[2]"), "true\n");
}

TEST_F(PlaybackPanel, TheStripsPlaceIsKeptWhileTheFileIsScanned) {
    app_->replace_tracklist(list_of({segment(0, 10000, "A"), segment(10000, 20000, "B"), segment(20000, 30000, "C")}, 30000),
                            take());
    // A scan that answers when the test says so.
    auto [sender, receiver] = vantorell_base::Channel<play::ScanResult>::make();
    app_->loaded = take();
    // Until the sender answers, the panel has a scan but no waveform and fills the strip's place
    // with an empty box of the same height.
    app_->wave_scan = std::move(receiver);
    for (int i = 0; i < 3; ++i) frame();
    ASSERT_FALSE(widget("waveform"));
    // The first row's button lies below the strip, so its y shows a change in the height above it.
    const auto before = widget("row0:remove");
    ASSERT_TRUE(before);
    ASSERT_TRUE(sender.send(play::scan_file(take())));
    ASSERT_TRUE(wait_for([&] { return widget("waveform").has_value(); }));
    for (int i = 0; i < 3; ++i) frame();
    const auto after = widget("row0:remove");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->y, before->y) << "the rows moved when the waveform came";
    EXPECT_EQ(widget("waveform")->h, play::WAVE_HEIGHT);
}

} // namespace
} // namespace vantorell_ui
