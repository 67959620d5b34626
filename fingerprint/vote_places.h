// The arithmetic of counting votes, a whole fingerprint's votes in a block at a time, written so
// that it vectorises (it has a file of its own for that, see CMakeLists.txt).
#pragma once

#include <cstddef>
#include <cstdint>

namespace vantorell_fingerprint::identify {

// The width of an offset bucket in milliseconds.
inline constexpr double bucket_ms = 400.0;

// One posting that passed a fingerprint's span test, filed under its block of tracks.
struct Vote {
    std::uint32_t t_ms;  // the posting's time in its track
    std::uint16_t slot;  // the track's slot within the block (0 for ids without a track)
    std::uint16_t span;  // the posting's span
};

// A fingerprint's votes apart by field: each one's time, its span over the fingerprint's
// (`query`) in double precision, and its slot.
void unpack_votes(const Vote* votes, std::size_t n, std::uint16_t query, double* stored, double* ratio,
                  std::uint32_t* slot);

// A window's dense table of buckets [first, first + buckets), one of `stride` tables whose cells
// are interleaved: bucket b of a block slot lies at slot x row_cells + (b - first) x stride + lane.
// first + buckets must lie within 32-bit integers.
struct DenseTable {
    std::int32_t first;
    std::uint32_t buckets;
    std::uint32_t row_cells;
    std::uint32_t stride;
    std::uint32_t lane;
};

// The place in `table` of each vote: of bucket b = floor((stored[i] - ratio[i] x rel) /
// bucket_ms), the quotient rounded once and then floored in double precision, for block slot
// slot[i]. False when some vote falls outside the table; the places are then not all written.
bool dense_places(const double* stored, const double* ratio, const std::uint32_t* slot, std::size_t n, double rel,
                  const DenseTable& table, std::uint32_t* place);

}  // namespace vantorell_fingerprint::identify
