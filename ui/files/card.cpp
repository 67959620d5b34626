/*
 * Turns a tracklist into a finished PNG in memory and then puts it on disk. write_tracklist_image
 * opens the fonts, sizes and fills the canvas, has draw blend one line of text after another into
 * it, and passes the pixels to encode_png. Folders are created and the image replaced after the
 * drawing, so a font that fails to open leaves the disk as it was. Errors come back as text at the
 * first step that fails, except inside draw, which leaves out what it can't render.
 */
#include "ui/files/card.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include <png.h>

#include <algorithm>
#include <cmath>
#include <climits>
#include <memory>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "base/file.h"
#include "base/text.h"
#include "ui/files/embedded.h"
#include "ui/files/sets.h"

namespace vantorell_ui::card {

namespace fs = std::filesystem;

namespace {

// The image test looks for the numbers of BACKGROUND and SKY in the written file, so a change here
// has to be made there too.
constexpr Colour BACKGROUND{5, 6, 13};
constexpr Colour BRIGHT{241, 245, 249};
constexpr Colour MUTED{148, 163, 184};
constexpr Colour SKY{110, 231, 255};

// FT_Error_String gives null when FreeType was built without its error texts; the number then
// stands in for the sentence.
std::string freetype_text(FT_Error error) {
    if (const char* text = FT_Error_String(error)) return text;
    return fmt::format("The font engine failed (error {}).", error);
}

struct LibraryCloser {
    void operator()(FT_Library library) const { FT_Done_FreeType(library); }
};
struct FaceCloser {
    void operator()(FT_Face face) const { FT_Done_Face(face); }
};
using Library = std::unique_ptr<std::remove_pointer_t<FT_Library>, LibraryCloser>;
using Face = std::unique_ptr<std::remove_pointer_t<FT_Face>, FaceCloser>;

// FreeType doesn't copy the font: `bytes` must stay valid as long as the face is open. The
// embedded fonts last for the whole run.
std::expected<Face, std::string> open_face(FT_Library library, std::span<const unsigned char> bytes) {
    FT_Face face = nullptr;
    const FT_Error error =
        FT_New_Memory_Face(library, bytes.data(), static_cast<FT_Long>(bytes.size()), 0, &face);
    if (error != 0) return std::unexpected(freetype_text(error));
    return Face(face);
}

// A text face and the face that fills the characters it lacks (the symbol font, as in the window).
struct Font {
    // Both pointers are borrowed; the Face objects in write_tracklist_image own them. `fill` may
    // be null, and then a missing character shows as the main font's glyph 0.
    FT_Face main;
    FT_Face fill;
};

// The next character of UTF-8 text; a byte that starts no valid sequence gives U+FFFD.
char32_t next_char(std::string_view text, std::size_t& at) {
    // The caller makes sure that `at` is inside the text. The lead byte tells how many bytes
    // follow and gives the top bits: E2 9C 93 starts with 2, becomes 9C after the second byte and
    // 2713 (✓) after the third.
    const auto lead = static_cast<unsigned char>(text[at]);
    std::size_t extra = 0;
    char32_t c = 0;
    if (lead < 0x80) {
        ++at;
        return lead;
    } else if ((lead & 0xE0) == 0xC0) {
        extra = 1;
        c = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        extra = 2;
        c = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        extra = 3;
        c = lead & 0x07;
    } else {
        ++at;
        return U'\uFFFD';
    }
    // The text ends inside the sequence. As with a bad follow byte below, `at` moves past the lead
    // alone, so the bytes after it are read afresh and a valid character among them isn't lost.
    if (at + extra >= text.size()) {
        ++at;
        return U'\uFFFD';
    }
    for (std::size_t i = 1; i <= extra; ++i) {
        const auto follow = static_cast<unsigned char>(text[at + i]);
        if ((follow & 0xC0) != 0x80) {
            ++at;
            return U'\uFFFD';
        }
        c = (c << 6) | (follow & 0x3F);
    }
    at += extra + 1;
    return c;
}

// FreeType counts advances in 64ths of a pixel: 96 is 1.5 pixels and gives 2. The clamp comes
// before the cast because converting a double outside int's range is undefined.
int round_advance(FT_Pos advance_26_6) {
    const double pixels = std::round(static_cast<double>(advance_26_6) / 64.0);  // halves away from zero
    return static_cast<int>(std::clamp(pixels, static_cast<double>(INT_MIN), static_cast<double>(INT_MAX)));
}

// One line of text, no wrapping and no kerning: at most MAX_CHARS characters, and none after the
// glyph that crosses RIGHT_EDGE. `y` is the baseline. Coverage blends each colour channel in
// integers; alpha stays as it is. Pixels off the canvas are skipped.
void draw(Canvas& canvas, const Font& font, std::string_view text, int x, int y, float size, Colour colour) {
    // At 72 dpi a point is a pixel, so `size` is in pixels: 42 becomes 2688 in 64ths.
    const FT_F26Dot6 size_26_6 = static_cast<FT_F26Dot6>(std::lround(size * 64.0f));
    if (FT_Set_Char_Size(font.main, 0, size_26_6, 72, 72) != 0) return;
    // The symbol face is shared by the title and the text fonts, which draw at different sizes, so
    // a size left by an earlier call can't be relied on. It is set again here, at the first
    // character that needs it.
    bool fill_sized = false;
    long pen = x;
    std::size_t at = 0;
    for (std::size_t count = 0; at < text.size() && count < MAX_CHARS; ++count) {
        const char32_t c = next_char(text, at);
        FT_Face face = font.main;
        FT_UInt glyph = FT_Get_Char_Index(font.main, c);
        if (glyph == 0 && font.fill != nullptr) {
            if (const FT_UInt filled = FT_Get_Char_Index(font.fill, c); filled != 0) {
                if (!fill_sized) fill_sized = FT_Set_Char_Size(font.fill, 0, size_26_6, 72, 72) == 0;
                if (fill_sized) {
                    face = font.fill;
                    glyph = filled;
                }
            }
        }
        // A glyph that can't be loaded leaves no ink and no gap, yet still counts towards
        // MAX_CHARS.
        if (FT_Load_Glyph(face, glyph, FT_LOAD_RENDER) != 0) continue;
        const FT_GlyphSlot slot = face->glyph;
        const FT_Bitmap& bitmap = slot->bitmap;
        if (bitmap.pixel_mode == FT_PIXEL_MODE_GRAY) {
            const long left = pen + slot->bitmap_left;
            // bitmap_top is the height of the first row above the baseline: with `y` 176 and
            // bitmap_top 19 the glyph starts at row 157.
            const long top = static_cast<long>(y) - slot->bitmap_top;  // y − (top − rows) − rows
            for (unsigned row = 0; row < bitmap.rows; ++row) {
                const long cy = top + static_cast<long>(row);
                if (cy < 0 || cy >= canvas.height) continue;
                // Rows are stepped by pitch, not width, as FreeType may pad them.
                const unsigned char* line = bitmap.buffer + static_cast<long>(row) * bitmap.pitch;
                for (unsigned column = 0; column < bitmap.width; ++column) {
                    const unsigned a = line[column];
                    const long cx = left + static_cast<long>(column);
                    if (a == 0 || cx < 0 || cx >= canvas.width) continue;
                    std::uint8_t* p = &canvas.rgba[(static_cast<std::size_t>(cy) * canvas.width + cx) * 4];
                    // Coverage 255 gives the pure colour, and lower values mix in what is there:
                    // 128 of 241 over 5 gives (5 * 127 + 241 * 128) / 255 = 123.
                    p[0] = static_cast<std::uint8_t>((p[0] * (255 - a) + colour.r * a) / 255);
                    p[1] = static_cast<std::uint8_t>((p[1] * (255 - a) + colour.g * a) / 255);
                    p[2] = static_cast<std::uint8_t>((p[2] * (255 - a) + colour.b * a) / 255);
                }
            }
        }
        pen += round_advance(slot->advance.x);
        // Tested after drawing, so the glyph that crosses the edge is painted whole.
        if (pen > RIGHT_EDGE) break;
    }
}

// The pixel buffer must hold width * height * 4 bytes: the row stride of 0 passed below tells
// libpng that rows follow each other without gaps.
std::expected<std::string, std::string> encode_png(const Canvas& canvas) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(canvas.width);
    image.height = static_cast<png_uint_32>(canvas.height);
    image.format = PNG_FORMAT_RGBA;
    // Rows unfiltered, deflated at level 3. The card is a flat background with lines of text:
    // libpng's default (every row filter tried, level 6) took 55-60 ms for the tallest card and
    // gave 225 KB; this takes 13 ms and gives 198 KB, the same pixels.
    image.flags = PNG_IMAGE_FLAG_FAST;
    // One pass into room for the largest possible file: asking libpng for the size first would
    // compress the whole image twice.
    png_alloc_size_t size = PNG_IMAGE_PNG_SIZE_MAX(image);
    std::string bytes(size, '\0');
    if (png_image_write_to_memory(&image, bytes.data(), &size, 0, canvas.rgba.data(), 0, nullptr) == 0) {
        return std::unexpected(std::string(image.message));
    }
    // The write has set `size` to the bytes really used; the rest of the worst-case buffer is cut
    // off.
    bytes.resize(size);
    return bytes;
}

} // namespace

