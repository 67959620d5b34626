// Under ThreadSanitizer this file is built without instrumentation, like the oneTBB library
// itself: TBB's templates hand their task objects between threads through the uninstrumented
// scheduler, which the sanitizer would report as races. In their place, the hand-over of the
// caller's data to each task and back is announced to the sanitizer explicitly.
#include "library/pool.h"

#include <exception>

#include <fmt/format.h>
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/partitioner.h>

#if defined(VANTORELL_TSAN_ANNOTATIONS)
#include <sanitizer/tsan_interface.h>
#define VANTORELL_HANDS_OVER(address) __tsan_release(address)
#define VANTORELL_TAKES_OVER(address) __tsan_acquire(address)
#else
#define VANTORELL_HANDS_OVER(address) ((void)(address))
#define VANTORELL_TAKES_OVER(address) ((void)(address))
#endif

namespace vantorell_library {

std::expected<void, LibraryError> for_each_in_parallel(std::size_t count, const std::function<void(std::size_t)>& work) {
    char to_tasks = 0;
    char from_tasks = 0;
    VANTORELL_HANDS_OVER(&to_tasks);
    try {
        tbb::parallel_for(
            tbb::blocked_range<std::size_t>(0, count, 1),
            [&](const tbb::blocked_range<std::size_t>& range) {
                for (std::size_t i = range.begin(); i != range.end(); ++i) {
                    VANTORELL_TAKES_OVER(&to_tasks);
                    work(i);
                    VANTORELL_HANDS_OVER(&from_tasks);
                }
            },
            tbb::simple_partitioner());
    } catch (const std::exception& e) {
        return std::unexpected(LibraryError::message(fmt::format("indexing stopped: {}", e.what())));
    } catch (...) {
        return std::unexpected(LibraryError::message("indexing stopped"));
    }
    VANTORELL_TAKES_OVER(&from_tasks);
    return {};
}

}  // namespace vantorell_library
