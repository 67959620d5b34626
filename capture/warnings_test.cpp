/*
 * Overfills a box through its collector callback and checks which reports remain.
 */
#include "capture/warnings.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using vantorell_capture::DeviceWarnings;
using vantorell_capture::device::DeviceError;

// A box nobody empties keeps only the newest reports.
TEST(DeviceWarnings, KeepsTheNewestWhenNobodyTakesThem) {
    auto box = std::make_shared<DeviceWarnings>();
    const auto report = DeviceWarnings::collector(box);
    // Sends reports 0 to 36 into a box of 32: 0 to 4 are dropped, 5 to 36 stay.
    for (std::size_t i = 0; i < DeviceWarnings::MAX_KEPT + 5; ++i) {
        report(DeviceError{DeviceError::Kind::StreamFailed, std::to_string(i)});
    }
    const auto kept = box->take();
    ASSERT_EQ(kept.size(), DeviceWarnings::MAX_KEPT);
    EXPECT_EQ(kept.front().message, "5");
    EXPECT_EQ(kept.back().message, std::to_string(DeviceWarnings::MAX_KEPT + 4));
    // The first take emptied the box.
    EXPECT_TRUE(box->take().empty());
}

} // namespace
