// Driving the running desktop program the way a user meets it, for tests labelled "gui".
//
//   Xvfb          a private X server on a free display (-displayfd: the server names the display
//                 down a pipe once it accepts connections)
//   SessionBus    a private D-Bus session bus (its address down a pipe), optionally with an
//                 unlocked or locked GNOME keyring (ready once it owns the Secret Service's name)
//   Desktop       build/vantorell-desktop with a private HOME and XDG folders, DUNRIF_UPDATE_URL
//                 empty (nothing leaves 127.0.0.1) and VANTORELL_UI_PROBE set: the program then
//                 describes every frame that changed in a JSON file (tab, status, each labelled
//                 widget's rectangle), which the test reads to find what to click
//
// Every one of them runs as a vantorell_testing::Helper: waited for by a signal that cannot be
// half-read, for a minute at most, stopping as soon as it dies, and failing with what it printed.
// Input goes in through XTEST (xdotool: click by label, type, press keys); the screen comes back
// through XGetImage, and a failing test leaves a PNG of the window beside its log. The window is
// closed the way a window manager does it (WM_DELETE_WINDOW), or by a signal. Every wait polls a
// condition with a deadline of a minute; nothing sleeps a fixed time.
#pragma once

// GoogleTest before Xlib: Xlib's macros (None, Status, Bool) would break its declarations.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <stb_image_write.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <cstdio>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fingerprint/tracklist.h"
#include "testing/helper.h"
#include "testing/testing.h"

namespace vantorell_ui::gui_testing {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// How long any helper or condition is waited for.
inline constexpr std::chrono::seconds PATIENCE = vantorell_testing::ready_timeout;

using vantorell_testing::wait_until;

using vantorell_testing::Helper;
using vantorell_testing::HelperOptions;

// Removes a variable from a helper's environment when given as its value.
inline const std::string UNSET = "\x01unset";

// A helper's start: the program, its environment changes (a value of UNSET removes the
// variable), and optionally a ready pipe or what it reads on standard input.
inline HelperOptions helper_options(std::vector<std::string> argv, const std::map<std::string, std::string>& env,
                                    int ready_fd = -1, std::string input = {}) {
    HelperOptions options{std::move(argv), {}, ready_fd, std::move(input)};
    for (const auto& [name, value] : env) options.env.push_back(value == UNSET ? name : name + "=" + value);
    return options;
}

// What a helper printed, standard error first.
inline std::string printed(const Helper& helper) {
    std::string text = helper.err();
    const std::string out = helper.out();
    if (!out.empty()) text += (text.empty() ? "" : "\n--- standard output:\n") + out;
    return text;
}

// An X server the program under test draws on: Xvfb, or Xwayland under a headless Wayland
// compositor. The test's own connection reads the screen back and sends window-manager messages.
class XServer {
public:
    virtual ~XServer() {
        disconnect();
        server_.stop();
    }
    bool running() const { return connection_ != nullptr; }
    const std::string& failure() const { return failure_; }
    const std::string& display() const { return display_; }
    Display* connection() const { return connection_; }
    // Kills the server the way a crash would.
    void kill() {
        disconnect();
        server_.signal(SIGKILL);
        (void)server_.wait_for_exit();
    }

protected:
    void connect(std::string display) {
        display_ = std::move(display);
        connection_ = XOpenDisplay(display_.c_str());
        if (connection_ == nullptr) failure_ = "cannot connect to " + display_;
    }
    void disconnect() {
        if (connection_ != nullptr) XCloseDisplay(connection_);
        connection_ = nullptr;
    }
    // The server's own process.
    Helper server_;
    std::string display_;
    std::string failure_;
    Display* connection_ = nullptr;
};

// A private X server. Its display is named by the server itself (-displayfd), so parallel tests
// never race for a number.
class Xvfb final : public XServer {
public:
    explicit Xvfb(const fs::path& /*folder*/, std::string screen = "1280x1024x24") {
        if (!vantorell_testing::have_program("Xvfb")) {
            failure_ = "Xvfb is not installed";
            return;
        }
        const auto line =
            server_.start(helper_options({"Xvfb", "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"},
                                         {}, 3))
                ? server_.wait_for_pipe_line()
                : std::nullopt;
        if (!line || line->empty()) {
            failure_ = "Xvfb did not name its display: " + server_.failure();
            return;
        }
        connect(":" + *line);
    }
};

// Weston's headless backend with Xwayland: the X server a Wayland desktop gives X11 programs.
// Weston names the display in its log once it listens; Xwayland itself starts with the first
// client.
class WestonXwayland final : public XServer {
public:
    explicit WestonXwayland(const fs::path& folder) {
        if (!vantorell_testing::have_program("weston") || !vantorell_testing::have_program("Xwayland")) {
            failure_ = "weston or Xwayland is not installed";
            return;
        }
        fs::create_directories(folder / "wayland-run");
        ::chmod((folder / "wayland-run").c_str(), 0700);
        constexpr std::string_view SAYS = "xserver listening on display ";
        const auto line =
            server_.start(helper_options({"weston", "--backend=headless-backend.so", "--xwayland", "--socket=vantorell-test",
                                          "--idle-time=0", "--no-config"},
                                         {{"XDG_RUNTIME_DIR", (folder / "wayland-run").string()}, {"DISPLAY", UNSET},
                                          {"WAYLAND_DISPLAY", UNSET}}))
                ? server_.wait_for_line(SAYS)
                : std::nullopt;
        if (!line) {
            failure_ = "weston did not start Xwayland: " + server_.failure();
            return;
        }
        connect(line->substr(line->find(SAYS) + SAYS.size()));
    }
};

// A private D-Bus session bus, optionally with a GNOME keyring on it. The keyring's folder lies
// under `home`, so an unlocked keyring made by one test run is locked for the next daemon that
// starts without the password.
class SessionBus {
public:
    enum class Keyring { Absent, Unlocked, Locked };

