/*
 * Bakes every font size into Dear ImGui's atlas, builds the matching style, and then draws the
 * shared pieces of the panels frame by frame. `install` must run first: it stores the content
 * scale and fills the font array that `px`, `font` and all the drawing below read. Most pieces
 * work the same way: measure the text, claim the space with an invisible item so the toolkit's
 * layout moves on, then paint that space through the window's draw list. What lasts between frames
 * is the scale, the fonts, the layout flag and, in ImGui's own storage, each card's last height.
 */
#include "ui/theme.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

#include <fmt/format.h>
#include <imgui_internal.h>

#include "ui/files/embedded.h"

namespace vantorell_ui::theme {

namespace {

enum class Family { Body, Display };

// One font to bake. Size and spacing stay in points here; `add_font` multiplies both by the
// content scale.
struct Baked {
    Font which;
    Family family;
    float size;     // points
    float spacing;  // extra letter spacing, points
};

// Row order is free, because `font` searches by `which`, but row i always belongs to `fonts[i]`.
// Keep the count equal to the number of rows: a missing row would be zero-filled, which reads as a
// second Body of size 0.
constexpr std::array<Baked, 15> BAKED = {{
    {Font::Body, Family::Body, 15.0f, 0.0f},
    {Font::Button, Family::Body, 14.0f, 0.0f},
    {Font::Label, Family::Body, 13.0f, 0.0f},
    {Font::Small, Family::Body, 12.0f, 0.0f},
    {Font::Pill, Family::Body, 11.0f, 1.6f},
    {Font::Tagline, Family::Body, 14.5f, 0.0f},
    {Font::Heading, Family::Display, 26.0f, -0.15f},
    {Font::Wordmark, Family::Display, 40.0f, -0.15f},
    {Font::PanelTitle, Family::Display, 18.0f, 0.0f},
    {Font::Headline, Family::Display, 16.0f, 0.0f},
    {Font::Subhead, Family::Display, 14.0f, 0.0f},
    {Font::ItemTitle, Family::Display, 13.0f, 0.0f},
    {Font::Record, Family::Body, 16.0f, 0.4f},
    {Font::Clock, Family::Display, 44.0f, -0.15f},
    {Font::ClockSmall, Family::Display, 22.0f, -0.15f},
}};

// Latin-1, Latin Extended-A and -B, Greek, Cyrillic, general punctuation, the arrows and the
// minus sign: what names in a music library and our own texts ("→", "−", "—", "…") use.
constexpr ImWchar TEXT_RANGES[] = {
    0x0020, 0x024F, 0x0370, 0x03FF, 0x0400, 0x04FF, 0x2000, 0x206F, 0x2190, 0x2193, 0x2212, 0x2212, 0,
};
// ℹ ⚠ ✓ ✗, taken from the symbol font into every face (Sora has none of them, Inter not all).
constexpr ImWchar SYMBOL_RANGES[] = {0x2139, 0x2139, 0x26A0, 0x26A0, 0x2713, 0x2713, 0x2717, 0x2717, 0};

// Parallel to BAKED and null until `install` fills it. The atlas owns the fonts; these are plain
// pointers into it.
std::array<ImFont*, BAKED.size()> fonts{};
float content_scale = 1.0f;

void* font_bytes(std::span<const unsigned char> bytes) {
    // The atlas only reads the data; FontDataOwnedByAtlas is off so it never frees it.
    return const_cast<unsigned char*>(bytes.data());
}

// Bakes one row at the current content scale, so the scale must be set before the call. A later
// change of scale does not reach fonts already baked.
ImFont* add_font(const Baked& baked) {
    ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    ImFontConfig config;
    config.FontDataOwnedByAtlas = false;
    config.OversampleH = 2;
    config.OversampleV = 1;
    // Spacing is in pixels once baked: the Pill font's 1.6 points become 3.2 pixels at scale 2.
    config.GlyphExtraSpacing = ImVec2(baked.spacing * content_scale, 0.0f);
    const auto bytes = baked.family == Family::Body ? embedded::body_font() : embedded::display_font();
    const float size = baked.size * content_scale;
    // The name carries the size in points, so it reads the same at every scale.
    std::snprintf(config.Name, sizeof config.Name, "%s %.1f", baked.family == Family::Body ? "Inter" : "Sora",
                  static_cast<double>(baked.size));
    ImFont* font = atlas->AddFontFromMemoryTTF(font_bytes(bytes), static_cast<int>(bytes.size()), size, &config,
                                               TEXT_RANGES);
    {
        ImFontConfig merge;
        merge.FontDataOwnedByAtlas = false;
        // Merging adds the symbols to the font added last, so this call must directly follow the
        // text face's own. With another font added in between, the symbols would end up in that
        // one.
        merge.MergeMode = true;
        merge.OversampleH = 2;
        merge.OversampleV = 1;
        merge.GlyphExtraSpacing = config.GlyphExtraSpacing;
        const auto symbols = embedded::symbol_font();
        atlas->AddFontFromMemoryTTF(font_bytes(symbols), static_cast<int>(symbols.size()), size, &merge,
                                    SYMBOL_RANGES);
    }
    return font;
}

// Overwrites only the entries listed here; the others keep what StyleColorsDark gave them, so that
// call has to come first.
void style_colours(ImGuiStyle& style) {
    ImVec4* c = style.Colors;
    c[ImGuiCol_Text] = bright.vec();
    c[ImGuiCol_TextDisabled] = muted.vec();
    c[ImGuiCol_WindowBg] = background.vec();
    c[ImGuiCol_ChildBg] = background.vec();
    c[ImGuiCol_PopupBg] = panel.vec();
    c[ImGuiCol_Border] = hairline.vec();
    c[ImGuiCol_BorderShadow] = ImVec4(0, 0, 0, 0);
    c[ImGuiCol_FrameBg] = well.vec();
    c[ImGuiCol_FrameBgHovered] = raised.vec();
    c[ImGuiCol_FrameBgActive] = cyan_wash.vec();
    c[ImGuiCol_TitleBg] = panel.vec();
    c[ImGuiCol_TitleBgActive] = panel.vec();
    c[ImGuiCol_TitleBgCollapsed] = panel.vec();
    c[ImGuiCol_MenuBarBg] = panel.vec();
    c[ImGuiCol_ScrollbarBg] = ImVec4(0, 0, 0, 0);
    c[ImGuiCol_ScrollbarGrab] = raised.vec();
    c[ImGuiCol_ScrollbarGrabHovered] = raised_high.vec();
    c[ImGuiCol_ScrollbarGrabActive] = cyan_edge.vec();
    c[ImGuiCol_CheckMark] = cyan.vec();
    c[ImGuiCol_SliderGrab] = sky.vec();
    c[ImGuiCol_SliderGrabActive] = cyan.vec();
    c[ImGuiCol_Button] = raised.vec();
    c[ImGuiCol_ButtonHovered] = raised_high.vec();
    c[ImGuiCol_ButtonActive] = cyan_wash.vec();
    c[ImGuiCol_Header] = cyan_wash.vec();
    c[ImGuiCol_HeaderHovered] = raised.vec();
    c[ImGuiCol_HeaderActive] = cyan_wash.vec();
    c[ImGuiCol_Separator] = hairline.vec();
    c[ImGuiCol_SeparatorHovered] = sky.vec();
    c[ImGuiCol_SeparatorActive] = cyan.vec();
    c[ImGuiCol_ResizeGrip] = ImVec4(0, 0, 0, 0);
    c[ImGuiCol_Tab] = raised.vec();
    c[ImGuiCol_TabHovered] = raised_high.vec();
    c[ImGuiCol_TabActive] = cyan_wash.vec();
    c[ImGuiCol_PlotHistogram] = cyan.vec();
    c[ImGuiCol_PlotLines] = sky.vec();
    c[ImGuiCol_TextSelectedBg] = cyan.with_alpha(64).vec();
    c[ImGuiCol_NavHighlight] = sky.vec();
    c[ImGuiCol_ModalWindowDimBg] = background.with_alpha(160).vec();
}

} // namespace

void install(float scale) {
    // NaN, zero and negative scales fail the first test and infinity the second; each falls back
    // to 1, so no font is baked at an unusable size.
    content_scale = scale > 0.0f && std::isfinite(scale) ? scale : 1.0f;
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;  // nothing of the toolkit's own is written to disk
    io.LogFilename = nullptr;
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
    io.ConfigInputTextCursorBlink = false;  // a blinking cursor would repaint forever
    // Clearing destroys the fonts held so far, so the pointers in `fonts` are stale until the loop
    // below replaces them.
    io.Fonts->Clear();
    for (std::size_t i = 0; i < BAKED.size(); ++i) fonts[i] = add_font(BAKED[i]);
    // Needs the filled array: before the loop, `font` would have no Body to return. Text drawn
    // without a pushed font uses this one.
    io.FontDefault = font(Font::Body);
    io.Fonts->Build();

    // Starts from a fresh style, not the context's. ScaleAllSizes multiplies what it finds, so
    // scaling an installed style again at scale 2 would turn 18 into 36 and then 72.
    ImGuiStyle style;
    ImGui::StyleColorsDark(&style);
    style_colours(style);
    style.WindowBorderSize = 1.0f;
    style.WindowRounding = 0.0f;
    style.ChildRounding = 18.0f;
    style.FrameRounding = 12.0f;
    style.PopupRounding = 12.0f;
    style.GrabRounding = 12.0f;
    style.ScrollbarRounding = 12.0f;
    style.TabRounding = 12.0f;
    style.FrameBorderSize = 1.0f;
    style.PopupBorderSize = 1.0f;
    style.ItemSpacing = ImVec2(12.0f, 10.0f);
    style.ItemInnerSpacing = ImVec2(8.0f, 6.0f);
    // 14 points of text with 11 above and below: interactive widgets are 36 points tall.
    style.FramePadding = ImVec2(14.0f, 11.0f);
    style.WindowPadding = ImVec2(8.0f, 8.0f);  // menus, combo lists and tooltips
    // The sizes above are plain points and become pixels here, all at once. Using `px` on one of
    // them would scale it twice.
    style.ScaleAllSizes(content_scale);
    ImGui::GetStyle() = style;
}

// Falls back to ImGui's current font when `which` has no row or nothing is installed yet, so
// callers need no null check.
ImFont* font(Font which) {
    for (std::size_t i = 0; i < BAKED.size(); ++i) {
        if (BAKED[i].which == which) return fonts[i] != nullptr ? fonts[i] : ImGui::GetFont();
    }
    return ImGui::GetFont();
}

// The result is not rounded: 15 points at scale 1.5 give 22.5 pixels.
float px(float points) { return points * content_scale; }

// Returned by reference so that the same call serves to set, read and clear the flag.
bool& layout_changed() {
    static bool changed = false;
    return changed;
}

namespace {

// Moves the cursor so that exactly `points` separate the last item from the next.
void gap(float points) {
    // ImGui has already added the item spacing below the last item, so it is taken off first. With
    // an item ending at 100, spacing 10 and a gap of 4 at scale 1, the cursor goes from 110 to
    // 104; the empty item moves it to 114, and the last line brings it back to 104.
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() - ImGui::GetStyle().ItemSpacing.y + px(points));
    ImGui::Dummy(ImVec2(0.0f, 0.0f));
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() - ImGui::GetStyle().ItemSpacing.y);
}

