// The arithmetic of the meter, cue and tempo upkeep that runs every frame (upkeep.cpp): which
// levels the pair meter shows and how it falls.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

namespace vantorell_ui::upkeep {

// The meter's fall per frame, dB.
inline constexpr float FALL_DB = 0.4f;

// The held value after one frame: up to `level` at once, else down by FALL_DB but never below
// `level` (a level that is not a number only lets it fall).
float fall(float held, float level);

// Entries 2(p-1) and 2(p-1)+1 of a 32-entry peak table as linear levels, silence for a pair above
// 16 (p 0 counts as 1).
template <class Table>
std::array<float, 2> pair_peaks(const Table& table, std::uint16_t pair) {
    const std::size_t i = pair == 0 ? 0 : pair - 1u;
    if (i > 15) return {0.0f, 0.0f};
    return {table[2 * i].load(std::memory_order_relaxed), table[2 * i + 1].load(std::memory_order_relaxed)};
}

} // namespace vantorell_ui::upkeep