    // `prompt_display`: an X display on which the keyring shows its unlock prompt, where it waits
    // for someone to answer it; without one a prompt fails at once.
    SessionBus(const fs::path& folder, const fs::path& home, Keyring keyring, const std::string& prompt_display = {})
        : folder_(folder), home_(home) {
        if (!vantorell_testing::have_program("dbus-daemon") || !vantorell_testing::have_program("gnome-keyring-daemon")) {
            failure_ = "dbus-daemon or gnome-keyring-daemon is not installed";
            return;
        }
        fs::create_directories(folder / "bus-run");
        ::chmod((folder / "bus-run").c_str(), 0700);
        // The bus runs without DISPLAY: a keyring prompt it would start fails at once instead of
        // waiting for someone to type a password.
        const std::map<std::string, std::string> env = {
            {"HOME", home.string()}, {"XDG_RUNTIME_DIR", (folder / "bus-run").string()},
            {"XDG_DATA_HOME", (home / ".local/share").string()},
            {"DISPLAY", prompt_display.empty() ? UNSET : prompt_display}, {"WAYLAND_DISPLAY", UNSET},
            {"DBUS_SESSION_BUS_ADDRESS", UNSET}};
        const auto line = bus_.start(helper_options({"dbus-daemon", "--session", "--nofork", "--print-address=3"}, env, 3))
                              ? bus_.wait_for_pipe_line()
                              : std::nullopt;
        if (!line || line->empty()) {
            failure_ = "dbus-daemon did not give its address: " + bus_.failure();
            return;
        }
        address_ = *line;
        if (keyring == Keyring::Absent) return;
        if (keyring == Keyring::Locked) {
            // Make the login keyring with a password, then start a daemon without it.
            if (!start_keyring(env, true)) return;
            keyring_.stop();
            if (!bus_.wait_until([&] { return !owned(); })) {
                failure_ = "the first keyring did not go";
                return;
            }
        }
        start_keyring(env, keyring == Keyring::Unlocked);
    }

    bool running() const { return failure_.empty(); }
    const std::string& failure() const { return failure_; }
    const std::string& address() const { return address_; }

    // secret-tool on this bus: the item of an account under the service "Vantorell".
    std::optional<std::string> lookup(const std::string& account) const {
        const auto result = vantorell_testing::shell(fmt::format(
            "DBUS_SESSION_BUS_ADDRESS={} HOME={} secret-tool lookup service Vantorell account {}",
            vantorell_testing::quote(address_), vantorell_testing::quote(home_.string()), account));
        if (result.exit_code != 0) return std::nullopt;
        return result.out;
    }
    bool store(const std::string& account, const std::string& text) const {
        return vantorell_testing::shell(fmt::format(
                   "printf %s {} | DBUS_SESSION_BUS_ADDRESS={} HOME={} secret-tool store --label=test service Vantorell "
                   "account {}",
                   vantorell_testing::quote(text), vantorell_testing::quote(address_),
                   vantorell_testing::quote(home_.string()), account))
                   .exit_code == 0;
    }

private:
    bool owned() const {
        const auto reply = vantorell_testing::shell(fmt::format(
            "DBUS_SESSION_BUS_ADDRESS={} dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
            "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets",
            vantorell_testing::quote(address_)));
        return reply.out.find("boolean true") != std::string::npos;
    }
    bool start_keyring(std::map<std::string, std::string> env, bool unlock) {
        env["DBUS_SESSION_BUS_ADDRESS"] = address_;
        std::vector<std::string> args = {"gnome-keyring-daemon", "--components=secrets", "--foreground"};
        if (unlock) args.push_back("--unlock");
        // Ready once it owns the Secret Service's name on the bus (asked without activating it).
        if (!keyring_.start(helper_options(args, env, -1, unlock ? "test-password" : "")) ||
            !keyring_.wait_until([&] { return owned(); })) {
            failure_ = "the keyring did not come up: " + keyring_.failure();
            return false;
        }
        return true;
    }

