// What the frame loop asks of the window around it: repaints, closing, the clipboard, the
// browser and the native file dialogs. The running program's host is the GLFW window
// (platform/window.cpp); tests run frames headless against a recording host (frame_testing.h), so
// every effect of a frame can be checked without a window.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/channel.h"

namespace vantorell_ui {

struct FileFilter {
    std::string name;                     // "WAV"
    std::vector<std::string> extensions;  // {"wav"}, without dots
};

// A native file dialog. None has a title.
struct DialogRequest {
    enum class Kind { Save, OpenFile, Folder };
    Kind kind = Kind::OpenFile;
    std::vector<FileFilter> filters;
    std::string suggested_name;  // Save only; empty for none
    // The folder the dialog opens in; empty for the dialog's own choice.
    std::filesystem::path start_folder{};
};

class UiHost {
public:
    virtual ~UiHost() = default;

    // Asks for the next frame within `delay`; the shortest request of a frame wins. Without any
    // request the next frame comes with the next input.
    virtual void repaint_within(std::chrono::milliseconds delay) = 0;
    // Closes the window after this frame.
    virtual void close() = 0;
    virtual void set_clipboard(const std::string& text) = 0;
    // Opens an http or https address in the browser; any other address is refused. The error is
    // the status line's text (the browser's opener is missing, for instance). Once started, the
    // opener may still give up: its outcome then brings that sentence, and it closes without one
    // when the opener did its part.
    using BrowserOutcome = vantorell_base::Channel<std::string>::Receiver;
    virtual std::expected<BrowserOutcome, std::string> open_url(const std::string& address) = 0;
    // Whether the window is iconified (nothing of it is visible).
    virtual bool iconified() const = 0;

    // Native dialogs never block the frame: start one, then poll for its answer in later frames.
    // While one is open the window takes no input but still answers the window manager.
    virtual bool dialog_open() const = 0;
    // Starts a dialog when none is open. The error is the status line's text (the dialog program
    // is missing, for instance).
    virtual std::expected<void, std::string> start_dialog(const DialogRequest& request) = 0;
    // Nothing while the dialog is open or when none was started; once it has ended, the chosen
    // path, or an empty optional inside when it was cancelled.
    virtual std::optional<std::optional<std::filesystem::path>> poll_dialog() = 0;
};

} // namespace vantorell_ui
