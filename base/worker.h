// Background workers: a detached thread that answers on a channel, with one failure policy.
//
// The worker's receiver always hears how the work ended: what the work sends, or the caller's
// failed answer built from a sentence when the work could not run to its end. An exception leaving
// the work becomes failed("the background task stopped unexpectedly: {what}"); a thread the
// system refuses becomes failed("could not start a background task: {reason}"), already waiting
// when the start returns. Nothing leaves the thread: when even the failed answer cannot be built
// (no memory left), the channel closes without it, and a closed channel is the receiver's to read
// as a failure too.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/channel.h"

namespace vantorell_base {

// The sentence of a worker that ended without its answer (the channel closed early), and the start
// of the sentence of one that an exception ended.
inline constexpr std::string_view WORKER_STOPPED = "the background task stopped unexpectedly";

// Starts `run` on a thread of its own and lets it go; throws std::system_error when the system
// refuses, as std::thread does. Tests hand in their own to play the refusal.
using Launch = std::function<void(std::function<void()>)>;

// The system's: a detached std::thread.
void launch_detached(std::function<void()> run);

// "the background task stopped unexpectedly: {what}", or without the what for an exception that
// is not a std::exception (nullptr).
std::string stopped_text(const std::exception* cause);
// "could not start a background task: {reason}", or without the reason (nullptr).
std::string refused_text(const std::exception* cause);

namespace worker_detail {

// Sends failed(sentence()) when that can be built; never throws.
template <class T, class Failed, class Sentence>
void send_failure(const typename Channel<T>::Sender& sender, Failed& failed, Sentence sentence) noexcept {
    try {
        (void)sender.send(failed(sentence()));
    } catch (...) {
        // No memory for the answer: the channel closes without it.
    }
}

} // namespace worker_detail

// Runs body(sender) on a detached thread with the sender of a new channel of T, and returns the
// channel's receiver. The body sends what it has to say, as often as it likes, and may watch
// sender.closed() to stop early once nobody listens. `failed` turns a sentence into an answer
// (T(std::string)). `launch`: how the thread starts (empty: launch_detached).
template <class T, class Body, class Failed>
typename Channel<T>::Receiver start_worker(Body body, Failed failed, const Launch& launch = {}) {
    auto [sender, receiver] = Channel<T>::make();
    {
        // A second sender for a refused start: the thread's own copy is gone when the start
        // throws. Dropped at the end of this block, so the channel still closes when the thread ends.
        const typename Channel<T>::Sender spare = sender;
        try {
            std::function<void()> run = [body = std::move(body), failed, sender = std::move(sender)]() mutable noexcept {
                try {
                    body(std::as_const(sender));
                } catch (const std::exception& e) {
                    worker_detail::send_failure<T>(sender, failed, [&] { return stopped_text(&e); });
                } catch (...) {
                    worker_detail::send_failure<T>(sender, failed, [] { return stopped_text(nullptr); });
                }
            };
            if (launch) launch(std::move(run));
            else launch_detached(std::move(run));
        } catch (const std::exception& e) {
            worker_detail::send_failure<T>(spare, failed, [&] { return refused_text(&e); });
        } catch (...) {
            worker_detail::send_failure<T>(spare, failed, [] { return refused_text(nullptr); });
        }
    }
    return std::move(receiver);
}

// Runs work() on a detached thread and sends what it returns: the one answer, or failed(sentence)
// as start_worker says.
template <class T, class Work, class Failed>
typename Channel<T>::Receiver answer_later(Work work, Failed failed, const Launch& launch = {}) {
    return start_worker<T>(
        [work = std::move(work)](const typename Channel<T>::Sender& sender) mutable { (void)sender.send(T(work())); },
        std::move(failed), launch);
}

} // namespace vantorell_base
