#include "ui/platform/window.h"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <GL/gl.h>
#include <X11/Xlib.h>

#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>
#include <stb_image.h>
#include <stb_image_resize.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/worker.h"
#include "ui/app.h"
#include "ui/platform/dialogs.h"
#include "ui/files/embedded.h"
#include "ui/platform/input_queue.h"
#include "ui/probe.h"
#include "ui/repaint.h"
#include "ui/theme.h"

extern "C" char** environ;
// From glfw3native.h, which would also want the XRandR headers.
extern "C" Window glfwGetX11Window(GLFWwindow* window);

namespace vantorell_ui {

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<bool> quit_requested{false};
std::atomic<bool> glfw_ready{false};
std::string last_glfw_error;
VantorellApp* running_app = nullptr;

void on_glfw_error(int, const char* description) { last_glfw_error = description != nullptr ? description : ""; }

// Xlib calls this when the connection to the X server breaks, and exits when it returns.
int on_x_io_error(Display*) {
    if (running_app != nullptr) running_app->finish_for_exit();
    std::fputs("Error: the connection to the X server was lost\n", stderr);
    std::fflush(stderr);
    ::_exit(1);
}

// SIGTERM, SIGINT and SIGHUP are blocked in every thread and taken here.
void watch_signals(sigset_t set) {
    std::thread([set] {
        int signal = 0;
        while (sigwait(&set, &signal) == 0) {
            quit_requested.store(true);
            if (glfw_ready.load()) glfwPostEmptyEvent();
        }
    }).detach();
}

// Starts a program and leaves it running; a thread reaps it when it ends and hands `ended` its
// wait status. Returns 0, or the errno of the failed start.
int spawn_detached(std::vector<std::string> args, std::function<void(int)> ended = {}) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);  // the child gets the signals we block
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return spawned;
    try {
        vantorell_base::launch_detached([pid, ended = std::move(ended)] {
            int status = 0;
            if (::waitpid(pid, &status, 0) == pid && ended) ended(status);
        });
    } catch (const std::system_error&) {
        // The program runs; with no thread to reap it, it is reaped when this program ends.
    }
    return 0;
}

struct Icon {
    std::vector<std::vector<unsigned char>> pixels;
    std::vector<GLFWimage> images;
};

// The embedded PNG at the sizes window managers and task bars ask for.
std::optional<Icon> decode_icon(std::string& error) {
    const auto png = embedded::icon_png();
    int width = 0, height = 0, channels = 0;
    unsigned char* decoded =
        stbi_load_from_memory(png.data(), static_cast<int>(png.size()), &width, &height, &channels, 4);
    if (decoded == nullptr) {
        error = stbi_failure_reason() != nullptr ? stbi_failure_reason() : "cannot decode";
        return std::nullopt;
    }
    Icon icon;
    for (int size : {256, 128, 64, 48, 32}) {
        std::vector<unsigned char> scaled(static_cast<std::size_t>(size) * size * 4);
        stbir_resize_uint8(decoded, width, height, 0, scaled.data(), size, size, 0, 4);
        icon.pixels.push_back(std::move(scaled));
    }
    stbi_image_free(decoded);
    int i = 0;
    for (int size : {256, 128, 64, 48, 32}) icon.images.push_back({size, size, icon.pixels[i++].data()});
    return icon;
}

class WindowHost final : public UiHost {
public:
    explicit WindowHost(GLFWwindow* window) : window_(window) {}

    void repaint_within(std::chrono::milliseconds delay) override {
        if (!requested_ || delay < *requested_) requested_ = delay;
    }
    void close() override { glfwSetWindowShouldClose(window_, GLFW_TRUE); }
    void set_clipboard(const std::string& text) override { glfwSetClipboardString(window_, text.c_str()); }
    std::expected<BrowserOutcome, std::string> open_url(const std::string& address) override {
        if (!address.starts_with("https://") && !address.starts_with("http://")) {
            return std::unexpected("Only web addresses are opened in the browser.");
        }
        // xdg-open ends with a status other than 0 when it found no browser or the browser it
        // started failed; a browser that opens may keep it running until the browser ends.
        auto [sender, outcome] = vantorell_base::Channel<std::string>::make();
        const auto ended = [sender = std::move(sender)](int status) {
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) (void)sender.send("The browser did not start.");
        };
        if (const int error = spawn_detached({"xdg-open", address}, ended); error != 0) {
            return std::unexpected(start_failure("Opening the browser", "xdg-open (xdg-utils)", error));
        }
        return std::move(outcome);
    }
    bool iconified() const override { return glfwGetWindowAttrib(window_, GLFW_ICONIFIED) != 0; }
    bool dialog_open() const override { return dialog_.open(); }
    std::expected<void, std::string> start_dialog(const DialogRequest& request) override {
        return dialog_.start(request, static_cast<std::uint64_t>(glfwGetX11Window(window_)));
    }
    std::optional<std::optional<std::filesystem::path>> poll_dialog() override { return dialog_.poll(); }

    // The request of the frame being drawn, before it is taken.
    std::optional<std::chrono::milliseconds> requested() const { return requested_; }
    // The request of the frame just drawn, forgotten once taken.
    std::optional<std::chrono::milliseconds> take_request() {
        auto requested = requested_;
        requested_.reset();
        return requested;
    }

