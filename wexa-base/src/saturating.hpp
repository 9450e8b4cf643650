// Unsigned arithmetic that stops at the type's maximum instead of wrapping, for times and counts
// computed from values a peer chose.
#pragma once

#include <concepts>
#include <limits>

namespace wexa_base {

template <std::unsigned_integral T>
constexpr T sat_add(T a, T b) noexcept {
    return a > std::numeric_limits<T>::max() - b ? std::numeric_limits<T>::max() : T(a + b);
}

template <std::unsigned_integral T>
constexpr T sat_mul(T a, T b) noexcept {
    if (a != 0 && b > std::numeric_limits<T>::max() / a) return std::numeric_limits<T>::max();
    return T(a * b);
}

}  // namespace wexa_base
