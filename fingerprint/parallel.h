// The process-wide pool of worker threads (oneTBB's default arena) as identification uses it.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string>

namespace vantorell_fingerprint::parallel {

// How many threads the pool runs at once for the calling thread (its affinity mask counts).
std::size_t concurrency();

// Calls work(lane) for every lane below `lanes`, several at once, one task per lane, and returns
// when all have returned. Fails when the pool failed (it could not start its tasks) or `work`
// threw, with what the exception said (empty when it said nothing): some lanes may then not have
// run or not have finished.
std::expected<void, std::string> run_lanes(std::size_t lanes, const std::function<void(std::size_t)>& work) noexcept;

}  // namespace vantorell_fingerprint::parallel
