// The window's own account of what it shows, for tests that drive the running program: with
// VANTORELL_UI_PROBE=FILE set, every frame that changed it replaces FILE with a JSON document
// (the X window, the tab, the status line and every labelled widget with its rectangle in window
// pixels, whether it is enabled or selected, and its value; secrets are masked).
//
// With VANTORELL_UI_PROBE_LOG=FILE also set, each of those documents is appended to FILE as one
// line with its frame number ("frame"), so that a test can see every frame, the first after a
// click too; the log stops growing at 64 MiB.
//
// Widgets register themselves: the helpers of widgets.h do it, and a panel that draws a widget of
// its own calls probe::item right after it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantorell_ui::probe {

struct Widget {
    std::string label;  // the visible text (before any "##")
    std::string id;     // a name that tells apart widgets with one label ("tab:Record"); may be empty
    float x = 0, y = 0, w = 0, h = 0;
    bool enabled = true;
    bool selected = false;
    std::optional<std::string> value;
    bool secret = false;
};

// Forgets the previous frame's widgets; the frame loop calls it before drawing.
void begin_frame();
// Records the last ImGui item under `label`.
void item(std::string_view label, std::string_view id = {}, bool selected = false,
          std::optional<std::string> value = std::nullopt, bool secret = false);
// Records a widget whose rectangle (window pixels before scaling) is given, for widgets that are
// not the last ImGui item when they can be registered (an open combo box).
void area(std::string_view label, std::string_view id, float x, float y, float w, float h, bool enabled,
          std::optional<std::string> value = std::nullopt);
const std::vector<Widget>& widgets();

struct Page {
    std::uint64_t window = 0;  // the X window, 0 headless
    std::string tab;
    std::optional<std::string> status;
    std::vector<std::pair<std::string, std::string>> extra;  // further texts worth reading ("library")
    // No frame is due at once after this one: what a handler changed while this frame was drawn
    // (a status line that pushes the cards down) is drawn already, so the rectangles stay put
    // until something new happens. Tests read rectangles to click from a settled frame.
    bool settled = true;
    // The frame's number, for the log only (the document itself stays the same while nothing
    // changes).
    std::uint64_t frame = 0;
};

// The document of this frame.
std::string document(const Page& page);

// Writes the document to the file named by VANTORELL_UI_PROBE when it differs from the last one
// written, and appends it to the log; does nothing when the variable is not set.
void publish(const Page& page);

} // namespace vantorell_ui::probe
