#include "ui/platform/input_queue.h"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <cstring>
#include <map>
#include <sstream>
#include <string>

namespace vantorell_ui {
namespace {

// A text field in a toolkit context without a window, fed through the hand-over the way the
// window feeds it: the keys arrive between frames, each frame takes its share.
class Field {
public:
    explicit Field(const std::string& text) {
        context_ = ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.DisplaySize = ImVec2(800, 600);
        io.IniFilename = nullptr;
        const std::pair<ImGuiKey, int> map[] = {
            {ImGuiKey_Tab, GLFW_KEY_TAB},         {ImGuiKey_LeftArrow, GLFW_KEY_LEFT},
            {ImGuiKey_RightArrow, GLFW_KEY_RIGHT}, {ImGuiKey_UpArrow, GLFW_KEY_UP},
            {ImGuiKey_DownArrow, GLFW_KEY_DOWN},   {ImGuiKey_PageUp, GLFW_KEY_PAGE_UP},
            {ImGuiKey_PageDown, GLFW_KEY_PAGE_DOWN}, {ImGuiKey_Home, GLFW_KEY_HOME},
            {ImGuiKey_End, GLFW_KEY_END},         {ImGuiKey_Insert, GLFW_KEY_INSERT},
            {ImGuiKey_Delete, GLFW_KEY_DELETE},   {ImGuiKey_Backspace, GLFW_KEY_BACKSPACE},
            {ImGuiKey_Space, GLFW_KEY_SPACE},     {ImGuiKey_Enter, GLFW_KEY_ENTER},
            {ImGuiKey_Escape, GLFW_KEY_ESCAPE},   {ImGuiKey_KeyPadEnter, GLFW_KEY_KP_ENTER},
            {ImGuiKey_A, GLFW_KEY_A},             {ImGuiKey_C, GLFW_KEY_C},
            {ImGuiKey_V, GLFW_KEY_V},             {ImGuiKey_X, GLFW_KEY_X},
            {ImGuiKey_Y, GLFW_KEY_Y},             {ImGuiKey_Z, GLFW_KEY_Z},
        };
        for (const auto& [imgui, glfw] : map) io.KeyMap[imgui] = glfw;
        unsigned char* pixels = nullptr;
        int width = 0, height = 0;
        io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
        std::strncpy(buffer_, text.c_str(), sizeof(buffer_) - 1);
        focus_ = true;
        for (int i = 0; i < 3; ++i) frame();
        // Focused by code, the field selects its text; End leaves the cursor after it.
        keys("+end -end");
    }
    ~Field() { ImGui::DestroyContext(context_); }
    Field(const Field&) = delete;
    Field& operator=(const Field&) = delete;

    // Events between two frames, then frames until the hand-over has given everything.
    // "+name" presses a key, "-name" releases it, "'c" is the character c typed.
    void keys(const std::string& events) {
        static const std::map<std::string, int> names = {
            {"ctrl", GLFW_KEY_LEFT_CONTROL}, {"shift", GLFW_KEY_LEFT_SHIFT}, {"bs", GLFW_KEY_BACKSPACE},
            {"end", GLFW_KEY_END},           {"home", GLFW_KEY_HOME},        {"left", GLFW_KEY_LEFT},
        };
        std::istringstream in(events);
        std::string word;
        while (in >> word) {
            if (word == "|") {
                frame();
                continue;
            }
            const std::string name = word.substr(1);
            if (word[0] == '\'') {
                input_.character(static_cast<unsigned char>(name[0]));
                continue;
            }
            const auto found = names.find(name);
            const int key = found != names.end() ? found->second : GLFW_KEY_A + (name[0] - 'a');
            input_.key(key, word[0] == '+' ? InputQueue::Action::press : InputQueue::Action::release);
        }
        for (int i = 0; i < 100 && frame(); ++i) {}
        frame();  // the last keys' effect
    }

    std::string text() const { return buffer_; }
    int frames() const { return frames_; }

private:
    bool frame() {
        ImGuiIO& io = ImGui::GetIO();
        io.DeltaTime = 1.0f / 60.0f;
        const bool more = input_.hand_over(io);
        ImGui::NewFrame();
        ImGui::Begin("field");
        if (focus_) ImGui::SetKeyboardFocusHere();
        focus_ = false;
        ImGui::InputText("##text", buffer_, sizeof(buffer_));
        ImGui::End();
        ImGui::Render();
        ++frames_;
        return more;
    }