    fs::path folder_, home_;
    Helper bus_;
    Helper keyring_;
    std::string address_;
    std::string failure_;
};

// One labelled widget as the running program described it.
struct Widget {
    std::string label;
    std::string id;
    double x = 0, y = 0, w = 0, h = 0;
    bool enabled = true;
    bool selected = false;
    std::optional<std::string> value;
};

struct Pixel {
    int r = 0, g = 0, b = 0;
    bool operator==(const Pixel&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Pixel& p) {
    return out << "(" << p.r << ", " << p.g << ", " << p.b << ")";
}

struct DesktopOptions {
    std::map<std::string, std::string> env;  // added to (or, with UNSET, removed from) the program's
    bool wait_ready = true;
    // A command the program is started through, e.g. {"prlimit", "--fsize=1000000", "--"}.
    std::vector<std::string> launcher{};
    // The program logs every frame's description that changed (frame_log()).
    bool frame_log = false;
};

// The desktop program under test, with its own folders.
class Desktop {
public:
    Desktop(XServer& x, const fs::path& folder, DesktopOptions options = {}) : x_(x), folder_(folder) {
        home_ = folder / "home";
        fs::create_directories(home_);
        fs::create_directories(folder / "run");
        ::chmod((folder / "run").c_str(), 0700);
        probe_ = folder / "probe.json";
        std::error_code error;
        fs::remove(probe_, error);  // a run before this one in the same folder left its own
        fs::remove(folder / "frames.jsonl", error);
        fs::remove(folder / "frames", error);
        std::map<std::string, std::string> env = {
            {"DISPLAY", x.display()},
            {"HOME", home_.string()},
            {"XDG_CONFIG_HOME", (home_ / ".config").string()},
            {"XDG_DATA_HOME", (home_ / ".local/share").string()},
            {"XDG_CACHE_HOME", (home_ / ".cache").string()},
            {"XDG_RUNTIME_DIR", (folder / "run").string()},
            {"DUNRIF_UPDATE_URL", ""},
            {"VANTORELL_UI_PROBE", probe_.string()},
            {"VANTORELL_UI_FRAMES", (folder / "frames").string()},
            {"VANTORELL_LIBRARY", UNSET},
            {"DUNRIF_LIBRARY", UNSET},
            // No session bus unless the test brings one: libsecret must not start one itself.
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (folder / "run" / "no-bus").string()},
            {"PULSE_SERVER", "unix:" + (folder / "run" / "no-pulse").string()},
        };
        if (options.frame_log) env["VANTORELL_UI_PROBE_LOG"] = (folder / "frames.jsonl").string();
        for (const auto& [name, value] : options.env) env[name] = value;
        std::vector<std::string> argv = options.launcher;
        argv.push_back(VANTORELL_DESKTOP);
        started_ = app_.start(helper_options(std::move(argv), env));
        if (started_ && options.wait_ready) ready();
    }
    ~Desktop() {
        if (::testing::Test::HasFailure()) save_screenshot();
    }

    // Waits for the first frame's description, which names the window; false as soon as the
    // program ends (log() then says how, with what it printed).
    bool ready() {
        return app_.wait_until([&] {
            const auto doc = probe();
            return doc && doc->value("window", 0ull) != 0;
        });
    }

    const fs::path& home() const { return home_; }
    Helper& process() { return app_; }
    // Why the program failed a wait, or else what it printed.
    std::string log() const { return app_.failure().empty() ? printed(app_) : app_.failure(); }

