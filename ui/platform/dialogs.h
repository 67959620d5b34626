// Native file dialogs through zenity, started with an argument vector (no shell) and read
// without blocking: the window keeps drawing and answering the window manager while the dialog
// is open. The dialog is attached to our window and modal to it. A helper program that cannot be
// started is named in the status line.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/host.h"

namespace vantorell_ui {

// The status line's text when `program`, which `purpose` needs, could not be started; `error` is
// the errno of the attempt ("The file dialog needs zenity, which is not installed.").
std::string start_failure(std::string_view purpose, std::string_view program, int error);

// The zenity arguments of a request (after the program name).
std::vector<std::string> zenity_arguments(const DialogRequest& request, std::uint64_t parent_window);

class ZenityDialog {
public:
    ZenityDialog() = default;
    ZenityDialog(const ZenityDialog&) = delete;
    ZenityDialog& operator=(const ZenityDialog&) = delete;
    // An open dialog is closed with the window.
    ~ZenityDialog();

    bool open() const { return pid_ > 0; }
    // Fails when a dialog is open already or zenity cannot be started; the error is the status
    // line's text.
    std::expected<void, std::string> start(const DialogRequest& request, std::uint64_t parent_window);
    // Nothing while the dialog is open (or none was started); then the chosen path, or an empty
    // optional inside when the user cancelled.
    std::optional<std::optional<std::filesystem::path>> poll();

private:
    void read_available();
    pid_t pid_ = -1;
    int out_ = -1;
    std::string output_;
};

} // namespace vantorell_ui