void text_in(Font which, Rgba colour, std::string_view text) {
    ImGui::PushFont(font(which));
    ImGui::PushStyleColor(ImGuiCol_Text, colour.vec());
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    ImGui::PopStyleColor();
    ImGui::PopFont();
}

// Text centred in a box of exactly `size` pixels, with hover sense only.
void centred_in(Font which, Rgba colour, std::string_view text, ImVec2 size) {
    // Read before the Dummy, which moves the cursor past the box.
    const ImVec2 at = ImGui::GetCursorScreenPos();
    ImGui::Dummy(size);
    ImFont* f = font(which);
    const ImVec2 extent = f->CalcTextSizeA(f->FontSize, FLT_MAX, 0.0f, text.data(), text.data() + text.size());
    // Rounded down to whole pixels to keep the glyphs sharp. Text larger than the box is not
    // clipped to it but spills over on both sides.
    ImGui::GetWindowDrawList()->AddText(f, f->FontSize,
                                        ImVec2(std::floor(at.x + (size.x - extent.x) / 2), std::floor(at.y + (size.y - extent.y) / 2)),
                                        colour.u32(), text.data(), text.data() + text.size());
}

float fraction_of(float level_db) {
    // Linear in decibels: -60 gives 0, -15 gives 0.75 and 0 gives 1; levels outside that range are
    // clamped.
    const float f = (level_db + 60.0f) / 60.0f;
    // Tested before the clamp, which would pass NaN through and into the drawing coordinates.
    if (std::isnan(f)) return 0.0f;
    return std::clamp(f, 0.0f, 1.0f);
}

} // namespace

