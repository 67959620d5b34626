// Polling a background channel from the frame loop without waiting.
#pragma once

#include <algorithm>
#include <functional>
#include <optional>
#include <variant>
#include <vector>

#include "base/channel.h"

namespace vantorell_ui {

// What one poll of a receiver found.
template <class T>
struct Polled {
    enum class Kind { Nothing, Value, Closed };
    Kind kind = Kind::Nothing;
    std::optional<T> value;

    bool nothing() const { return kind == Kind::Nothing; }
    bool closed() const { return kind == Kind::Closed; }
};

// Takes at most one value. The channel counts as closed only when a receive made after every
// sender was seen gone is still empty: a sender may send its last value and drop between a
// first empty receive and the check, and that value must not be lost.
template <class T>
Polled<T> poll(typename vantorell_base::Channel<T>::Receiver& receiver) {
    if (auto value = receiver.try_recv()) return {Polled<T>::Kind::Value, std::move(value)};
    if (!receiver.disconnected()) return {};
    if (auto value = receiver.try_recv()) return {Polled<T>::Kind::Value, std::move(value)};
    return {Polled<T>::Kind::Closed, std::nullopt};
}

// Every channel slot of one owner, walked by the question whether an answer is still awaited.
// A slot cannot be made without its list, so no slot is left out of the question.
class AwaitedList {
public:
    AwaitedList() = default;
    AwaitedList(const AwaitedList&) = delete;
    AwaitedList& operator=(const AwaitedList&) = delete;

    // Whether any slot holds a receiver.
    bool any() const {
        return std::ranges::any_of(slots_, [](const std::function<bool()>& held) { return held(); });
    }

private:
    template <class T>
    friend class Awaited;
    std::vector<std::function<bool()>> slots_;
};

// A channel slot: the receiver of a background answer while one is awaited, else empty. It stays
// where it was made (its list holds its address).
template <class T>
class Awaited : public std::optional<typename vantorell_base::Channel<T>::Receiver> {
    using Slot = std::optional<typename vantorell_base::Channel<T>::Receiver>;

public:
    explicit Awaited(AwaitedList& list) { list.slots_.push_back([this] { return this->has_value(); }); }
    Awaited(const Awaited&) = delete;
    Awaited& operator=(const Awaited&) = delete;
    using Slot::operator=;
};

} // namespace vantorell_ui
