// An unbounded multi-producer single-consumer channel between threads. A send fails once the
// receiver is gone; a receive reports a closed channel once every sender is gone and it is empty.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace vantorell_base {

template <class T>
class Channel {
    struct State {
        std::mutex mutex;
        std::condition_variable ready;
        std::deque<T> queue;
        int senders = 1;
        bool receiver_alive = true;
    };

public:
    class Receiver;

    class Sender {
    public:
        Sender(const Sender& other) : state_(other.state_) { add_sender(); }
        Sender& operator=(const Sender& other) {
            if (this != &other) { drop(); state_ = other.state_; add_sender(); }
            return *this;
        }
        Sender(Sender&&) noexcept = default;
        Sender& operator=(Sender&& other) noexcept {
            if (this != &other) { drop(); state_ = std::move(other.state_); }
            return *this;
        }
        ~Sender() { drop(); }

        // True once the receiver has been dropped: every later send fails.
        bool closed() const {
            if (!state_) return true;
            std::lock_guard lock(state_->mutex);
            return !state_->receiver_alive;
        }

        // False when the receiver has been dropped; the value is then discarded.
        bool send(T value) const {
            if (!state_) return false;
            {
                std::lock_guard lock(state_->mutex);
                if (!state_->receiver_alive) return false;
                state_->queue.push_back(std::move(value));
            }
            state_->ready.notify_one();
            return true;
        }

    private:
        friend class Channel;
        explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
        void add_sender() { if (state_) { std::lock_guard lock(state_->mutex); ++state_->senders; } }
        void drop() {
            if (!state_) return;
            { std::lock_guard lock(state_->mutex); --state_->senders; }
            state_->ready.notify_all();
            state_.reset();
        }
        std::shared_ptr<State> state_;
    };

    class Receiver {
    public:
        Receiver(Receiver&&) noexcept = default;
        Receiver& operator=(Receiver&& other) noexcept {
            if (this != &other) { drop(); state_ = std::move(other.state_); }
            return *this;
        }
        ~Receiver() { drop(); }

        // A value when one is waiting; never blocks.
        std::optional<T> try_recv() {
            std::lock_guard lock(state_->mutex);
            return pop();
        }
        // Waits for a value; nullopt once every sender is gone and nothing is left.
        std::optional<T> recv() {
            std::unique_lock lock(state_->mutex);
            state_->ready.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
            return pop();
        }
        // Waits at most `timeout` for a value; nullopt on time-out, or once every sender is gone
        // and nothing is left (tell the two apart with disconnected()).
        template <class Rep, class Period>
        std::optional<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
            std::unique_lock lock(state_->mutex);
            state_->ready.wait_for(lock, timeout, [&] { return !state_->queue.empty() || state_->senders == 0; });
            return pop();
        }
        // True when every sender is gone (values may still be waiting). A receiver that sees this
        // and then an empty try_recv will never receive again.
        bool disconnected() const {
            std::lock_guard lock(state_->mutex);
            return state_->senders == 0;
        }

    private:
        friend class Channel;
        explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
        std::optional<T> pop() {
            if (state_->queue.empty()) return std::nullopt;
            T value = std::move(state_->queue.front());
            state_->queue.pop_front();
            return value;
        }
        void drop() {
            if (!state_) return;
            std::deque<T> unheard;  // destroyed outside the lock
            {
                std::lock_guard lock(state_->mutex);
                state_->receiver_alive = false;
                unheard.swap(state_->queue);
            }
            // Only now: when this was the last owner, the reset destroys the mutex.
            state_.reset();
        }
        std::shared_ptr<State> state_;
    };

    static std::pair<Sender, Receiver> make() {
        auto state = std::make_shared<State>();
        return {Sender(state), Receiver(state)};
    }
};

} // namespace vantorell_base