int height_for(std::size_t segments) {
    // 18 segments give 1024, and 19 or 250 give 1042. The count is cast to int in the first branch
    // alone, where it is at most 18.
    return segments <= MAX_LINES ? 196 + 46 * static_cast<int>(segments) : 214 + 46 * static_cast<int>(MAX_LINES);
}

fs::path image_path(const fs::path& take) {
    std::string name = sets::stem_or_set(take);
    while (name.ends_with(".leveled")) name.resize(name.size() - std::string_view(".leveled").size());
    // A take called ".leveled.wav" has nothing left once the ending is removed.
    if (name.empty()) name = "set";
    return take.parent_path() / (name + ".tracklist.png");
}

std::expected<fs::path, std::string> write_tracklist_image(const fs::path& take,
                                                           const vantorell_fingerprint::Tracklist& tracklist,
                                                           std::string_view title, std::string_view subtitle) {
    FT_Library raw_library = nullptr;
    if (const FT_Error error = FT_Init_FreeType(&raw_library); error != 0) return std::unexpected(freetype_text(error));
    // Declared before the faces so that it is destroyed after them: FT_Done_FreeType also frees
    // the faces still open, and closing one afterwards would free it twice.
    const Library library(raw_library);
    auto display = open_face(library.get(), embedded::display_font());
    if (!display) return std::unexpected(display.error());
    auto body = open_face(library.get(), embedded::body_font());
    if (!body) return std::unexpected(body.error());
    auto symbols = open_face(library.get(), embedded::symbol_font());
    if (!symbols) return std::unexpected(symbols.error());
    const Font title_font{display->get(), symbols->get()};
    const Font text_font{body->get(), symbols->get()};

    const std::size_t n = tracklist.segments.size();
    Canvas canvas;
    canvas.height = height_for(n);
    canvas.rgba.resize(static_cast<std::size_t>(canvas.width) * canvas.height * 4);
    // The background has to be there before the first draw, which blends into the pixels it finds.
    // Alpha is set to opaque here because draw leaves it alone.
    for (std::size_t i = 0; i < canvas.rgba.size(); i += 4) {
        canvas.rgba[i] = BACKGROUND.r;
        canvas.rgba[i + 1] = BACKGROUND.g;
        canvas.rgba[i + 2] = BACKGROUND.b;
        canvas.rgba[i + 3] = 255;
    }
    draw(canvas, title_font, vantorell_base::trim(title), 64, 78, 42.0f, BRIGHT);
    draw(canvas, text_font, vantorell_base::trim(subtitle), 64, 118, 24.0f, MUTED);
    for (std::size_t i = 0; i < std::min(n, MAX_LINES); ++i) {
        const auto& segment = tracklist.segments[i];
        // Lines are 46 apart: the first baseline is 176, the 18th 958, and the overflow line's
        // 1004 is the next step.
        const int baseline = 176 + 46 * static_cast<int>(i);
        draw(canvas, text_font, vantorell_base::format_clock(segment.start_ms), 64, baseline, 26.0f, SKY);
        const std::string name =
            segment.artist.empty() ? segment.title : fmt::format("{} - {}", segment.artist, segment.title);
        draw(canvas, text_font, name, 250, baseline, 26.0f, BRIGHT);
    }
    if (n > MAX_LINES) draw(canvas, text_font, fmt::format("and {} more", n - MAX_LINES), 64, 1004, 24.0f, MUTED);

    const fs::path path = image_path(take);
    // A bare file name such as "take" has no parent, and so no folder to create.
    if (path.has_parent_path()) {
        std::error_code error;
        fs::create_directories(path.parent_path(), error);
        if (error) return std::unexpected(error.message());
    }
    auto png = encode_png(canvas);
    if (!png) return std::unexpected(png.error());
    // Written whole to a sibling and renamed over the old image: a full disk keeps the last good one.
    if (auto written = vantorell_base::replace_file(path, *png); !written) return std::unexpected(written.error().text());
    return path;
}

} // namespace vantorell_ui::card