Rgba meter_colour(float level_db) {
    if (level_db >= -1.0f) return rose;
    if (level_db >= -6.0f) return amber;
    return sky;
}

void pill(std::string_view text, Rgba text_colour, Rgba fill, Rgba stroke) {
    ImFont* f = font(Font::Pill);
    const ImVec2 extent = f->CalcTextSizeA(f->FontSize, FLT_MAX, 0.0f, text.data(), text.data() + text.size());
    // Twice the text's offset below: 12 points on the left and right, 5 above and below. An empty
    // text still gets a pill 24 points wide.
    const ImVec2 size(extent.x + px(24), extent.y + px(10));
    const ImVec2 at = ImGui::GetCursorScreenPos();
    ImGui::Dummy(size);
    ImDrawList* draw = ImGui::GetWindowDrawList();
    const ImVec2 end(at.x + size.x, at.y + size.y);
    draw->AddRectFilled(at, end, fill.u32(), px(20));
    draw->AddRect(ImVec2(at.x + 0.5f, at.y + 0.5f), ImVec2(end.x - 0.5f, end.y - 0.5f), stroke.u32(), px(20), 0, 1.0f);
    if (!text.empty()) {
        draw->AddText(f, f->FontSize, ImVec2(at.x + px(12), at.y + px(5)), text_colour.u32(), text.data(),
                      text.data() + text.size());
    }
}

