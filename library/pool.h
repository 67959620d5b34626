// The process-wide pool of worker threads (oneTBB's default arena) behind one small seam.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>

#include "library/error.h"

namespace vantorell_library {

// Calls work(i) for every i below count on the pool's workers, several at once, one task per
// index, and returns when all have returned. `work` must not throw. Fails only when the pool
// itself fails (it could not start its tasks).
std::expected<void, LibraryError> for_each_in_parallel(std::size_t count, const std::function<void(std::size_t)>& work);

}  // namespace vantorell_library