private:
    GLFWwindow* window_;
    std::optional<std::chrono::milliseconds> requested_;
    ZenityDialog dialog_;
};

// Input of any kind asks for frames. Every event goes through the hand-over, which gives each
// frame only what one frame can show as the user made it; while input waits, frames follow at once.
struct InputState {
    bool seen = false;
    InputQueue queue;
};
InputState input;

void key_callback(GLFWwindow*, int key, int, int action, int) {
    input.seen = true;
    input.queue.key(key, action == GLFW_RELEASE ? InputQueue::Action::release
                         : action == GLFW_REPEAT ? InputQueue::Action::repeat
                                                 : InputQueue::Action::press);
}
void char_callback(GLFWwindow*, unsigned int c) {
    input.seen = true;
    input.queue.character(c);
}
void mouse_button_callback(GLFWwindow*, int button, int action, int) {
    input.seen = true;
    input.queue.button(button, action == GLFW_PRESS);
}
void scroll_callback(GLFWwindow*, double x, double y) {
    input.seen = true;
    input.queue.wheel(static_cast<float>(x), static_cast<float>(y));
}
void cursor_pos_callback(GLFWwindow*, double x, double y) {
    input.seen = true;
    input.queue.pointer(static_cast<float>(x), static_cast<float>(y));
}
// The pointer over the window counts whether or not the window has the keyboard focus (no window
// manager, focus following the pointer); one that enters without moving is where it entered.
void cursor_enter_callback(GLFWwindow* window, int entered) {
    input.seen = true;
    if (entered == 0) {
        input.queue.pointer_left();
        return;
    }
    double x = 0, y = 0;
    glfwGetCursorPos(window, &x, &y);
    input.queue.pointer(static_cast<float>(x), static_cast<float>(y));
}
void focus_callback(GLFWwindow* window, int focused) {
    input.seen = true;
    ImGui_ImplGlfw_WindowFocusCallback(window, focused);
}
void refresh_callback(GLFWwindow*) { input.seen = true; }
void size_callback(GLFWwindow*, int, int) { input.seen = true; }
void iconify_callback(GLFWwindow*, int) { input.seen = true; }

// `follow_up`: the loop draws another frame at once after this one (input is still being taken).
void draw_frame(GLFWwindow* window, VantorellApp& app, WindowHost& host, bool follow_up) {
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    // After the backend's frame, which would read the pointer and buttons as they are now.
    const bool input_waiting = input.queue.hand_over(ImGui::GetIO());
    ImGui::NewFrame();
    app.update(host);
    ImGui::Render();
    // An iconified window shows nothing: its frames only keep the take, the jobs and the files
    // beside the take going, and paint nothing. On a software renderer painting is nearly all
    // of a frame's cost. Restoring the window is input, which draws a frame at once.
    if (!host.iconified()) {
        int width = 0, height = 0;
        glfwGetFramebufferSize(window, &width, &height);
        glViewport(0, 0, width, height);
        const ImVec4 clear = theme::background.vec();
        glClearColor(clear.x, clear.y, clear.z, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
        glfwSwapBuffers(window);
    }

    probe::Page page;
    page.window = static_cast<std::uint64_t>(glfwGetX11Window(window));
    // The tab this frame drew (a tab chosen while it was drawn shows from the next frame).
    page.tab = TAB_NAMES[app.column_tab < TAB_NAMES.size() ? app.column_tab : 0];
    page.status = app.shown_status();
    page.settled = !follow_up && !input_waiting && host.requested() != std::chrono::milliseconds(0);
    page.frame = app.frames;
    page.extra.emplace_back("library", app.library_status);
    page.extra.emplace_back("save_to", app.save_to);
    probe::publish(page);

    if (input_waiting) input.seen = true;
}

void run_loop(GLFWwindow* window, VantorellApp& app, WindowHost& host) {
    Clock::time_point last_frame = Clock::now() - std::chrono::seconds(1);
    std::optional<Clock::time_point> due = Clock::now();
    int extra_frames = 3;
    while (!glfwWindowShouldClose(window) && !quit_requested.load()) {
        for (;;) {
            if (extra_frames > 0) {
                const auto paced = last_frame + MIN_FRAME_INTERVAL;
                due = due ? std::min(*due, paced) : paced;
            }
            const auto now = Clock::now();
            if (due && *due <= now) {
                glfwPollEvents();
            } else if (due) {
                glfwWaitEventsTimeout(std::chrono::duration<double>(*due - now).count());
            } else {
                glfwWaitEvents();
            }
            if (glfwWindowShouldClose(window) || quit_requested.load()) return;
            if (input.seen) {
                // The frame that takes the input, then two more: a click is pressed in the
                // first, released in the second, and its effect is drawn in the third.
                input.seen = false;
                extra_frames = 3;
            }
            if (extra_frames > 0) {
                const auto paced = last_frame + MIN_FRAME_INTERVAL;
                due = due ? std::min(*due, paced) : paced;
            }
            if (due && *due <= Clock::now()) break;
        }
        last_frame = Clock::now();
        draw_frame(window, app, host, extra_frames > 1);
        if (extra_frames > 0) --extra_frames;
        due.reset();
        if (const auto within = host.take_request()) {
            due = last_frame + std::max<Clock::duration>(*within, MIN_FRAME_INTERVAL);
        }
    }
}

} // namespace