void note(Rgba colour, std::string_view text) {
    gap(4);
    const float pad_x = px(12), pad_y = px(8);
    // At scale 1, 400 pixels of room wrap the text at 376. The floor of 40 points keeps a narrow
    // column from wrapping at nothing or less; the box may then reach past the column's edge.
    const float wrap = std::max(ImGui::GetContentRegionAvail().x - 2 * pad_x, px(40));
    // The font the caller has pushed, not a fixed one. Measuring and drawing must share this font
    // and the wrap width, or the text would not fit its box.
    ImFont* f = ImGui::GetFont();
    const ImVec2 extent = f->CalcTextSizeA(f->FontSize, FLT_MAX, wrap, text.data(), text.data() + text.size());
    const ImVec2 size(extent.x + 2 * pad_x, extent.y + 2 * pad_y);
    const ImVec2 at = ImGui::GetCursorScreenPos();
    ImGui::Dummy(size);
    ImDrawList* draw = ImGui::GetWindowDrawList();
    const ImVec2 end(at.x + size.x, at.y + size.y);
    draw->AddRectFilled(at, end, colour.with_alpha(22).u32(), px(12));
    draw->AddRect(ImVec2(at.x + 0.5f, at.y + 0.5f), ImVec2(end.x - 0.5f, end.y - 0.5f), colour.with_alpha(80).u32(),
                  px(12), 0, 1.0f);
    draw->AddText(f, f->FontSize, ImVec2(at.x + pad_x, at.y + pad_y), colour.u32(), text.data(),
                  text.data() + text.size(), wrap);
}

void display(std::string_view text, Rgba colour, Font which) { text_in(which, colour, text); }

void wordmark() {
    pill("DJ SET RECORDER", cyan, cyan_wash, cyan_edge);
    gap(10);
    display("Vanto", bright, Font::Wordmark);
    // Zero spacing joins the two halves into one word; the default would put the style's item
    // spacing between them.
    ImGui::SameLine(0.0f, 0.0f);
    display("rell", sky, Font::Wordmark);
    gap(2);
    text_in(Font::Tagline, muted,
            "Record the mixer. Name released records through AudD, or match edits against files you already have.");
}