    // The latest description, or nothing before the first one. It is replaced whole, never
    // written in place, so it is never read half-written.
    std::optional<nlohmann::json> probe() const {
        const std::string text = vantorell_testing::read_file(probe_);
        if (text.empty()) return std::nullopt;
        auto doc = nlohmann::json::parse(text, nullptr, false);
        if (doc.is_discarded()) return std::nullopt;
        return doc;
    }
    Window window() const {
        const auto doc = probe();
        return doc ? static_cast<Window>(doc->value("window", 0ull)) : 0;
    }
    std::string tab() const {
        const auto doc = probe();
        return doc ? doc->value("tab", std::string()) : std::string();
    }
    std::optional<std::string> status() const {
        const auto doc = probe();
        if (!doc || !doc->contains("status") || (*doc)["status"].is_null()) return std::nullopt;
        return (*doc)["status"].get<std::string>();
    }
    std::string text(const std::string& key) const {
        const auto doc = probe();
        return doc && doc->contains(key) && (*doc)[key].is_string() ? (*doc)[key].get<std::string>() : std::string();
    }
    // The widget with this id, or else the first with this label.
    std::optional<Widget> widget(const std::string& label_or_id) const {
        const auto doc = probe();
        if (!doc) return std::nullopt;
        return find_widget(*doc, label_or_id);
    }
    static std::optional<Widget> find_widget(const nlohmann::json& doc, const std::string& label_or_id) {
        std::optional<Widget> by_label;
        for (const auto& w : doc["widgets"]) {
            Widget one;
            one.label = w.value("label", "");
            one.id = w.value("id", "");
            one.x = w.value("x", 0.0);
            one.y = w.value("y", 0.0);
            one.w = w.value("w", 0.0);
            one.h = w.value("h", 0.0);
            one.enabled = w.value("enabled", true);
            one.selected = w.value("selected", false);
            if (w.contains("value") && w["value"].is_string()) one.value = w["value"].get<std::string>();
            if (one.id == label_or_id) return one;
            if (!by_label && one.label == label_or_id) by_label = one;
        }
        return by_label;
    }
    std::optional<Widget> wait_widget(const std::string& label_or_id) const {
        std::optional<Widget> found;
        wait_until([&] { return (found = widget(label_or_id)).has_value(); });
        return found;
    }

    // Runs xdotool on our display.
    vantorell_testing::CommandResult xdotool(const std::string& arguments) const {
        return vantorell_testing::shell(fmt::format("DISPLAY={} xdotool {}", x_.display(), arguments));
    }
    // The widget as a settled frame placed it: no frame was due at once after that one, so what
    // a handler changed while it was drawn (a status line pushing the cards down) is in it.
    std::optional<Widget> settled_widget(const std::string& label_or_id) const {
        std::optional<Widget> found;
        wait_until([&] {
            const auto doc = probe();
            return doc && doc->value("settled", false) && (found = find_widget(*doc, label_or_id)).has_value();
        });
        return found;
    }
    // The first settled frame's document for which `holds` is true.
    std::optional<nlohmann::json> settled_probe(const std::function<bool(const nlohmann::json&)>& holds,
                                                std::chrono::milliseconds limit = PATIENCE) const {
        std::optional<nlohmann::json> found;
        wait_until(
            [&] {
                auto doc = probe();
                if (!doc || !doc->value("settled", false) || !holds(*doc)) return false;
                found = std::move(doc);
                return true;
            },
            limit);
        return found;
    }
    // Moves the pointer to the middle of the widget and clicks it.
    bool click(const std::string& label_or_id) {
        const auto w = settled_widget(label_or_id);
        if (!w) return false;
        return click_at(static_cast<int>(w->x + w->w / 2), static_cast<int>(w->y + w->h / 2));
    }
    bool click_at(int x, int y) {
        return xdotool(fmt::format("mousemove --window {} {} {} click 1", window(), x, y)).exit_code == 0;
    }
    // Types text into the focused widget, or presses keys ("Tab", "ctrl+a", "Return").
    bool type(const std::string& text) { return xdotool("type --delay 30 -- " + vantorell_testing::quote(text)).exit_code == 0; }
    bool key(const std::string& keys) { return xdotool("key --delay 30 " + keys).exit_code == 0; }

