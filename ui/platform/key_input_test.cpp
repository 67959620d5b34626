#include "ui/platform/key_input.h"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <gtest/gtest.h>
#include <imgui.h>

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
            input_.key(key, word[0] == '+' ? KeyInput::Action::press : KeyInput::Action::release);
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
    KeyInput input_;
    char buffer_[256] = {};
    bool focus_ = false;
    int frames_ = 0;
};

TEST(KeyInput, KeysThatComeBetweenTwoFramesDoWhatTheUserTyped) {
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

TEST(KeyInput, CharactersWithoutKeysGoInOneFrame) {
    // Text an input method commits comes as characters alone.
    Field field("");
    const int before = field.frames();
    field.keys("'p 'a 's 't 'e");
    EXPECT_EQ(field.text(), "paste");
    EXPECT_EQ(field.frames() - before, 2);  // the frame that takes them, and the closing one
}

TEST(KeyInput, EachKeyPressTakesAboutOneFrame) {
    // Ten keys typed in one gap are shown over about ten frames, not one and not thirty.
    Field field("");
    const int before = field.frames();
    std::string keys;
    for (char c : std::string("abcdefghij")) keys += std::string(" +") + c + " '" + c + " -" + c;
    field.keys(keys);
    EXPECT_EQ(field.text(), "abcdefghij");
    EXPECT_LE(field.frames() - before, 12);
}

TEST(KeyInput, SaysWhenMoreWaits) {
    ImGuiContext* context = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    KeyInput input;
    EXPECT_FALSE(input.hand_over(io));
    input.key(GLFW_KEY_LEFT_CONTROL, KeyInput::Action::press);
    input.key(GLFW_KEY_A, KeyInput::Action::press);
    input.key(GLFW_KEY_A, KeyInput::Action::release);
    input.key(GLFW_KEY_LEFT_CONTROL, KeyInput::Action::release);
    EXPECT_TRUE(input.hand_over(io));
    EXPECT_TRUE(io.KeyCtrl);
    EXPECT_TRUE(io.KeysDown[GLFW_KEY_A]);
    EXPECT_FALSE(input.hand_over(io));
    EXPECT_FALSE(io.KeyCtrl);
    EXPECT_FALSE(io.KeysDown[GLFW_KEY_A]);
    EXPECT_TRUE(input.empty());
    ImGui::DestroyContext(context);
}

} // namespace
} // namespace vantorell_ui
