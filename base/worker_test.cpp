#include "base/worker.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vantorell_base {
namespace {

using namespace std::chrono_literals;

// A worker's answers as the tests see them: a value, or the sentence of its failure.
struct Answer {
    int value = 0;
    std::string failure;
    bool operator==(const Answer&) const = default;
};
Answer failed(std::string sentence) { return {0, std::move(sentence)}; }

// What the receiver hears until the channel closes; a minute at most for each answer.
std::vector<Answer> heard(Channel<Answer>::Receiver& receiver) {
    std::vector<Answer> all;
    while (auto answer = receiver.recv_for(60s)) all.push_back(std::move(*answer));
    EXPECT_TRUE(receiver.disconnected()) << "the worker's channel stays open";
    return all;
}

const Launch refuse = [](std::function<void()>) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "thread");
};

TEST(Worker, TheWorkAnswersFromItsOwnThreadAndTheChannelThenCloses) {
    const auto caller = std::this_thread::get_id();
    auto receiver = answer_later<Answer>([caller] { return Answer{std::this_thread::get_id() != caller ? 7 : -1, ""}; },
                                         failed);
    EXPECT_EQ(heard(receiver), (std::vector<Answer>{{7, ""}}));
}

TEST(Worker, ABodySendsAsOftenAsItLikesInOrder) {
    auto receiver = start_worker<Answer>(
        [](const Channel<Answer>::Sender& sender) {
            for (int i = 1; i <= 3; ++i) sender.send(Answer{i, ""});
        },
        failed);
    EXPECT_EQ(heard(receiver), (std::vector<Answer>{{1, ""}, {2, ""}, {3, ""}}));
}

// However the work ends early, the receiver hears one failure with its sentence after what was sent.
TEST(Worker, EveryFailureBecomesTheCallersAnswerWithASentence) {
    struct Case {
        const char* name;
        std::function<void(const Channel<Answer>::Sender&)> body;
        Launch launch;
        std::vector<Answer> heard;
    };
    const Case cases[] = {
        {"throws an exception",
         [](const Channel<Answer>::Sender& s) { s.send(Answer{1, ""}); throw std::runtime_error("disk on fire"); }, {},
         {{1, ""}, failed("the background task stopped unexpectedly: disk on fire")}},
        {"throws something else", [](const Channel<Answer>::Sender&) { throw 42; }, {},
         {failed("the background task stopped unexpectedly")}},
        {"thread refused", [](const Channel<Answer>::Sender& s) { s.send(Answer{1, "never runs"}); }, refuse,
         {failed("could not start a background task: Resource temporarily unavailable")}},
        {"start fails otherwise", [](const Channel<Answer>::Sender& s) { s.send(Answer{1, "never runs"}); },
         [](std::function<void()>) { throw std::bad_alloc(); },
         {failed("could not start a background task: std::bad_alloc")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto receiver = start_worker<Answer>(c.body, failed, c.launch);
        EXPECT_EQ(heard(receiver), c.heard);
    }
}

TEST(Worker, ARefusedStartHasItsAnswerWaitingWhenTheStartReturns) {
    auto receiver = answer_later<Answer>([] { return Answer{1, ""}; }, failed, refuse);
    EXPECT_EQ(receiver.try_recv(), failed("could not start a background task: Resource temporarily unavailable"));
    EXPECT_TRUE(receiver.disconnected());
}

// An exception escaping a thread would end the whole program: a failed answer that cannot be built
// either leaves the channel closed without an answer, on the thread and at a refused start alike.
TEST(Worker, NoExceptionLeavesTheThreadWhenNotEvenTheFailureCanBeBuilt) {
    const auto unbuildable = [](std::string) -> Answer { throw std::bad_alloc(); };
    auto thrown = answer_later<Answer>([]() -> Answer { throw std::runtime_error("first"); }, unbuildable);
    EXPECT_TRUE(heard(thrown).empty());
    auto refused = answer_later<Answer>([] { return Answer{1, ""}; }, unbuildable, refuse);
    EXPECT_TRUE(heard(refused).empty());
}

TEST(Worker, AWorkerWhoseReceiverIsGoneRunsOnUnheardAndSeesItClosed) {
    std::atomic<bool> dropped = false;
    auto [done_tx, done_rx] = Channel<bool>::make();
    {
        auto receiver = start_worker<Answer>(
            [&dropped, done_tx](const Channel<Answer>::Sender& sender) {
                while (!dropped.load()) std::this_thread::yield();
                done_tx.send(sender.closed() && !sender.send(Answer{1, ""}));
            },
            failed);
    }
    dropped = true;
    { auto gone = std::move(done_tx); }
    EXPECT_EQ(done_rx.recv_for(60s), true);
}

} // namespace
} // namespace vantorell_base
