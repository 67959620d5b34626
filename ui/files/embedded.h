// Files built into the program: the two text fonts, the symbol font and the window icon.
#pragma once

#include <span>

namespace vantorell_ui::embedded {

// Inter Medium: all proportional text.
std::span<const unsigned char> body_font();
// Sora Bold: display text and headings.
std::span<const unsigned char> display_font();
// DejaVu Sans: merged into the text fonts for the symbols they lack (⚠ ✓ ✗ ℹ).
std::span<const unsigned char> symbol_font();
// The application icon, a 256 × 256 RGBA PNG.
std::span<const unsigned char> icon_png();

} // namespace vantorell_ui::embedded
