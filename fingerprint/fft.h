// A real-input forward FFT in single precision, unnormalised (no 1/N factor): the level thresholds
// of peak picking and hand-over finding are absolute values of that scale. Plans are made once per
// size and shared; each RealFft owns its buffers, so one instance per thread runs without locks.
#pragma once

#include <complex>
#include <cstddef>
#include <span>

namespace vantorell_fingerprint {

class RealFft {
public:
    explicit RealFft(std::size_t size);
    ~RealFft();
    RealFft(const RealFft&) = delete;
    RealFft& operator=(const RealFft&) = delete;

    std::size_t size() const { return size_; }

    // The input buffer of size() samples to fill before forward().
    std::span<float> input() { return {input_, size_}; }
    // Transforms input() into size()/2 + 1 bins; the span stays valid until the next call.
    std::span<const std::complex<float>> forward();

private:
    std::size_t size_;
    void* plan_;
    float* input_;
    std::complex<float>* output_;
};

} // namespace vantorell_fingerprint
