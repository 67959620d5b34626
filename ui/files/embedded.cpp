/*
 * Places the font and icon files in the program's read-only data at build time and hands them out
 * as spans. For each file the macro emits a begin and an end label around the bytes and declares
 * both to C++; the functions below turn such a pair into a span. The bytes live as long as the
 * program, so callers may keep the spans and needn't free anything.
 */
#include "ui/files/embedded.h"

// The build passes each file's absolute path; the assembler copies its bytes into .rodata.
#define VANTORELL_INCBIN(symbol, file)                                                             \
    asm(".section .rodata\n"                                                                       \
        ".balign 16\n"                                                                             \
        ".global " #symbol "_begin\n" #symbol "_begin:\n"                                          \
        ".incbin \"" file "\"\n"                                                                   \
        ".global " #symbol "_end\n" #symbol "_end:\n"                                              \
        ".byte 0\n"                                                                                \
        ".previous\n");                                                                            \
    extern "C" const unsigned char symbol##_begin[];                                               \
    extern "C" const unsigned char symbol##_end[];

// The file argument has to be a string literal, as it is joined with the assembler text around it.
// The labels are global, so each symbol name must be unique in the whole program.
VANTORELL_INCBIN(vantorell_body_font, VANTORELL_FONT_BODY)
VANTORELL_INCBIN(vantorell_display_font, VANTORELL_FONT_DISPLAY)
VANTORELL_INCBIN(vantorell_symbol_font, VANTORELL_FONT_SYMBOLS)
VANTORELL_INCBIN(vantorell_icon_png, VANTORELL_ICON)

namespace vantorell_ui::embedded {

namespace {
// Both pointers must come from the same file's labels. The end label stands before the extra zero
// byte, so that byte isn't part of the size.
std::span<const unsigned char> between(const unsigned char* begin, const unsigned char* end) {
    return {begin, static_cast<std::size_t>(end - begin)};
}
} // namespace

std::span<const unsigned char> body_font() { return between(vantorell_body_font_begin, vantorell_body_font_end); }
std::span<const unsigned char> display_font() { return between(vantorell_display_font_begin, vantorell_display_font_end); }
std::span<const unsigned char> symbol_font() { return between(vantorell_symbol_font_begin, vantorell_symbol_font_end); }
std::span<const unsigned char> icon_png() { return between(vantorell_icon_png_begin, vantorell_icon_png_end); }

} // namespace vantorell_ui::embedded
