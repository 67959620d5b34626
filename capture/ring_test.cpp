/*
 * Checks the ring's arithmetic on one thread and its index ordering on two. The single-threaded
 * tests push blocks of consecutive numbers, so a lost, repeated or reordered sample shows up as a
 * wrong value at a known position. The stress test does the same with a producer and a consumer
 * running at once, and ends only after the producer has finished and the ring is drained.
 */
#include "capture/ring.h"

#include <gtest/gtest.h>

#include <numeric>
#include <thread>
#include <vector>

namespace {

using vantorell_capture::ring::Ring;

std::vector<float> counting(std::size_t n, float from = 0.0f) {
    std::vector<float> v(n);
    std::iota(v.begin(), v.end(), from);
    return v;
}

TEST(Ring, CapacityIsTheNextPowerOfTwoAndAtLeastTwo) {
    struct Case { std::size_t minimum, capacity; };
    for (const Case c : {Case{0, 2}, Case{1, 2}, Case{2, 2}, Case{3, 4}, Case{65536, 65536},
                         Case{65537, 131072}, Case{192000, 262144}}) {
        Ring ring(c.minimum);
        EXPECT_EQ(ring.capacity(), c.capacity) << c.minimum;
        EXPECT_EQ(ring.mask(), c.capacity - 1) << c.minimum;
        EXPECT_EQ(ring.len(), 0u);
    }
}

TEST(Ring, SmallestRingNeverTakesASample) {
    // All three minimums give 2 slots. One stays empty, and the single one left rounds down to no
    // room.
    for (std::size_t minimum : {0u, 1u, 2u}) {
        Ring ring(minimum);
        EXPECT_EQ(ring.space(), 0u);
        const float one[1] = {0.5f};
        EXPECT_EQ(ring.push(one), 0u);
        EXPECT_EQ(ring.len(), 0u);
    }
}

TEST(Ring, FullPushLeavesOneSlotAndKeepsTheRoomEven) {
    Ring ring(16);
    const auto block = counting(16);
    // 16 slots less the reserved one are 15, rounded down to 14, so two samples of the block are
    // refused.
    EXPECT_EQ(ring.push(block), 14u);
    EXPECT_EQ(ring.space(), 0u);
    std::vector<float> out(32);
    ASSERT_EQ(ring.pop(out), 14u);
    for (std::size_t i = 0; i < 14; ++i) EXPECT_EQ(out[i], block[i]);
}

TEST(Ring, PushWritesTheFrontOfTheBlockWhenShortOfRoom) {
    Ring ring(1024);
    ASSERT_EQ(ring.push(counting(423)), 423u); // leaves 1023 - 423 = 600 free
    ASSERT_EQ(ring.space(), 600u);
    const auto block = counting(1024, 1000.0f);
    EXPECT_EQ(ring.push(block), 600u);
    std::vector<float> out(2048);
    ASSERT_EQ(ring.pop(out), 1023u);
    EXPECT_EQ(out[423], 1000.0f);
    EXPECT_EQ(out[1022], 1599.0f); // the block's last 424 samples were lost
}

TEST(Ring, OddPushKeepsTheSpaceEven) {
    Ring ring(64);
    ring.push(counting(7));
    EXPECT_EQ(ring.space() % 2, 0u);
    // 64 - 1 - 7 = 56.
    EXPECT_EQ(ring.space(), 56u);
}

TEST(Ring, PopTakesTheOldestFirst) {
    Ring ring(64);
    ring.push(counting(10));
    std::vector<float> four(4), rest(100);
    ASSERT_EQ(ring.pop(four), 4u);
    EXPECT_EQ(four, (std::vector<float>{0, 1, 2, 3}));
    EXPECT_EQ(ring.len(), 6u);
    ASSERT_EQ(ring.pop(rest), 6u);
    EXPECT_EQ(std::vector<float>(rest.begin(), rest.begin() + 6), (std::vector<float>{4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(ring.pop(rest), 0u);
}

// Pushes of 11 do not divide 64, so blocks straddle the end of the buffer: the sixth covers counts
// 55 to 65, which land in slots 55 to 63, then 0 and 1. The loop runs until the counts have passed
// the capacity three times.
TEST(Ring, IndicesRunPastTheCapacity) {
    Ring ring(64);
    float next_in = 0.0f, next_out = 0.0f;
    std::vector<float> out(13);
    while (next_out < 3 * 64 + 17) {
        const auto block = counting(11, next_in);
        next_in += static_cast<float>(ring.push(block));
        const std::size_t n = ring.pop(out);
        for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(out[i], next_out++);
    }
}

TEST(Ring, FlushAndKeepNewestOnlyMoveTheReadIndex) {
    Ring ring(1024);
    ring.push(counting(500));
    ring.keep_newest(600); // fewer held than kept: nothing happens
    EXPECT_EQ(ring.len(), 500u);
    ring.keep_newest(100);
    ASSERT_EQ(ring.len(), 100u);
    std::vector<float> out(100);
    ring.pop(out);
    // Of samples 0 to 499 the newest 100 are left, so the oldest is 400.
    EXPECT_EQ(out.front(), 400.0f);
    EXPECT_EQ(out.back(), 499.0f);

    ring.push(counting(500));
    ring.flush();
    EXPECT_EQ(ring.len(), 0u);
    // Both counters now stand at 1000, not 0; room depends on their difference alone: 1023,
    // rounded down to 1022.
    EXPECT_EQ(ring.space(), 1022u);
}

// One producer and one consumer hammer a small ring; every sample that was accepted must come out
// once, in order and unchanged. Run under ThreadSanitizer by the tsan preset.
TEST(RingStress, ProducerAndConsumerOnTwoThreads) {
    Ring ring(256);
    constexpr std::size_t total = 2'000'000;
    std::atomic<bool> producer_done{false};

    std::thread producer([&] {
        std::vector<float> block(37);
        std::size_t sent = 0;
        while (sent < total) {
            // Rounds 37 down to 36. The ring's room is even too, so `sent` stays even and the last
            // samples always fit an even push.
            const std::size_t n = std::min(block.size() & ~std::size_t{1}, total - sent);
            // Whole numbers below 2^20 are exact in a float, so the consumer can compare with ==.
            for (std::size_t i = 0; i < n; ++i) block[i] = static_cast<float>((sent + i) % 1048576);
            const std::size_t written = ring.push(std::span<const float>(block.data(), n));
            // Refused samples are offered again, so the sequence stays continuous.
            sent += written;
            if (written == 0) std::this_thread::yield();
        }
        producer_done.store(true);
    });

    std::vector<float> out(53);
    std::size_t received = 0;
    // Gathered in a flag, because a fatal assertion inside the loop would return while `producer`
    // is still joinable, and destroying it then calls std::terminate.
    bool in_order = true;
    while (true) {
        // Read before the pop: once it is true nothing more is pushed, so an empty pop afterwards
        // means every sample has arrived.
        const bool finished = producer_done.load();
        const std::size_t n = ring.pop(out);
        for (std::size_t i = 0; i < n; ++i) {
            in_order = in_order && out[i] == static_cast<float>((received + i) % 1048576);
        }
        received += n;
        if (n == 0 && finished && ring.len() == 0) break;
    }
    producer.join();
    EXPECT_TRUE(in_order);
    EXPECT_EQ(received, total);
    EXPECT_EQ(ring.len(), 0u);
}

} // namespace