    // Resizes the window as a user drags its corner (no window manager: the X server applies it
    // at once) and returns once the window has that size.
    bool resize(int width, int height) {
        if (xdotool(fmt::format("windowsize {} {} {}", window(), width, height)).exit_code != 0) return false;
        return wait_until([&] { return size() == std::pair{width, height}; });
    }
    // The window's size in pixels.
    std::pair<int, int> size() const {
        XWindowAttributes attributes{};
        if (XGetWindowAttributes(x_.connection(), window(), &attributes) == 0) return {0, 0};
        return {attributes.width, attributes.height};
    }
    Pixel pixel(int x, int y) const {
        XImage* image = XGetImage(x_.connection(), window(), x, y, 1, 1, AllPlanes, ZPixmap);
        if (image == nullptr) return {-1, -1, -1};
        const unsigned long value = XGetPixel(image, 0, 0);
        Pixel p{static_cast<int>((value & image->red_mask) >> 16), static_cast<int>((value & image->green_mask) >> 8),
                static_cast<int>(value & image->blue_mask)};
        XDestroyImage(image);
        return p;
    }
    // The whole window as RGB rows.
    std::vector<Pixel> pixels(int& width, int& height) const {
        std::tie(width, height) = size();
        std::vector<Pixel> out;
        if (width <= 0 || height <= 0) return out;
        XImage* image = XGetImage(x_.connection(), window(), 0, 0, width, height, AllPlanes, ZPixmap);
        if (image == nullptr) return out;
        out.reserve(static_cast<std::size_t>(width) * height);
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                const unsigned long v = XGetPixel(image, x, y);
                out.push_back({static_cast<int>((v & image->red_mask) >> 16), static_cast<int>((v & image->green_mask) >> 8),
                               static_cast<int>(v & image->blue_mask)});
            }
        }
        XDestroyImage(image);
        return out;
    }
    // Writes the window as a PNG; a failing test leaves one named after itself in the build's
    // gui-screens folder.
    bool screenshot(const fs::path& png) const {
        int width = 0, height = 0;
        const auto all = pixels(width, height);
        if (all.empty()) return false;
        std::vector<unsigned char> rgb;
        rgb.reserve(all.size() * 3);
        for (const Pixel& p : all) {
            rgb.push_back(static_cast<unsigned char>(p.r));
            rgb.push_back(static_cast<unsigned char>(p.g));
            rgb.push_back(static_cast<unsigned char>(p.b));
        }
        return stbi_write_png(png.c_str(), width, height, 3, rgb.data(), width * 3) != 0;
    }
    void save_screenshot() const {
        if (!x_.running() || window() == 0) return;
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        const fs::path folder = fs::current_path() / "gui-screens";
        std::error_code error;
        fs::create_directories(folder, error);
        const fs::path png = folder / fmt::format("{}.{}.png", info->test_suite_name(), info->name());
        if (screenshot(png)) std::fprintf(stderr, "screen saved to %s\n", png.c_str());
        std::fprintf(stderr, "program log:\n%s\n", log().c_str());
    }

    // Asks the window to close as a window manager does: a WM_DELETE_WINDOW client message.
    bool close_by_window_manager() {
        Display* d = x_.connection();
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window();
        event.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
        event.xclient.data.l[1] = CurrentTime;
        const Status sent = XSendEvent(d, window(), False, NoEventMask, &event);
        XFlush(d);
        return sent != 0;
    }

    // The window's WM_CLASS as "instance/class".
    std::string wm_class() const {
        XClassHint hint{};
        if (XGetClassHint(x_.connection(), window(), &hint) == 0) return {};
        std::string out = std::string(hint.res_name ? hint.res_name : "") + "/" + (hint.res_class ? hint.res_class : "");
        if (hint.res_name) XFree(hint.res_name);
        if (hint.res_class) XFree(hint.res_class);
        return out;
    }

    bool started() const { return started_; }

    // Every frame's description that changed since the one before, in order, each with its
    // "frame" number (DesktopOptions::frame_log).
    std::vector<nlohmann::json> frame_log() const {
        std::vector<nlohmann::json> frames;
        std::istringstream lines(vantorell_testing::read_file(folder_ / "frames.jsonl"));
        for (std::string line; std::getline(lines, line);) {
            auto doc = nlohmann::json::parse(line, nullptr, false);
            if (!doc.is_discarded()) frames.push_back(std::move(doc));
        }
        return frames;
    }
    // The CPU time the window thread (the program's first thread) has taken so far, in ms.
    double window_cpu_ms() const {
        const pid_t pid = app_.pid();
        const std::string stat = vantorell_testing::read_file(fs::path("/proc") / std::to_string(pid) / "task" /
                                                              std::to_string(pid) / "schedstat");
        return stat.empty() ? -1.0 : std::stod(stat) / 1e6;
    }
    // After the program ended: the frames it drew and its longest frame in the window thread's CPU
    // time (ms), as it wrote them for the benchmarks.
    std::optional<std::pair<std::uint64_t, double>> frame_figures() const {
        std::istringstream text(vantorell_testing::read_file(folder_ / "frames"));
        std::uint64_t frames = 0;
        double longest = 0.0;
        if (!(text >> frames >> longest)) return std::nullopt;
        return std::pair{frames, longest};
    }

private:
    XServer& x_;
    fs::path folder_;
    fs::path home_;
    fs::path probe_;
    Helper app_;
    bool started_ = false;
};

// For a test's start: skips when Xvfb is missing outside CI, fails when it is missing in CI or
// does not come up.
#define VANTORELL_REQUIRE_X(server)                                                                   \
    do {                                                                                              \
        if (!::vantorell_testing::have_program("Xvfb") || !::vantorell_testing::have_program("xdotool")) { \
            if (std::getenv("CI") != nullptr) FAIL() << "Xvfb or xdotool is not installed";          \
            GTEST_SKIP() << "Xvfb or xdotool is not installed";                                       \
        }                                                                                             \
        ASSERT_TRUE((server).running()) << (server).failure();                                        \
    } while (false)

