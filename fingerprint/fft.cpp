#include "fingerprint/fft.h"

#include <fftw3.h>

#include <map>
#include <mutex>

namespace vantorell_fingerprint {
namespace {

// FFTW's planner is not thread-safe; executing a plan on other arrays of the same alignment is.
// Plans live until the process ends, one per size.
class PlanCache {
public:
    ~PlanCache() {
        for (auto& [size, plan] : plans_) fftwf_destroy_plan(plan);
        fftwf_cleanup();
    }

    fftwf_plan get(std::size_t size, float* in, fftwf_complex* out) {
        std::lock_guard lock(mutex_);
        auto [it, inserted] = plans_.try_emplace(size, nullptr);
        if (inserted) it->second = fftwf_plan_dft_r2c_1d(static_cast<int>(size), in, out, FFTW_ESTIMATE);
        return it->second;
    }

private:
    std::mutex mutex_;
    std::map<std::size_t, fftwf_plan> plans_;
};

fftwf_plan plan_for(std::size_t size, float* in, fftwf_complex* out) {
    static PlanCache cache;
    return cache.get(size, in, out);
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