void card(const char* id, std::string_view kicker, std::string_view title, const std::function<void()>& body) {
    // A child window gives the body the card's width. It is begun at least as tall as the window
    // shows below its top (or as tall as the body was), so that nothing the body draws in this
    // frame is clipped, and ended as tall as this frame's body: what follows the card, and the
    // card's own fill and outline, are placed by the body as it is now, never by the last frame's.
    ImGuiStorage* storage = ImGui::GetStateStorage();
    // Key and storage are taken before BeginChild, while the parent is still the current window;
    // inside the child both would refer to the child. Two cards in one window need different ids,
    // or they would share a kept height.
    const ImGuiID key = ImGui::GetID(id);
    const float kept = storage->GetFloat(key, 0.0f);
    const ImVec2 top = ImGui::GetCursorScreenPos();
    const float width = ImGui::GetContentRegionAvail().x;
    const float in_sight = ImGui::GetCurrentWindow()->ClipRect.Max.y - top.y;
    // The first frame has no kept height, and a card starting below the visible area has a
    // negative `in_sight`; 120 points is the floor for both.
    const float begun = std::max({kept, in_sight, px(120)});
    ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, px(18));
    ImGui::PushStyleVar(ImGuiStyleVar_ChildBorderSize, 1.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(px(18), px(18)));
    // The child paints no background or border of its own, since its height at this point is only
    // provisional.
    ImGui::PushStyleColor(ImGuiCol_ChildBg, ImVec4(0.0f, 0.0f, 0.0f, 0.0f));
    ImGui::PushStyleColor(ImGuiCol_Border, ImVec4(0.0f, 0.0f, 0.0f, 0.0f));
    ImGui::BeginChild(id, ImVec2(0.0f, begun), true,
                      ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse |
                          ImGuiWindowFlags_AlwaysUseWindowPadding | ImGuiWindowFlags_NavFlattened);
    // Popped before the body runs, so that widgets and child windows inside it get the normal
    // style. The counts must match the pushes above.
    ImGui::PopStyleColor(2);
    ImGui::PopStyleVar(3);
    pill(kicker, muted, panel.with_alpha(184), hairline);
    gap(8);
    display(title, bright, Font::Heading);
    gap(6);
    body();
    // The cursor stands one item spacing below the last item; that is replaced by the bottom
    // padding. A body ending at 200 with spacing 10 leaves the cursor at 210 and gives a height of
    // 218 at scale 1.
    const float content = ImGui::GetCursorPosY() - ImGui::GetStyle().ItemSpacing.y + px(18);
    // The card ends with its body: the parent lays out what follows from this size, and the
    // pointer finds the card (in the next frame) only where the card is.
    ImGuiWindow* child = ImGui::GetCurrentWindow();
    child->Size.y = child->SizeFull.y = content;
    // Only ever shrinks the area, so a card already cut off by its parent stays cut off there.
    child->OuterRectClipped.Max.y = std::min(child->OuterRectClipped.Max.y, child->Pos.y + content);
    ImGui::EndChild();
    // The fill and the outline, drawn by the parent: under the body, which a child draws after it.
    ImDrawList* draw = ImGui::GetWindowDrawList();
    const ImVec2 end(top.x + width, top.y + content);
    draw->AddRectFilled(top, end, panel.u32(), px(18));
    draw->AddRect(top, end, hairline.u32(), px(18), 0, 1.0f);
    // The half-pixel tolerance keeps rounding from requesting new frames forever. A first frame
    // differs from the kept 0, so it asks for another.
    if (std::abs(content - kept) > 0.5f) {
        storage->SetFloat(key, content);
        layout_changed() = true;
    }
}