    ImGuiContext* context_ = nullptr;
    InputQueue input_;
    char buffer_[256] = {};
    bool focus_ = false;
    int frames_ = 0;
};

TEST(InputQueue, KeysThatComeBetweenTwoFramesDoWhatTheUserTyped) {
    struct Case {
        const char* name;
        const char* keys;
        const char* expected;
    };
    const Case cases[] = {
        // ctrl went down before a frame; a and ctrl's release came before the next.
        {"ctrl+a over a frame selects all", "+ctrl | +a -a -ctrl +n 'n -n +e 'e -e +w 'w -w", "new"},
        {"ctrl+a and BackSpace in one gap empty the field", "+ctrl +a -a -ctrl +bs -bs", ""},
        {"two BackSpace taps remove two characters", "+bs -bs +bs -bs", "old na"},
        {"a character after BackSpace comes after the deletion", "+bs -bs +x 'x -x", "old namx"},
        {"shift+Left over a frame selects the last character", "+shift | +left -left -shift +x 'x -x",
         "old namx"},
        {"typing fast keeps every character in order", "+a 'a -a +b 'b -b +a 'a -a", "old nameaba"},
        {"Home then a character types at the start", "+home -home +x 'x -x", "xold name"},
    };
    for (const Case& c : cases) {
        Field field("old name");
        field.keys(c.keys);
        EXPECT_EQ(field.text(), c.expected) << c.name;
    }
}

TEST(InputQueue, CharactersWithoutKeysGoInOneFrame) {
    // Text an input method commits comes as characters alone.
    Field field("");
    const int before = field.frames();
    field.keys("'p 'a 's 't 'e");
    EXPECT_EQ(field.text(), "paste");
    EXPECT_EQ(field.frames() - before, 2);  // the frame that takes them, and the closing one
}

TEST(InputQueue, EachKeyPressTakesAboutOneFrame) {
    // Ten keys typed in one gap are shown over about ten frames, not one and not thirty.
    Field field("");
    const int before = field.frames();
    std::string keys;
    for (char c : std::string("abcdefghij")) keys += std::string(" +") + c + " '" + c + " -" + c;
    field.keys(keys);
    EXPECT_EQ(field.text(), "abcdefghij");
    EXPECT_LE(field.frames() - before, 12);
}

TEST(InputQueue, SaysWhenMoreWaits) {
    ImGuiContext* context = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    InputQueue input;
    EXPECT_FALSE(input.hand_over(io));
    input.key(GLFW_KEY_LEFT_CONTROL, InputQueue::Action::press);
    input.key(GLFW_KEY_A, InputQueue::Action::press);
    input.key(GLFW_KEY_A, InputQueue::Action::release);
    input.key(GLFW_KEY_LEFT_CONTROL, InputQueue::Action::release);
    EXPECT_TRUE(input.hand_over(io));
    EXPECT_TRUE(io.KeyCtrl);
    EXPECT_TRUE(io.KeysDown[GLFW_KEY_A]);
    EXPECT_FALSE(input.hand_over(io));
    EXPECT_FALSE(io.KeyCtrl);
    EXPECT_FALSE(io.KeysDown[GLFW_KEY_A]);
    EXPECT_TRUE(input.empty());
    ImGui::DestroyContext(context);
}

// A field, a button and a slider in a toolkit context without a window, fed by the hand-over the
// way the window feeds it: the events of one gap arrive, then frames follow until all are taken.
class Panel {
public:
    Panel() {
        context_ = ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.DisplaySize = ImVec2(600, 300);
        io.IniFilename = nullptr;
        io.KeyMap[ImGuiKey_A] = GLFW_KEY_A;
        unsigned char* pixels = nullptr;
        int width = 0, height = 0;
        io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
        for (int i = 0; i < 3; ++i) frame();
    }
    ~Panel() { ImGui::DestroyContext(context_); }
    Panel(const Panel&) = delete;
    Panel& operator=(const Panel&) = delete;

    InputQueue& input() { return input_; }
    // Frames until the hand-over has given everything, and one more for the last event's effect.
    void frames() {
        for (int i = 0; i < 200 && frame(); ++i) {}
        frame();
    }
    // The middle of the field, the button and the slider, and the slider's ends.
    ImVec2 field() const { return middle(field_); }
    ImVec2 button() const { return middle(button_); }
    ImVec2 slider() const { return middle(slider_); }
    float slider_left() const { return slider_.Min.x; }
    float slider_right() const { return slider_.Max.x; }

