// The waveform strip's pointer input, both as a table and through a headless ImGui window.
#include "ui/wave_strip.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <imgui.h>

#include "ui/testing/frame_testing.h"
#include "ui/theme.h"

namespace vantorell_ui::play {
namespace {

TEST(WaveInput, PointerInputTable) {
    const std::vector<WaveMark> marks = {{1, 10000}, {2, 11400}, {3, 20000}, {4, 20700}, {5, 21400}};
    struct Case {
        std::string name;
        StripInput input;
        std::optional<std::size_t> grabbed;
        WaveAction expected;
    };
    // A 30-second file on a strip 600 points wide from x = 100: 50 ms per point, tolerance 700 ms.
    const auto at = [](float x, bool clicked, bool started, bool dragging) {
        return StripInput{100.0f, 600.0f, x, clicked, started, dragging, std::nullopt};
    };
    const Case cases[] = {
        {"nothing pressed", at(300, false, false, false), std::nullopt, {WaveAction::Nothing{}}},
        {"a click seeks", at(400, true, false, false), std::nullopt, {WaveAction::Seek{15000}}},
        {"a click seeks while a mark is grabbed", at(400, true, false, false), 3, {WaveAction::Seek{15000}}},
        {"a click by a mark seeks too", at(300, true, false, false), std::nullopt, {WaveAction::Seek{10000}}},
        {"a drag starting by a mark grabs it", at(314, false, true, true), std::nullopt, {WaveAction::Grab{1, 10700}}},
        {"700 ms is still near", at(286, false, true, true), std::nullopt, {WaveAction::Grab{1, 9300}}},
        {"720 ms is not: the drag seeks", at(285.6f, false, true, true), std::nullopt, {WaveAction::Seek{9280}}},
        {"the nearer of two marks", at(327, false, true, true), std::nullopt, {WaveAction::Grab{2, 11350}}},
        {"of two marks equally near the first", at(507, false, true, true), std::nullopt, {WaveAction::Grab{3, 20350}}},
        {"a grabbed mark follows the pointer", at(500, false, false, true), 4, {WaveAction::Grab{4, 20000}}},
        {"a grabbed mark goes to 0 left of the strip", at(20, false, false, true), 4, {WaveAction::Grab{4, 0}}},
        {"and to the end right of it", at(900, false, false, true), 4, {WaveAction::Grab{4, 30000}}},
        {"a drag away from marks seeks once", at(200, false, true, true), std::nullopt, {WaveAction::Seek{5000}}},
        {"and then reports nothing", at(220, false, false, true), std::nullopt, {WaveAction::Nothing{}}},
        {"a drag start left of the strip seeks to 0", at(40, false, true, true), std::nullopt, {WaveAction::Seek{0}}},
        {"no pointer, nothing", StripInput{100, 600, std::nullopt, true, false, false, std::nullopt}, std::nullopt,
         {WaveAction::Nothing{}}},
        // A quick hand: the drag shows first 30 points past the mark it was pressed on.
        {"a drag pressed on a mark grabs it however far it has gone",
         StripInput{100, 600, 330.0f, false, true, true, 300.0f}, std::nullopt, {WaveAction::Grab{1, 11500}}},
        {"a drag pressed away from marks seeks even when it reaches one",
         StripInput{100, 600, 300.0f, false, true, true, 270.0f}, std::nullopt, {WaveAction::Seek{10000}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(interpret(c.input, 30000, marks, c.grabbed), c.expected) << c.name;
    }
    // An empty file counts as 1 ms long.
    EXPECT_EQ(interpret(at(700, true, false, false), 0, {}, std::nullopt), (WaveAction{WaveAction::Seek{1}}));
    EXPECT_EQ(interpret(at(390, true, false, false), 0, {}, std::nullopt), (WaveAction{WaveAction::Seek{0}}));
}

// The strip in a headless window: what ImGui makes of a real pointer, frame by frame.
class WaveView : public ::testing::Test {
protected:
    // One frame with the pointer at (x, y), the left button held or not; the strip is drawn at
    // the top of a window 600 points wide placed at (0, 0), with 8-point padding.
    WaveAction frame(float x, float y, bool down, std::optional<std::size_t> grabbed = std::nullopt) {
        ImGuiIO& io = ImGui::GetIO();
        io.DeltaTime = 1.0f / 60.0f;
        io.MousePos = ImVec2(x, y);
        io.MouseDown[0] = down;
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(616, 200));
        ImGui::Begin("strip", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove);
        left_ = ImGui::GetCursorScreenPos().x;
        const WaveAction action = wave_view(wave_, position_ms_, marks_, grabbed);
        ImGui::End();
        ImGui::Render();
        return action;
    }

    // Vertices drawn in a colour in the last frame.
    static int vertices_in(const theme::Rgba& colour) {
        int count = 0;
        const ImDrawData* data = ImGui::GetDrawData();
        for (int l = 0; l < data->CmdListsCount; ++l) {
            for (const ImDrawVert& v : data->CmdLists[l]->VtxBuffer) count += v.col == colour.u32();
        }
        return count;
    }

    frame_testing::Headless imgui_;
    Wave wave_{std::vector<std::pair<float, float>>(300, {-0.5f, 0.5f}), 30000};
    std::uint64_t position_ms_ = 15000;
    std::vector<WaveMark> marks_ = {{1, 10000}, {2, 20000}};
    float left_ = 0.0f;
};

TEST_F(WaveView, AClickSeeksWhereItLands) {
    frame(10, 150, false);
    const float x = left_ + 450.0f;  // three quarters of the way
    EXPECT_EQ(frame(x, 40, false), WaveAction{});
    EXPECT_EQ(frame(x, 40, true), WaveAction{});
    EXPECT_EQ(frame(x, 40, false), (WaveAction{WaveAction::Seek{22500}}));
    EXPECT_GT(vertices_in(theme::cyan), 300 * 4 - 1) << "one line per column";
    EXPECT_GT(vertices_in(theme::rose), 0);
    EXPECT_EQ(vertices_in(theme::amber), 0);
}

TEST_F(WaveView, ADragByAMarkGrabsItAndMovesIt) {
    frame(10, 150, false);
    const float mark_x = left_ + 200.0f;  // 10 s of 30 on 600 points
    frame(mark_x + 3, 40, false);
    EXPECT_EQ(frame(mark_x + 3, 40, true), WaveAction{}) << "held, not yet dragged";
    // Past the drag threshold: the mark is grabbed at the pointer's time.
    const WaveAction first = frame(mark_x + 12, 40, true);
    ASSERT_TRUE(std::holds_alternative<WaveAction::Grab>(first.value)) << first.value.index();
    EXPECT_EQ(std::get<WaveAction::Grab>(first.value).key, 1u);
    EXPECT_EQ(std::get<WaveAction::Grab>(first.value).ms, 10600u);
    // The caller keeps the key; the mark follows the pointer, off the strip too, and is amber.
    EXPECT_EQ(frame(mark_x + 100, 40, true, 1), (WaveAction{WaveAction::Grab{1, 15000}}));
    EXPECT_GT(vertices_in(theme::amber), 0);
    EXPECT_EQ(frame(left_ - 50, 150, true, 1), (WaveAction{WaveAction::Grab{1, 0}}));
    // Released away from the strip: no click; the mark lands where the button was let go.
    EXPECT_EQ(frame(left_ - 40, 150, false, 1), (WaveAction{WaveAction::Grab{1, 0}}));
    EXPECT_EQ(frame(left_ - 40, 150, false, 1), WaveAction{});
}

TEST_F(WaveView, AQuickDragIsGrabbedWhereItWasPressed) {
    frame(10, 150, false);
    const float mark_x = left_ + 400.0f;  // 20 s
    frame(mark_x, 40, false);
    frame(mark_x, 40, true);
    // The first frame that shows the drag finds the pointer 30 points on, past the mark's reach.
    EXPECT_EQ(frame(mark_x - 30, 40, true), (WaveAction{WaveAction::Grab{2, 18500}}));
    EXPECT_EQ(frame(mark_x - 60, 40, true, 2), (WaveAction{WaveAction::Grab{2, 17000}}));
}

TEST_F(WaveView, ADragAwayFromMarksSeeksOnceAtItsStart) {
    frame(10, 150, false);
    const float x = left_ + 450.0f;
    frame(x, 40, false);
    frame(x, 40, true);
    EXPECT_EQ(frame(x + 20, 40, true), (WaveAction{WaveAction::Seek{23500}}));
    EXPECT_EQ(frame(x + 40, 40, true), WaveAction{});
    EXPECT_EQ(frame(x + 40, 40, false), WaveAction{}) << "a release after a drag is no click";
}

TEST_F(WaveView, AnEmptyWaveDrawsAndSeeksAsIfOneMillisecondLong) {
    wave_ = Wave{{{0.0f, 0.0f}}, 0};
    position_ms_ = 0;
    frame(10, 150, false);
    const float x = left_ + 599.0f;
    frame(x, 40, false);
    frame(x, 40, true);
    EXPECT_EQ(frame(x, 40, false), (WaveAction{WaveAction::Seek{0}}));
    frame(x, 40, true);
    // Dragged off its right end: the end, 1 ms.
    EXPECT_EQ(frame(x + 50, 40, true), (WaveAction{WaveAction::Seek{1}}));
}

} // namespace
} // namespace vantorell_ui::play
