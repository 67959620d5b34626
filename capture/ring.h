// A single-producer single-consumer ring of 32-bit float samples: the hand-over between a
// real-time audio callback and the thread that consumes its samples. No lock, no allocation after
// creation, no waiting on either side. A full ring takes what fits; an empty ring gives nothing.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <span>

namespace vantorell_capture::ring {

class Ring {
public:
    // Capacity: the smallest power of two that is at least `minimum` and at least 2. The slots
    // start at 0.0 and this is the only allocation the ring ever makes.
    explicit Ring(std::size_t minimum);
    Ring(const Ring&) = delete;
    Ring& operator=(const Ring&) = delete;

    std::size_t capacity() const { return capacity_; }
    std::size_t mask() const { return mask_; }

    // Samples held. Either side may ask.
    std::size_t len() const;
    // Room a push may use: one slot always stays empty and the room is rounded down to an even
    // count, so a stereo frame is never split. Producer side.
    std::size_t space() const;

    // Writes min(space, samples.size()) samples from the front of `samples`; the rest is not
    // written. Returns the count written. Producer side.
    std::size_t push(std::span<const float> samples);
    // Copies up to out.size() of the oldest samples into `out`. Returns the count read.
    // Consumer side.
    std::size_t pop(std::span<float> out);
    // Drops everything held.
    void flush();
    // Drops the oldest samples so that at most `count` stay.
    void keep_newest(std::size_t count);

private:
    std::size_t capacity_;
    std::size_t mask_;
    // Slots are atomic words with relaxed access: the index ordering below keeps producer and
    // consumer apart, and atomics keep that visible to ThreadSanitizer as well.
    std::unique_ptr<std::atomic<float>[]> buffer_;
    // Running counts since creation, never reduced modulo the capacity. Each on its own cache
    // line so the two sides do not contend.
    alignas(64) std::atomic<std::size_t> head_{0};
    alignas(64) std::atomic<std::size_t> tail_{0};
};

} // namespace vantorell_capture::ring