    std::string text() const { return buffer_; }
    float value() const { return value_; }
    int clicks() const { return clicks_; }

private:
    static ImVec2 middle(const ImRect& r) { return ImVec2((r.Min.x + r.Max.x) / 2, (r.Min.y + r.Max.y) / 2); }
    bool frame() {
        ImGuiIO& io = ImGui::GetIO();
        io.DeltaTime = 1.0f / 60.0f;
        const bool more = input_.hand_over(io);
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(io.DisplaySize);
        ImGui::Begin("panel", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove);
        ImGui::InputText("##text", buffer_, sizeof(buffer_));
        field_ = ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
        if (ImGui::Button("Go")) ++clicks_;
        button_ = ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
        ImGui::Dummy(ImVec2(10, 40));
        ImGui::SetNextItemWidth(300);
        ImGui::SliderFloat("##slider", &value_, -6.0f, 6.0f, "%.1f");
        slider_ = ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
        ImGui::End();
        ImGui::Render();
        return more;
    }

    ImGuiContext* context_ = nullptr;
    InputQueue input_;
    char buffer_[256] = {};
    float value_ = 0.0f;
    int clicks_ = 0;
    ImRect field_, button_, slider_;
};

TEST(InputQueue, APressMoveAndReleaseBetweenTwoFramesDragAsAHandWould) {
    for (const bool left : {true, false}) {
        Panel panel;
        const ImVec2 from = panel.slider();
        const float to = left ? panel.slider_left() - 40 : panel.slider_right() + 40;
        panel.input().pointer(from.x, from.y);
        panel.input().button(0, true);
        panel.input().pointer(to, from.y);
        panel.input().button(0, false);
        panel.frames();
        EXPECT_EQ(panel.value(), left ? -6.0f : 6.0f);
    }
}

TEST(InputQueue, AClickBetweenTwoFramesActsOnceWhereItWasMade) {
    Panel panel;
    const ImVec2 at = panel.button();
    panel.input().pointer(at.x, at.y);
    panel.input().button(0, true);
    panel.input().button(0, false);
    panel.input().pointer(at.x + 300, at.y + 200);  // the hand moves on before the next frame
    panel.frames();
    EXPECT_EQ(panel.clicks(), 1);
    // A press, and its release only after the pointer left the button: no click, as by hand.
    panel.input().pointer(at.x, at.y);
    panel.input().button(0, true);
    panel.input().pointer(at.x + 300, at.y + 200);
    panel.input().button(0, false);
    panel.frames();
    EXPECT_EQ(panel.clicks(), 1);
}

TEST(InputQueue, AClickRightAfterTypingLeavesEveryCharacterInTheFieldAndActsOnce) {
    Panel panel;
    const ImVec2 field = panel.field();
    panel.input().pointer(field.x, field.y);
    panel.input().button(0, true);
    panel.input().button(0, false);
    panel.frames();
    const std::string typed = "friday night";
    for (const char c : typed) {
        const int key = c == ' ' ? GLFW_KEY_SPACE : GLFW_KEY_A + (c - 'a');
        panel.input().key(key, InputQueue::Action::press);
        panel.input().character(static_cast<unsigned char>(c));
        panel.input().key(key, InputQueue::Action::release);
    }
    const ImVec2 button = panel.button();
    panel.input().pointer(button.x, button.y);
    panel.input().button(0, true);
    panel.input().button(0, false);
    panel.input().pointer(button.x + 300, button.y + 200);
    panel.frames();
    EXPECT_EQ(panel.text(), typed);
    EXPECT_EQ(panel.clicks(), 1);
}

TEST(InputQueue, EachButtonChangeTakesAFrameOfItsOwn) {
    ImGuiContext* context = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    InputQueue input;
    input.pointer(10, 20);
    input.button(0, true);
    input.pointer(30, 40);
    input.button(0, false);
    // The pointer reaches the press's place first; the press comes alone, then the move, then the
    // release where the move left the pointer.
    EXPECT_TRUE(input.hand_over(io));
    EXPECT_EQ(io.MousePos.x, 10);
    EXPECT_FALSE(io.MouseDown[0]);
    EXPECT_TRUE(input.hand_over(io));
    EXPECT_EQ(io.MousePos.x, 10);
    EXPECT_TRUE(io.MouseDown[0]);
    EXPECT_TRUE(input.hand_over(io));
    EXPECT_EQ(io.MousePos.x, 30);
    EXPECT_TRUE(io.MouseDown[0]);
    EXPECT_FALSE(input.hand_over(io));
    EXPECT_EQ(io.MousePos.x, 30);
    EXPECT_FALSE(io.MouseDown[0]);
    // Out of the window with no button held, the pointer is nowhere.
    input.pointer_left();
    EXPECT_FALSE(input.hand_over(io));
    EXPECT_FALSE(ImGui::IsMousePosValid(&io.MousePos));
    ImGui::DestroyContext(context);
}

} // namespace
} // namespace vantorell_ui
