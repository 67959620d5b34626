/*
 * Moves float samples from one producer thread to one consumer thread through two counters that
 * only grow. push fills slots and then publishes them by advancing head_; pop, flush and
 * keep_newest give slots back by advancing tail_, so these three belong on the consumer's thread.
 */
#include "capture/ring.h"

#include <algorithm>
#include <bit>

namespace vantorell_capture::ring {

namespace {

// A power of two lets `& mask_` stand in for a modulo: 3 gives 4 slots, 65537 gives 131072.
std::size_t capacity_for(std::size_t minimum) {
    return std::bit_ceil(std::max<std::size_t>(minimum, 2));
}

} // namespace

Ring::Ring(std::size_t minimum)
    : capacity_(capacity_for(minimum)), mask_(capacity_ - 1),
      buffer_(std::make_unique<std::atomic<float>[]>(capacity_)) {
    for (std::size_t i = 0; i < capacity_; ++i) buffer_[i].store(0.0f, std::memory_order_relaxed);
}

std::size_t Ring::len() const {
    // Load tail first: head only grows, so head - tail can never come out negative.
    const std::size_t tail = tail_.load(std::memory_order_acquire);
    const std::size_t head = head_.load(std::memory_order_acquire);
    return head - tail;
}

std::size_t Ring::space() const {
    const std::size_t tail = tail_.load(std::memory_order_acquire);
    const std::size_t head = head_.load(std::memory_order_relaxed);
    return (tail + capacity_ - head - 1) & ~std::size_t{1};
}

std::size_t Ring::push(std::span<const float> samples) {
    const std::size_t tail = tail_.load(std::memory_order_acquire);
    const std::size_t head = head_.load(std::memory_order_relaxed);
    // An empty ring of 16 has 15 usable slots, rounded down to 14.
    const std::size_t room = (tail + capacity_ - head - 1) & ~std::size_t{1};
    const std::size_t n = std::min(room, samples.size());
    for (std::size_t k = 0; k < n; ++k) buffer_[(head + k) & mask_].store(samples[k], std::memory_order_relaxed);
    // Stored after the slots are written: a consumer that acquires this head also sees their
    // samples.
    head_.store(head + n, std::memory_order_release);
    return n;
}

std::size_t Ring::pop(std::span<float> out) {
    const std::size_t head = head_.load(std::memory_order_acquire);
    const std::size_t tail = tail_.load(std::memory_order_relaxed);
    const std::size_t n = std::min(head - tail, out.size());
    for (std::size_t k = 0; k < n; ++k) out[k] = buffer_[(tail + k) & mask_].load(std::memory_order_relaxed);
    // From here push may overwrite these slots, so the copy must be finished first.
    tail_.store(tail + n, std::memory_order_release);
    return n;
}

void Ring::flush() {
    tail_.store(head_.load(std::memory_order_acquire), std::memory_order_release);
}

void Ring::keep_newest(std::size_t count) {
    const std::size_t head = head_.load(std::memory_order_acquire);
    const std::size_t tail = tail_.load(std::memory_order_relaxed);
    // With head 500, tail 0 and count 100, tail moves to 400.
    if (head - tail > count) tail_.store(head - count, std::memory_order_release);
}

} // namespace vantorell_capture::ring
