// The tracklist as a PNG card for posting: 1080 pixels wide, dark, with the set's title and
// subtitle and one line per track (start time, artist and title), drawn with the program's own
// fonts and written beside the take as "{name}.tracklist.png".
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "fingerprint/tracklist.h"

namespace vantorell_ui::card {

inline constexpr int WIDTH = 1080;
// A glyph that crosses this x ends the line.
inline constexpr int RIGHT_EDGE = WIDTH - 48;
inline constexpr std::size_t MAX_LINES = 18;
inline constexpr std::size_t MAX_CHARS = 80;

// 8-bit RGBA, rows top to bottom.
struct Canvas {
    int width = WIDTH;
    int height = 0;
    std::vector<std::uint8_t> rgba;
};

struct Colour {
    std::uint8_t r, g, b;
};

// The canvas height for a tracklist of `segments` segments: 196 + 46 per line, and room for the
// overflow line from the 19th segment on.
int height_for(std::size_t segments);

// The image file of a take: "{name}.tracklist.png" beside it, where the name is the take's stem
// without any trailing ".leveled" (a levelled copy's image is its take's), or "set".
std::filesystem::path image_path(const std::filesystem::path& take);

// Draws the tracklist and writes it at image_path(take), replacing any earlier image only once
// the new one is complete. Returns the image's path, or the sentence for the status line.
std::expected<std::filesystem::path, std::string> write_tracklist_image(const std::filesystem::path& take,
                                                                        const vantorell_fingerprint::Tracklist& tracklist,
                                                                        std::string_view title,
                                                                        std::string_view subtitle);

} // namespace vantorell_ui::card
