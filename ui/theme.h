// The window's look: the palette, the baked fonts, the style, and the small drawing functions the
// panels share (card, pill, note, display text, wordmark, level meter, channel row). They keep no
// state: every value they show is passed in each frame.
//
// Colours are straight (not premultiplied) RGBA, as Dear ImGui blends them. Sizes are points;
// `px` turns them into pixels at the screen's content scale. Text from outside the program (file
// names, device names, tracklists) is drawn only with ImGui::TextUnformatted or "%s", never as a
// widget label or ID: "##" or "%" in it would change what is drawn or which widget is which.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include <imgui.h>

namespace vantorell_ui::theme {

struct Rgba {
    std::uint8_t r = 0, g = 0, b = 0, a = 255;

    constexpr Rgba with_alpha(std::uint8_t alpha) const { return {r, g, b, alpha}; }
    ImU32 u32() const { return IM_COL32(r, g, b, a); }
    ImVec4 vec() const { return {r / 255.0f, g / 255.0f, b / 255.0f, a / 255.0f}; }
};

inline constexpr Rgba background{5, 6, 13};
inline constexpr Rgba panel{12, 18, 34};
inline constexpr Rgba well{8, 11, 20};
inline constexpr Rgba raised{18, 27, 48};
inline constexpr Rgba raised_high{28, 40, 68};
inline constexpr Rgba bright{241, 245, 249};
inline constexpr Rgba muted{148, 163, 184};
inline constexpr Rgba sky{110, 231, 255};
inline constexpr Rgba cyan{34, 211, 238};
inline constexpr Rgba amber{251, 191, 36};
inline constexpr Rgba rose{251, 113, 133};
// Thin strokes of cards, windows and widgets.
inline constexpr Rgba hairline = muted.with_alpha(36);
// Fill of small buttons, active widgets and the selected channel row.
inline constexpr Rgba cyan_wash = cyan.with_alpha(28);
// Stroke of small buttons and of the wordmark pill.
inline constexpr Rgba cyan_edge = cyan.with_alpha(90);

// The baked fonts: one per family, size and letter spacing. Add a row to the table in theme.cpp
// for a size that is not here yet.
enum class Font {
    Body,      // Inter 15: all text unless stated
    Button,    // Inter 14: buttons, channel rows, monospace text
    Label,     // Inter 13: labels and meter values
    Small,     // Inter 12
    Pill,      // Inter 11, letter spacing 1.6
    Tagline,   // Inter 14.5: the wordmark's line
    Heading,   // Sora 26, letter spacing -0.15: card titles and headings
    Wordmark,  // Sora 40, letter spacing -0.15
    PanelTitle,  // Sora 18: titles of the panels inside a card
    Headline,    // Sora 16
    Subhead,     // Sora 14
    ItemTitle,   // Sora 13
    Record,    // Inter 16, letter spacing 0.4: the Record/Stop button
    Clock,     // Sora 44: the take clock while recording
    ClockSmall,  // Sora 22: the take clock otherwise
};

// Installs fonts and style on the current ImGui context, once, before the first frame.
// `content_scale` is the screen's pixels per point.
void install(float content_scale);
ImFont* font(Font which);
// Points to pixels at the installed content scale.
float px(float points);

// A framed section: the kicker pill, the title, then `body`, inside a panel-filled frame with
// rounded corners that takes the full width and is as tall as the body drawn in this frame (its
// first frame too).
void card(const char* id, std::string_view kicker, std::string_view title, const std::function<void()>& body);
// A small rounded label; takes its own space.
void pill(std::string_view text, Rgba text_colour, Rgba fill, Rgba stroke);
// A framed one-colour message: every status, warning and hint box.
void note(Rgba colour, std::string_view text);
// Text in the display family at the size of `which` (Heading, Wordmark, PanelTitle, Headline,
// Subhead or ItemTitle), as one label.
void display(std::string_view text, Rgba colour, Font which = Font::Heading);
// The application's name block at the top of the window.
void wordmark();
// A labelled level meter row: -60 dBFS (empty) to 0 dBFS (full), with an optional hold marker.
void meter_hold(std::string_view label, float level_db, std::optional<float> hold_db);
// One clickable row of the channel menus; true when it was clicked.
bool channel_choice(const char* id, std::string_view label, bool selected, float level_db);
// Set when a card's height changed in this frame, or a panel asks for the next frame at once (a
// row scrolled into view). The frame loop clears it before drawing.
bool& layout_changed();
// The meter colour of a level: rose from -1 dB up, amber from -6 dB up, else sky (also NaN).
Rgba meter_colour(float level_db);

} // namespace vantorell_ui::theme
