// Polling a background channel from the frame loop without waiting.
#pragma once

#include <optional>
#include <variant>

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

} // namespace vantorell_ui
