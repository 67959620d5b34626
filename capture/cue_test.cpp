#include "capture/cue.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace vantorell_capture;

std::vector<float> drain_feed() {
    std::vector<float> out(cue::FEED_SAMPLES);
    out.resize(cue::feed().pop(out));
    return out;
}

TEST(CueState, SelectPairStoresAtLeastOneAndFlushesOnlyOnChange) {
    cue::ARMED.store(true);
    cue::select_pair(0);
    EXPECT_EQ(cue::PAIR.load(), 1);
    const float frame[] = {0.25f, -0.25f};
    cue::push_recorded(frame, 2);
    cue::FRAC.store(0.5);
    cue::select_pair(1); // unchanged: feed and phase stay
    EXPECT_EQ(cue::feed().len(), 2u);
    EXPECT_EQ(cue::FRAC.load(), 0.5);
    cue::select_pair(3);
    EXPECT_EQ(cue::PAIR.load(), 3);
    EXPECT_EQ(cue::feed().len(), 0u);
    EXPECT_EQ(cue::FRAC.load(), 0.0);
    cue::select_pair(1);
    cue::ARMED.store(false);
}

TEST(CueState, ArmAdvancesTheGenerationAndFlushes) {
    cue::ARMED.store(true);
    const float frame[] = {0.25f, -0.25f};
    cue::push_recorded(frame, 2);
    const std::uint64_t first = cue::arm();
    const std::uint64_t second = cue::arm();
    EXPECT_EQ(second, first + 1);
    EXPECT_EQ(cue::GENERATION.load(), second);
    EXPECT_TRUE(cue::ARMED.load());
    EXPECT_EQ(cue::feed().len(), 0u);
    cue::ARMED.store(false);
}

TEST(CueState, PushRecordedTable) {
    struct Case {
        const char* what;
        bool armed;
        std::vector<float> samples;
        std::size_t channels;
        std::vector<float> fed;
    };
    const Case cases[] = {
        {"a pair goes in as it is", true, {0.1f, 0.2f, 0.3f, 0.4f}, 2, {0.1f, 0.2f, 0.3f, 0.4f}},
        {"mono is doubled", true, {0.1f, 0.2f}, 1, {0.1f, 0.1f, 0.2f, 0.2f}},
        {"three channels take the first", true, {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f}, 3, {0.1f, 0.1f, 0.4f, 0.4f}},
        {"nothing while disarmed", false, {0.1f, 0.2f}, 2, {}},
        {"nothing for no channels", true, {0.1f, 0.2f}, 0, {}},
    };
    for (const Case& c : cases) {
        cue::feed().flush();
        cue::ARMED.store(c.armed);
        cue::push_recorded(c.samples, c.channels);
        EXPECT_EQ(drain_feed(), c.fed) << c.what;
    }
    cue::ARMED.store(false);
}

TEST(CueState, LongMonoBlocksGoInWhole) {
    cue::feed().flush();
    cue::ARMED.store(true);
    std::vector<float> mono(1500);
    for (std::size_t i = 0; i < mono.size(); ++i) mono[i] = static_cast<float>(i);
    cue::push_recorded(mono, 1);
    const auto fed = drain_feed();
    ASSERT_EQ(fed.size(), 3000u);
    EXPECT_EQ(fed[2 * 1499], 1499.0f);
    EXPECT_EQ(fed[2 * 1499 + 1], 1499.0f);
    cue::ARMED.store(false);
}

TEST(CueState, PeakTableStartsSilent) {
    for (const auto& peak : cue::channel_peaks()) EXPECT_EQ(peak.load(), 0.0f);
}

} // namespace
