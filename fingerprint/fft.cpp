#include "fingerprint/fft.h"

#include <fftw3.h>

#include <map>
#include <mutex>

namespace vantorell_fingerprint {
namespace {

// FFTW's planner is not thread-safe; executing a plan on other arrays of the same alignment is.
// Plans live for the whole process, one per size. The table is never destroyed: detached worker
// threads may still transform while the process exits, and the plans stay reachable for leak checks.
fftwf_plan plan_for(std::size_t size, float* in, fftwf_complex* out) {
    static std::mutex mutex;
    static auto& plans = *new std::map<std::size_t, fftwf_plan>();
    std::lock_guard lock(mutex);
    auto [it, inserted] = plans.try_emplace(size, nullptr);
    if (inserted) it->second = fftwf_plan_dft_r2c_1d(static_cast<int>(size), in, out, FFTW_ESTIMATE);
    return it->second;
}

} // namespace

RealFft::RealFft(std::size_t size)
    : size_(size),
      input_(fftwf_alloc_real(size)),
      output_(reinterpret_cast<std::complex<float>*>(fftwf_alloc_complex(size / 2 + 1))) {
    plan_ = plan_for(size, input_, reinterpret_cast<fftwf_complex*>(output_));
}

RealFft::~RealFft() {
    fftwf_free(input_);
    fftwf_free(output_);
}

std::span<const std::complex<float>> RealFft::forward() {
    fftwf_execute_dft_r2c(static_cast<fftwf_plan>(plan_), input_, reinterpret_cast<fftwf_complex*>(output_));
    return {output_, size_ / 2 + 1};
}

} // namespace vantorell_fingerprint