int main() {
    // Before any thread starts, so that every thread inherits the mask.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    try {
        watch_signals(stop_signals);
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "Error: %s\n", vantorell_base::refused_text(&e).c_str());
        return 1;
    }
    // A take that reaches the file-size limit gets a write error it can report, not a kill.
    ::signal(SIGXFSZ, SIG_IGN);

    std::string icon_error;
    auto icon = decode_icon(icon_error);
    if (!icon) {
        std::fprintf(stderr, "Error: Vantorell icon: %s\n", icon_error.c_str());
        return 1;
    }

    glfwSetErrorCallback(on_glfw_error);
    glfwInitHint(GLFW_JOYSTICK_HAT_BUTTONS, GLFW_FALSE);
    if (glfwInit() != GLFW_TRUE) {
        std::fprintf(stderr, "Error: %s\n", last_glfw_error.empty() ? "cannot open the window" : last_glfw_error.c_str());
        return 1;
    }
    glfw_ready.store(true);
    XSetIOErrorHandler(on_x_io_error);

    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 2);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
    glfwWindowHint(GLFW_SCALE_TO_MONITOR, GLFW_TRUE);
    glfwWindowHintString(GLFW_X11_CLASS_NAME, "Vantorell");
    glfwWindowHintString(GLFW_X11_INSTANCE_NAME, "vantorell");
    GLFWwindow* window = glfwCreateWindow(980, 820, "Vantorell", nullptr, nullptr);
    if (window == nullptr) {
        std::fprintf(stderr, "Error: %s\n", last_glfw_error.empty() ? "cannot open the window" : last_glfw_error.c_str());
        glfwTerminate();
        return 1;
    }
    float scale_x = 1.0f, scale_y = 1.0f;
    glfwGetWindowContentScale(window, &scale_x, &scale_y);
    glfwSetWindowSizeLimits(window, static_cast<int>(760 * scale_x), static_cast<int>(640 * scale_y), GLFW_DONT_CARE,
                            GLFW_DONT_CARE);
    glfwSetWindowIcon(window, static_cast<int>(icon->images.size()), icon->images.data());
    glfwMakeContextCurrent(window);
    glfwSwapInterval(0);  // the loop paces itself

    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    theme::install(scale_x);
    ImGui_ImplGlfw_InitForOpenGL(window, false);
    glfwSetKeyCallback(window, key_callback);
    glfwSetCharCallback(window, char_callback);
    glfwSetMouseButtonCallback(window, mouse_button_callback);
    glfwSetScrollCallback(window, scroll_callback);
    glfwSetCursorPosCallback(window, cursor_pos_callback);
    glfwSetCursorEnterCallback(window, cursor_enter_callback);
    glfwSetWindowFocusCallback(window, focus_callback);
    glfwSetWindowRefreshCallback(window, refresh_callback);
    glfwSetFramebufferSizeCallback(window, size_callback);
    glfwSetWindowIconifyCallback(window, iconify_callback);
    ImGui_ImplOpenGL3_Init("#version 150");

    {
        std::unique_ptr<VantorellApp> app = VantorellApp::create();
        running_app = app.get();
        WindowHost host(window);
        run_loop(window, *app, host);
        // For the benchmarks: how many frames this run drew, and the longest in the window
        // thread's CPU time (ms).
        if (const char* frames = std::getenv("VANTORELL_UI_FRAMES"); frames != nullptr && *frames != '\0') {
            if (std::FILE* out = std::fopen(frames, "w")) {
                std::fprintf(out, "%llu\n%.3f\n", static_cast<unsigned long long>(app->frames), app->longest_frame_cpu_ms);
                std::fclose(out);
            }
        }
        // One way out: the take's file is finished before anything else goes.
        app->finish_for_exit();
        running_app = nullptr;
    }

    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext();
    glfwDestroyWindow(window);
    glfwTerminate();
    return 0;
}

} // namespace vantorell_ui
