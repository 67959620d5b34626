// Widgets drawn in the theme's look that also report themselves to the probe (probe.h), so tests
// can find and click them by label. Labels are our own texts; outside text never goes into a
// label (theme.h).
#pragma once

#include <string_view>

#include "ui/theme.h"

namespace vantorell_ui::widgets {

// A gap of `points` (at the theme's scale) below the item above, the item spacing included.
void space(float points);

// Where a muted text sits.
struct TextPlace {
    bool wrap = true;     // wrapped at the edge of its column, else on one line
    bool in_row = false;  // level with the text of the widgets on its row (a label before a field)
};
// Text in the muted colour at `font`; outside text is drawn as it is, never as a label. Registered
// with the probe under `probe_id` when one is given.
void muted_text(theme::Font font, std::string_view text, std::string_view probe_id = {}, TextPlace place = {});
// A 13-point muted label, wrapped at the edge of its column, level with the widgets of its row.
void label(std::string_view text, std::string_view probe_id = {});

// A plain button in the Button text style; false while disabled. `id` tells it from other widgets
// with its label.
bool button(const char* label, bool enabled = true, const char* id = "");
// A button drawn selected while `selected`; `id` tells it from other widgets with its label.
bool toggle_button(const char* label, bool selected, const char* id = "");
// The accent button: 14-point text in sky, cyan wash fill, a 1-point cyan edge, corner radius 12;
// at least `width` wide.
bool small_button(const char* label, bool enabled = true, const char* id = "", float width = 0.0f);

} // namespace vantorell_ui::widgets