// The column scrolls under the window's margin: the last points of the window show nothing of it.
inline constexpr int COLUMN_MARGIN = 22;
// Whether the widget lies wholly inside the part of the window that shows the column.
inline bool in_sight(const Desktop& app, const Widget& w) {
    const auto [width, height] = app.size();
    return w.x >= 0 && w.y >= 0 && w.x + w.w <= width && w.y + w.h <= height - COLUMN_MARGIN;
}
// Which way the wheel turns towards a row of the Tracks tab ("row{n}:...") that is not drawn:
// the tab draws only the rows in sight. Up (4) when the rows in sight come after it or the page
// is scrolled past the table, down (5) otherwise; nothing for an id that names no row.
inline std::optional<int> wheel_towards_row(const Desktop& app, const std::string& id) {
    std::size_t wanted = 0;
    if (std::sscanf(id.c_str(), "row%zu:", &wanted) != 1) return std::nullopt;
    const auto doc = app.probe();
    if (!doc) return std::nullopt;
    const int height = app.size().second;
    std::optional<std::size_t> first;
    for (const auto& w : (*doc)["widgets"]) {
        std::size_t row = 0;
        const double y = w.value("y", -1.0);
        if (std::sscanf(w.value("id", "").c_str(), "row%zu:", &row) == 1 && y >= 0 && y < height && (!first || row < *first)) {
            first = row;
        }
    }
    if (first) return wanted < *first ? 4 : 5;
    const auto hint = Desktop::find_widget(*doc, "tracks-hint");
    return hint && hint->y < 0 ? 4 : 5;
}

// Turns the mouse wheel over the window until the widget lies wholly in sight; a row of the
// Tracks tab that is not drawn yet is found by the rows that are.
inline bool scroll_to(Desktop& app, const std::string& id) {
    return wait_until([&] {
        const auto w = app.widget(id);
        const auto [width, height] = app.size();
        if (height <= 0) return false;
        if (!w) {
            const auto wheel = wheel_towards_row(app, id);
            if (!wheel) return false;
            // Over the table, which lies below the waveform (that takes the wheel for itself) and
            // scrolls under the status band (that does not): over the lowest row in sight, or else
            // the column's last points.
            const auto before = app.probe();
            const int lowest = height - COLUMN_MARGIN - 10;
            int y = lowest;
            if (before) {
                double found = -1.0;
                for (const auto& r : (*before)["widgets"]) {
                    const double top = r.value("y", -1.0);
                    if (r.value("id", "").starts_with("row") && top + 5 < lowest && top > found) found = top;
                }
                if (found >= 0) y = static_cast<int>(found) + 5;
            }
            app.xdotool(fmt::format("mousemove --window {} {} {} click {}", app.window(), width / 2, y, *wheel));
            wait_until([&] { return app.widget(id).has_value() || app.probe() != before; }, std::chrono::seconds(2));
            return false;
        }
        if (in_sight(app, *w)) return true;
        app.xdotool(fmt::format("mousemove --window {} {} {} click {}", app.window(), width / 2, height / 2, w->y < 0 ? 4 : 5));
        // The next frame's description shows where the wheel left it.
        wait_until([&] {
            const auto now = app.widget(id);
            return !now || now->y != w->y;
        }, std::chrono::seconds(2));
        return false;
    });
}

// Clicks a widget once, from a settled frame, once it has stayed in place and wholly in sight (the
// wheel brings it there) for a few frames: the cards settle their heights a frame after their content changes, moving what
// lies below. The window takes every click XTEST sends; one it drops is the program's fault.
inline bool click_when_still(Desktop& app, const std::string& id) {
    if (!scroll_to(app, id)) return false;
    std::optional<Widget> last;
    int same = 0;
    const bool settled = wait_until([&] {
        const auto doc = app.probe();
        std::optional<Widget> now;
        if (doc && doc->value("settled", false)) now = Desktop::find_widget(*doc, id);
        const bool shown = now && in_sight(app, *now);
        same = shown && last && now->x == last->x && now->y == last->y ? same + 1 : 0;
        last = shown ? now : std::nullopt;
        if (same < 5) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return same >= 5;
    });
    return settled && app.click_at(static_cast<int>(last->x + last->w / 2), static_cast<int>(last->y + last->h / 2));
}

// Clicks `id` once, as click_when_still does, and waits for `done`.
inline bool click_until(Desktop& app, const std::string& id, const std::function<bool()>& done) {
    if (done()) return true;
    return click_when_still(app, id) && wait_until(done);
}

// For a test that reads the screen: skips when tesseract is missing outside CI, fails in CI.
#define VANTORELL_REQUIRE_TESSERACT()                                                 \
    do {                                                                              \
        if (!::vantorell_testing::have_program("tesseract")) {                        \
            if (std::getenv("CI") != nullptr) FAIL() << "tesseract is not installed"; \
            GTEST_SKIP() << "tesseract is not installed";                             \
        }                                                                             \
    } while (false)

