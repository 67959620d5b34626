// Widgets drawn in the theme's look that also report themselves to the probe (probe.h), so tests
// can find and click them by label. Labels are our own texts; outside text never goes into a
// label (theme.h).
#pragma once

#include <string_view>

namespace vantorell_ui::widgets {

// A plain button in the Button text style; false while disabled. `id` tells it from other widgets
// with its label.
bool button(const char* label, bool enabled = true, const char* id = "");
// A button drawn selected while `selected`; `id` tells it from other widgets with its label.
bool toggle_button(const char* label, bool selected, const char* id = "");
// The accent button: 14-point text in sky, cyan wash fill, a 1-point cyan edge, corner radius 12;
// at least `width` wide.
bool small_button(const char* label, bool enabled = true, const char* id = "", float width = 0.0f);

} // namespace vantorell_ui::widgets