void meter_hold(std::string_view label, float level_db, std::optional<float> hold_db) {
    const float fraction = fraction_of(level_db);
    const Rgba colour = meter_colour(level_db);
    const float spacing = ImGui::GetStyle().ItemSpacing.x;
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(spacing, ImGui::GetStyle().ItemSpacing.y));
    centred_in(Font::Label, muted, label, ImVec2(px(72), px(18)));
    ImGui::SameLine();
    // Padded to six characters, so -3.2 and -12.5 take the same number of characters.
    centred_in(Font::Label, bright, fmt::format("{:6.1f} dB", level_db), ImVec2(px(92), px(18)));
    ImGui::SameLine();
    const ImVec2 row = ImGui::GetCursorScreenPos();
    const float width = std::max(ImGui::GetContentRegionAvail().x, 1.0f);
    // Centres the 8-point bar in the 18-point row, 5 points from its top.
    const float top = row.y + (px(18) - px(8)) / 2;
    ImGui::Dummy(ImVec2(width, px(18)));
    ImGui::PopStyleVar();
    ImDrawList* draw = ImGui::GetWindowDrawList();
    const ImVec2 a(row.x, top), b(row.x + width, top + px(8));
    draw->AddRectFilled(a, b, well.u32(), px(4));
    if (fraction > 0.0f) {
        // A level just above -60 dB would be a fraction of a pixel wide; 4 points keep it visible
        // with its rounded ends.
        draw->AddRectFilled(a, ImVec2(row.x + std::max(width * fraction, px(4)), b.y), colour.u32(), px(4));
    }
    if (hold_db) {
        // Uses the bar's own scale and clamp, so a hold above 0 dB sits at the right end.
        const float x = row.x + width * fraction_of(*hold_db);
        draw->AddLine(ImVec2(x, a.y - 2), ImVec2(x, b.y + 2), bright.u32(), 2.0f);
    }
}

bool channel_choice(const char* id, std::string_view label, bool selected, float level_db) {
    ImFont* label_font = font(Font::Button);
    ImFont* level_font = font(Font::Label);
    // False for NaN as well as for -60 dB and below; such a row shows its label alone, muted
    // unless selected.
    const bool has_level = level_db > -60.0f;
    const Rgba label_colour = selected || has_level ? bright : muted;
    const Rgba colour = meter_colour(level_db);
    const ImVec2 label_size =
        label_font->CalcTextSizeA(label_font->FontSize, FLT_MAX, 0.0f, label.data(), label.data() + label.size());
    std::string level_text;
    float extra = 0.0f;
    ImVec2 level_size;
    if (has_level) {
        level_text = fmt::format("{:.0f}", level_db);
        level_size = level_font->CalcTextSizeA(level_font->FontSize, FLT_MAX, 0.0f, level_text.c_str());
        // The 70 points are the 10 before the bar, the bar's 52 and the 8 after it, as drawn
        // below.
        extra = level_size.x + px(70);
    }
    // Never narrower than its contents plus 8 points on each side; otherwise it takes the
    // available width up to 360 points. With 500 points free, a short row is 360 wide.
    const float width = std::max(extra + label_size.x + px(16), std::min(ImGui::GetContentRegionAvail().x, px(360)));
    const ImVec2 at = ImGui::GetCursorScreenPos();
    // The label is painted separately and never becomes the widget's ID, so channel names may
    // repeat or contain "##".
    const bool clicked = ImGui::InvisibleButton(id, ImVec2(width, px(24)));
    // A row scrolled out of sight skips the painting, but its click result is still passed on.
    if (!ImGui::IsItemVisible()) return clicked;
    const bool hovered = ImGui::IsItemHovered();
    ImDrawList* draw = ImGui::GetWindowDrawList();
    const ImVec2 end(at.x + width, at.y + px(24));
    if (selected) {
        draw->AddRectFilled(at, end, cyan_wash.u32(), px(6));
    } else if (hovered) {
        draw->AddRectFilled(at, end, well.u32(), px(6));
    }
    const float centre = at.y + px(12);
    draw->AddText(label_font, label_font->FontSize, ImVec2(at.x + px(8), centre - label_size.y / 2),
                  label_colour.u32(), label.data(), label.data() + label.size());
    if (has_level) {
        const float x0 = at.x + px(8) + label_size.x + px(10);
        draw->AddRectFilled(ImVec2(x0, centre - px(3)), ImVec2(x0 + px(52), centre + px(3)), background.u32(), px(3));
        const float fraction = fraction_of(level_db);
        if (fraction > 0.0f) {
            draw->AddRectFilled(ImVec2(x0, centre - px(3)),
                                ImVec2(x0 + std::max(px(52) * fraction, px(3)), centre + px(3)), colour.u32(), px(3));
        }
        draw->AddText(level_font, level_font->FontSize, ImVec2(x0 + px(52) + px(8), centre - level_size.y / 2),
                      colour.u32(), level_text.c_str());
    }
    return clicked;
}

} // namespace vantorell_ui::theme