// What tesseract reads in a widget's rectangle as the window shows it now, grown (or, negative,
// shrunk) by `margin` pixels. The crop is inverted and enlarged three times (dark text on light
// reads best); `scratch` is a folder for the images.
inline std::string read_screen(const Desktop& app, const Widget& w, int margin, int psm, const fs::path& scratch) {
    using vantorell_testing::quote;
    const fs::path screen = scratch / "screen.png";
    const fs::path light = scratch / "light.png";
    if (!app.screenshot(screen)) return "(no screenshot)";
    vantorell_testing::must(fmt::format(
        "/usr/bin/python3 -c 'import sys; from PIL import Image, ImageOps; "
        "im = Image.open(sys.argv[1]).convert(\"RGB\").crop(tuple(int(v) for v in sys.argv[3:7])); "
        "im = ImageOps.invert(im); im.resize((im.width * 3, im.height * 3), Image.LANCZOS).save(sys.argv[2])' "
        "{} {} {} {} {} {}",
        quote(screen.string()), quote(light.string()), static_cast<int>(w.x) - margin, static_cast<int>(w.y) - margin,
        static_cast<int>(w.x + w.w) + margin, static_cast<int>(w.y + w.h) + margin));
    // One thread: tesseract's worker threads spin while they wait, which a busy machine pays dearly.
    return vantorell_testing::shell(fmt::format("OMP_THREAD_LIMIT=1 tesseract {} - --psm {} 2>/dev/null", quote(light.string()), psm))
        .out;
}

// The marks drawn inside a widget's rectangle shrunk by `inset` pixels: each group of touching
// pixels that stands out from the rectangle's commonest colour, as its bounding box.
struct Mark {
    int left = 0, top = 0, right = 0, bottom = 0;  // inclusive, in window pixels
    int width() const { return right - left + 1; }
    int height() const { return bottom - top + 1; }
};
inline std::vector<Mark> marks_in(const Desktop& app, const Widget& w, int inset) {
    int width = 0, height = 0;
    const auto all = app.pixels(width, height);
    const int x0 = std::max(0, static_cast<int>(w.x) + inset), y0 = std::max(0, static_cast<int>(w.y) + inset);
    const int x1 = std::min(width, static_cast<int>(w.x + w.w) - inset);
    const int y1 = std::min(height, static_cast<int>(w.y + w.h) - inset);
    std::vector<Mark> marks;
    if (all.empty() || x1 <= x0 || y1 <= y0) return marks;
    const auto at = [&](int x, int y) { return all[static_cast<std::size_t>(y) * width + x]; };
    std::map<std::tuple<int, int, int>, int> counts;
    for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) ++counts[{at(x, y).r, at(x, y).g, at(x, y).b}];
    }
    const auto background = std::ranges::max_element(counts, {}, [](const auto& c) { return c.second; })->first;
    const auto stands_out = [&](int x, int y) {
        const Pixel p = at(x, y);
        return std::abs(p.r - std::get<0>(background)) + std::abs(p.g - std::get<1>(background)) +
                   std::abs(p.b - std::get<2>(background)) >
               120;
    };
    std::vector<char> seen(static_cast<std::size_t>(width) * height, 0);
    for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) {
            if (seen[static_cast<std::size_t>(y) * width + x] || !stands_out(x, y)) continue;
            Mark mark{x, y, x, y};
            std::vector<std::pair<int, int>> stack = {{x, y}};
            seen[static_cast<std::size_t>(y) * width + x] = 1;
            while (!stack.empty()) {
                const auto [px, py] = stack.back();
                stack.pop_back();
                mark = {std::min(mark.left, px), std::min(mark.top, py), std::max(mark.right, px), std::max(mark.bottom, py)};
                for (int dy = -1; dy <= 1; ++dy) {
                    for (int dx = -1; dx <= 1; ++dx) {
                        const int nx = px + dx, ny = py + dy;
                        if (nx < x0 || nx >= x1 || ny < y0 || ny >= y1) continue;
                        char& s = seen[static_cast<std::size_t>(ny) * width + nx];
                        if (s || !stands_out(nx, ny)) continue;
                        s = 1;
                        stack.emplace_back(nx, ny);
                    }
                }
            }
            marks.push_back(mark);
        }
    }
    return marks;
}

