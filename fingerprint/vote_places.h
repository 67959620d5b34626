// The arithmetic of counting votes, a whole fingerprint's votes in a block at a time, written so
// that it vectorises (it has a file of its own for that, see CMakeLists.txt).
#pragma once

#include <cstddef>
#include <cstdint>

namespace vantorell_fingerprint::identify {

// The width of an offset bucket in milliseconds.
inline constexpr double bucket_ms = 400.0;

// span[i] / query for each i, in double precision.
void span_ratios(const std::uint16_t* span, std::size_t n, std::uint16_t query, double* ratio);

// The place of each vote in a window's dense table of buckets [first, first + buckets):
// place[i] = row[i] + floor((stored[i] - ratio[i] x rel) / bucket_ms) - first, the quotient
// rounded once and then floored, in double precision. first + buckets must lie within 32-bit
// integers. False when some vote falls outside the table; the places are then not all written.
bool dense_places(const double* stored, const double* ratio, const std::uint32_t* row, std::size_t n, double rel,
                  std::int32_t first, std::uint32_t buckets, std::uint32_t* place);

}  // namespace vantorell_fingerprint::identify
