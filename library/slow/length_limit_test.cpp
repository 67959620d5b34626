// The length limit at the 900 s that both front ends pass: a quarter of an hour decoded and
// fingerprinted per case, so it runs outside the quick test program.
#include <gtest/gtest.h>

#include "library/indexing_fixtures.h"
#include "testing/testing.h"

namespace vantorell_library {
namespace {

TEST(LengthLimit, FifteenMinutesExactlyAndOneFrameMore) {
    vantorell_testing::TempDir dir;
    fixtures::check_limit_cases(dir.path(), 900);
}

}  // namespace
}  // namespace vantorell_library