// A widget's label, or empty text when the frame has no such widget.
inline std::string label_of(const Desktop& app, const std::string& id) {
    const auto w = app.widget(id);
    return w ? w->label : std::string();
}
// A field's text, or none when the frame has no such widget.
inline std::optional<std::string> value_of(const Desktop& app, const std::string& id) {
    const auto w = app.widget(id);
    return w ? w->value : std::nullopt;
}
// Shows a tab with one click on its name. The tabs scroll with the page, under the status band
// that stays: typing in a row low on the Tracks tab carries them up, so the wheel turns the page
// back to its top first.
inline bool show_tab(Desktop& app, const std::string& name) {
    if (app.tab() == name) return true;
    const auto [width, height] = app.size();
    app.xdotool(fmt::format("mousemove --window {} {} {} click --repeat 10 4", app.window(), width / 2, height / 2));
    return click_until(app, "tab:" + name, [&] { return app.tab() == name; });
}
// Opens the take of the Sets tab's row `index` as a user does, and waits for the Tracks tab it
// leads to. A status line that appears meanwhile moves the row; the click waits for it to stand.
inline bool open_take(Desktop& app, std::size_t index = 0) {
    return show_tab(app, "Sets") &&
           click_until(app, fmt::format("set-open:{}", index), [&] { return app.tab() == "Tracks"; });
}
// Opens the take listed as `name` on the Sets tab, the same way.
inline bool open_take(Desktop& app, const std::string& name) {
    if (!show_tab(app, "Sets")) return false;
    std::optional<std::size_t> row;
    wait_until([&] {
        for (std::size_t i = 0; !row && i < 20; ++i) {
            if (value_of(app, fmt::format("set-name:{}", i)) == name) row = i;
        }
        return row.has_value();
    });
    return row && open_take(app, *row);
}
// Types `text` over a field's text and leaves it with Tab, which commits it (a row's field saves
// the list). One click takes the cursor into the field.
inline bool type_into(Desktop& app, const std::string& id, const std::string& text) {
    if (!scroll_to(app, id) || !click_until(app, id, [&] { return app.widget(id) && app.widget(id)->selected; })) return false;
    return app.key("ctrl+a BackSpace") && app.type(text) && wait_until([&] { return value_of(app, id) == text; }) &&
           app.key("Tab");
}

// `count` sure records of `each_ms` each, back to back ("Artist 1", "Title 1", ...).
inline vantorell_fingerprint::Tracklist sure_tracks(std::size_t count, std::uint64_t each_ms) {
    vantorell_fingerprint::Tracklist list;
    for (std::size_t i = 0; i < count; ++i) {
        vantorell_fingerprint::Segment s;
        s.artist = fmt::format("Artist {}", i + 1);
        s.title = fmt::format("Title {}", i + 1);
        s.start_ms = i * each_ms;
        s.end_ms = s.start_ms + each_ms;
        s.index = static_cast<std::uint32_t>(i + 1);
        s.confidence = 1.0f;
        s.votes = 5;
        list.segments.push_back(s);
    }
    list.mix_duration_ms = count * each_ms;
    return list;
}

// One play of a Serato session file: an "oent" chunk holding an "adat" chunk with the title, the
// artist (UTF-16 from ASCII) and the start in seconds; without a name when both are empty.
inline std::string serato_play(std::string_view artist, std::string_view title, std::uint32_t start) {
    const auto be32 = [](std::uint32_t v) {
        return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
    };
    const auto chunk = [&](std::string_view tag, const std::string& payload) {
        return std::string(tag) + be32(static_cast<std::uint32_t>(payload.size())) + payload;
    };
    const auto field = [&](std::uint32_t id, const std::string& payload) {
        return be32(id) + be32(static_cast<std::uint32_t>(payload.size())) + payload;
    };
    const auto utf16 = [](std::string_view ascii) {
        std::string out;
        for (const char c : ascii) out += std::string{'\0', c};
        return out;
    };
    std::string fields;
    if (!title.empty()) fields += field(6, utf16(title));
    if (!artist.empty()) fields += field(7, utf16(artist));
    return chunk("oent", chunk("adat", fields + field(53, be32(start))));
}

// The seconds of a clock shown as "HH:MM:SS", or -1.
inline int seconds_of(const std::string& clock) {
    int h = 0, m = 0, s = 0;
    return std::sscanf(clock.c_str(), "%d:%d:%d", &h, &m, &s) == 3 ? h * 3600 + m * 60 + s : -1;
}

// A rekordbox export whose history played two records: "Arlo Venn - Night Ferry", then "Sola - Dub".
inline constexpr const char* TWO_PLAYS_REKORDBOX_XML = R"(<?xml version="1.0" encoding="UTF-8"?>
<DJ_PLAYLISTS Version="1.0.0">
  <COLLECTION Entries="2">
    <TRACK TrackID="5" Name="Night Ferry" Artist="Arlo Venn" TotalTime="215"/>
    <TRACK TrackID="7" Name="Dub" Artist="Sola" TotalTime="340"/>
  </COLLECTION>
  <PLAYLISTS><NODE Name="ROOT"><NODE Name="HISTORY 1"><TRACK Key="5"/><TRACK Key="7"/></NODE></NODE></PLAYLISTS>
</DJ_PLAYLISTS>
)";

} // namespace vantorell_ui::gui_testing
