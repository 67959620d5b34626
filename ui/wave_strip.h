// The heard file's waveform as a strip on the Tracks tab: drawn with the play position and the
// segment boundaries, it turns a click into a seek and a drag near a boundary into a grab.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <variant>

#include "ui/player/wave_scan.h"

namespace vantorell_ui::play {

inline constexpr float WAVE_HEIGHT = 78.0f;

// A boundary on the strip: the caller's key for it (a segment index) and its time.
using WaveMark = std::pair<std::size_t, std::uint64_t>;

// What the strip's pointer input asks for this frame.
struct WaveAction {
    struct Nothing {
        bool operator==(const Nothing&) const = default;
    };
    struct Seek {
        std::uint64_t ms = 0;
        bool operator==(const Seek&) const = default;
    };
    struct Grab {
        std::size_t key = 0;
        std::uint64_t ms = 0;
        bool operator==(const Grab&) const = default;
    };
    std::variant<Nothing, Seek, Grab> value;

    bool operator==(const WaveAction&) const = default;
};

// The strip's pointer input of one frame, in the strip's own terms.
struct StripInput {
    float left = 0.0f;
    float width = 0.0f;
    std::optional<float> pointer_x;  // absent while the pointer position is unknown
    bool clicked = false;            // released over the strip without passing the drag threshold
    bool drag_started = false;       // the first frame the held button passed the drag threshold
    bool dragging = false;           // held on the strip past the drag threshold (this frame too,
                                     // also the frame that releases it)
    // Where the button went down; absent: taken to be the pointer. A boundary is grabbed by where
    // the press landed, however far a quick hand has moved on by the frame the drag shows in.
    std::optional<float> press_x;
};

// What the input asks for, with `grabbed` the key of the boundary being dragged, if any.
WaveAction interpret(const StripInput& input, std::uint64_t duration_ms, std::span<const WaveMark> marks,
                     std::optional<std::size_t> grabbed);

// Draws the strip across the available width in the current ImGui window and interprets this
// frame's pointer input on it.
WaveAction wave_view(const Wave& wave, std::uint64_t position_ms, std::span<const WaveMark> marks,
                     std::optional<std::size_t> grabbed);

} // namespace vantorell_ui::play
