// For test programs that run the worker pool: its threads are joined before the program ends.
// Left running, they are torn down at exit while the pool's own (uninstrumented) bookkeeping is
// still read, which ThreadSanitizer takes for a race in the pool. Including this header is enough:
// the environment registers itself once per program.
#pragma once

#include <new>

#include <gtest/gtest.h>
#include <oneapi/tbb/global_control.h>

namespace vantorell_fingerprint::parallel::testing {

class PoolWorkers : public ::testing::Environment {
public:
    void SetUp() override { handle_ = tbb::task_scheduler_handle(tbb::attach{}); }
    void TearDown() override { tbb::finalize(handle_, std::nothrow); }

private:
    tbb::task_scheduler_handle handle_;
};

inline ::testing::Environment* const pool_workers = ::testing::AddGlobalTestEnvironment(new PoolWorkers);

}  // namespace vantorell_fingerprint::parallel::testing
