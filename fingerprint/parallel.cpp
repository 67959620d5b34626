// Under ThreadSanitizer this file is built without instrumentation, like the oneTBB library
// itself: TBB hands its task objects between threads through its uninstrumented scheduler, which
// the sanitizer would report as races. In their place, the hand-over of the caller's data to each
// lane and back is announced to the sanitizer explicitly.
#include "fingerprint/parallel.h"

#include <exception>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/partitioner.h>
#include <oneapi/tbb/task_arena.h>

#if defined(VANTORELL_TSAN_ANNOTATIONS)
#include <sanitizer/tsan_interface.h>
#define VANTORELL_HANDS_OVER(address) __tsan_release(address)
#define VANTORELL_TAKES_OVER(address) __tsan_acquire(address)
#else
#define VANTORELL_HANDS_OVER(address) ((void)(address))
#define VANTORELL_TAKES_OVER(address) ((void)(address))
#endif

namespace vantorell_fingerprint::parallel {
namespace {

// The exception's text; empty when even that copy cannot be made.
std::string failure(const char* what) noexcept {
    try {
        return what;
    } catch (...) {
        return {};
    }
}

}  // namespace

std::size_t concurrency() {
    const int n = tbb::this_task_arena::max_concurrency();
    return n > 0 ? static_cast<std::size_t>(n) : 1;
}

std::expected<void, std::string> run_lanes(std::size_t lanes, const std::function<void(std::size_t)>& work) noexcept {
    char to_lanes = 0;
    char from_lanes = 0;
    VANTORELL_HANDS_OVER(&to_lanes);
    try {
        tbb::parallel_for(
            tbb::blocked_range<std::size_t>(0, lanes, 1),
            [&](const tbb::blocked_range<std::size_t>& range) {
                for (std::size_t lane = range.begin(); lane != range.end(); ++lane) {
                    VANTORELL_TAKES_OVER(&to_lanes);
                    work(lane);
                    VANTORELL_HANDS_OVER(&from_lanes);
                }
            },
            tbb::simple_partitioner());
    } catch (const std::exception& e) {
        VANTORELL_TAKES_OVER(&from_lanes);
        return std::unexpected(failure(e.what()));
    } catch (...) {
        VANTORELL_TAKES_OVER(&from_lanes);
        return std::unexpected(std::string());
    }
    VANTORELL_TAKES_OVER(&from_lanes);
    return {};
}

}  // namespace vantorell_fingerprint::parallel
