#include "fingerprint/vote_places.h"

#include <algorithm>

namespace vantorell_fingerprint::identify {

// Both loops have no branch and vectorise; the AVX2 copies compute the same numbers (no fused
// multiply-add), more of them at once.

[[gnu::target_clones("avx2", "default")]]
void unpack_votes(const Vote* votes, std::size_t n, std::uint16_t query, double* stored, double* ratio,
                  std::uint32_t* slot) {
    const double q = query;
    for (std::size_t i = 0; i < n; ++i) {
        const Vote v = votes[i];
        stored[i] = v.t_ms;
        ratio[i] = static_cast<double>(v.span) / q;
        slot[i] = v.slot;
    }
}

[[gnu::target_clones("avx2", "default")]]
bool dense_places(const double* stored, const double* ratio, const std::uint32_t* slot, std::size_t n, double rel,
                  const DenseTable& table, std::uint32_t* place) {
    const std::int32_t first = table.first;
    const std::uint32_t row_cells = table.row_cells, stride = table.stride, lane = table.lane;
    const double lo = first;
    const double hi = static_cast<double>(first) + static_cast<double>(table.buckets);
    std::int64_t outside = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double q = (stored[i] - ratio[i] * rel) / bucket_ms;
        // Held within [lo, hi], where the conversion to 32 bits is defined; a vote it moved, or
        // one at hi, lies outside.
        const double c = std::min(std::max(q, lo), hi);
        outside |= static_cast<std::int64_t>(c != q) | static_cast<std::int64_t>(c == hi);
        const auto whole = static_cast<std::int32_t>(c);
        const std::int32_t floor = whole - static_cast<std::int32_t>(static_cast<double>(whole) > c);
        place[i] = slot[i] * row_cells + static_cast<std::uint32_t>(floor - first) * stride + lane;
    }
    return outside == 0;
}

}  // namespace vantorell_fingerprint::identify
