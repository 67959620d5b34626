/*
 * Exercises the channel from one thread and then from several. Each end is dropped by moving it
 * into a local of an inner block, because a name from a structured binding would otherwise live
 * until the test ends. What is checked is the order of values and how each side learns that the
 * other has gone.
 */
#include "base/channel.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vantorell_base {
namespace {

using Ints = Channel<int>;

TEST(Channel, KeepsOrderAndNeverBlocksOnAnEmptyQueue) {
    auto [sender, receiver] = Ints::make();
    EXPECT_FALSE(receiver.try_recv());
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(sender.send(i));
    for (int i = 0; i < 5; ++i) EXPECT_EQ(receiver.try_recv(), i);
    EXPECT_FALSE(receiver.try_recv());
}

TEST(Channel, SenderSeesTheReceiverGo) {
    auto [sender, receiver] = Ints::make();
    EXPECT_FALSE(sender.closed());
    { auto gone = std::move(receiver); }
    EXPECT_TRUE(sender.closed());
    EXPECT_FALSE(sender.send(1));
    // A copy made afterwards sees the same.
    const Ints::Sender copy = sender;
    EXPECT_TRUE(copy.closed());
}

TEST(Channel, DisconnectedOnlyOnceEverySenderIsGone) {
    auto [sender, receiver] = Ints::make();
    // The copy raises the sender count to 2, and the optional lets the test destroy it at a chosen
    // moment.
    auto copy = std::make_optional<Ints::Sender>(sender);
    sender.send(7);
    { auto moved = std::move(sender); }
    // Moving the first sender out and dropping it lowers the count from 2 to 1, so the channel
    // stays open.
    EXPECT_FALSE(receiver.disconnected());
    copy.reset();
    EXPECT_TRUE(receiver.disconnected());
    // What was sent before the senders went is still delivered, then the channel reads closed.
    EXPECT_EQ(receiver.try_recv(), 7);
    EXPECT_FALSE(receiver.try_recv());
    // With no senders left, recv returns at once instead of waiting.
    EXPECT_FALSE(receiver.recv());
}

TEST(ChannelThreads, EveryValueOfEverySenderArrivesInItsOrder) {
    constexpr int senders = 4;
    constexpr int per_sender = 20000;
    auto [sender, receiver] = Channel<std::pair<int, int>>::make();
    // Declared after the channel, so these threads are joined before the receiver is destroyed.
    std::vector<std::jthread> threads;
    for (int s = 0; s < senders; ++s) {
        threads.emplace_back([s, tx = sender] {
            for (int i = 0; i < per_sender; ++i) tx.send({s, i});
        });
    }
    { auto dropped = std::move(sender); }
    std::vector<int> next(senders, 0);
    int received = 0;
    // Ends when the queue is empty and the last sender is gone. The original sender had to be
    // dropped above, or this loop would wait forever.
    while (auto value = receiver.recv()) {
        // Values of different senders may interleave, so order is tracked separately for each
        // sender.
        EXPECT_EQ(value->second, next[value->first]);
        next[value->first] = value->second + 1;
        ++received;
    }
    EXPECT_EQ(received, senders * per_sender);
    EXPECT_TRUE(receiver.disconnected());
}

TEST(ChannelThreads, SenderOnAnotherThreadSeesTheReceiverGo) {
    auto [sender, receiver] = Ints::make();
    std::jthread thread([tx = std::move(sender)] {
        EXPECT_TRUE(tx.send(1));
        while (!tx.closed()) std::this_thread::yield();
        EXPECT_FALSE(tx.send(2));
    });
    // Receiving the 1 first makes sure that the thread's first send succeeded before the receiver
    // goes.
    EXPECT_EQ(receiver.recv(), 1);
    { auto dropped = std::move(receiver); }
}

// The receiver outliving every sender owns the state last; dropping it must not unlock a mutex
// it has just freed (ThreadSanitizer sees that as a use after free).
TEST(ChannelThreads, ReceiverDroppedAfterASenderOnAnotherThread) {
    for (int i = 0; i < 50; ++i) {
        auto [sender, receiver] = Ints::make();
        std::thread thread([tx = std::move(sender)] { tx.send(1); });
        // Joining destroys the thread's sender, which leaves the receiver as the last owner of the
        // state.
        thread.join();
        EXPECT_TRUE(receiver.disconnected());
        { auto dropped = std::move(receiver); }
    }
}

TEST(Channel, RecvForWaitsAtMostItsTime) {
    auto [sender, receiver] = Ints::make();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(receiver.recv_for(std::chrono::milliseconds(20)));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
    // Tells a time-out from a closed channel, since recv_for gives nullopt for both.
    EXPECT_FALSE(receiver.disconnected());
    sender.send(4);
    // A value is already queued, so the hour is never waited; a wrong wait would show as a hang.
    EXPECT_EQ(receiver.recv_for(std::chrono::hours(1)), 4);
    { auto gone = std::move(sender); }
    // Closed and empty: no wait at all.
    EXPECT_FALSE(receiver.recv_for(std::chrono::hours(1)));
    EXPECT_TRUE(receiver.disconnected());
}

}  // namespace
}  // namespace vantorell_base
