// The process-wide pool of worker threads (oneTBB's default arena) as identification uses it.
#pragma once

#include <cstddef>
#include <functional>

namespace vantorell_fingerprint::parallel {

// How many threads the pool runs at once for the calling thread (its affinity mask counts).
std::size_t concurrency();

// Calls work(lane) for every lane below `lanes`, several at once, and returns when all have
// returned. False when the pool failed or `work` threw: some lanes may then not have run or not
// have finished.
bool run_lanes(std::size_t lanes, const std::function<void(std::size_t)>& work) noexcept;

}  // namespace vantorell_fingerprint::parallel
