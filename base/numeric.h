// Conversions and integer arithmetic with defined results at the edges. A float-to-integer cast
// of a NaN or out-of-range value is undefined in C++; these saturate instead (NaN becomes 0).
#pragma once

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>

namespace vantorell_base {

// Truncates toward zero, clamps to the target's range, maps NaN to 0.
template <std::integral To, std::floating_point From>
constexpr To saturating_cast(From value) {
    if (std::isnan(value)) return 0;
    if (value <= static_cast<From>(std::numeric_limits<To>::min())) return std::numeric_limits<To>::min();
    // max() + 1 is a power of two and exact in any floating type.
    constexpr From limit = static_cast<From>(std::numeric_limits<To>::max() / 2 + 1) * From(2);
    if (value >= limit) return std::numeric_limits<To>::max();
    return static_cast<To>(value);
}

// Nearest integer, halves away from zero, saturating.
template <std::integral To, std::floating_point From>
To round_to(From value) {
    return saturating_cast<To>(std::round(value));
}

template <std::unsigned_integral T>
constexpr T saturating_add(T a, T b) {
    T sum = static_cast<T>(a + b);
    return sum < a ? std::numeric_limits<T>::max() : sum;
}

template <std::unsigned_integral T>
constexpr T saturating_sub(T a, T b) {
    return a > b ? static_cast<T>(a - b) : T(0);
}

template <std::unsigned_integral T>
constexpr T saturating_mul(T a, T b) {
    T product;
    return __builtin_mul_overflow(a, b, &product) ? std::numeric_limits<T>::max() : product;
}

// A linear level as dBFS: 20*log10(x) above 1e-9, -120 at or below it (silence).
inline float level_db(float linear) {
    return linear > 1e-9f ? 20.0f * std::log10(linear) : -120.0f;
}

} // namespace vantorell_base
