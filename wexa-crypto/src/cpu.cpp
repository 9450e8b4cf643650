/*
 * Keeps one process-wide atomic flag for AVX2 use, initialised from the CPU on first access.
 */
#include "wexa-crypto/src/cpu.hpp"

#include <atomic>

namespace wexa_crypto::cpu {
namespace {

bool cpu_has_avx2() noexcept {
#if WEXA_HAVE_AVX2_PATH
    __builtin_cpu_init();
    // All three are required because WEXA_AVX2 functions are compiled for all three.
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2");
#else
    return false;
#endif
}

std::atomic<bool>& avx2_flag() noexcept {
    static std::atomic<bool> flag{cpu_has_avx2()};
    return flag;
}

}  // namespace

bool avx2() noexcept {
    return avx2_flag().load(std::memory_order_relaxed);
}

void set_avx2(bool on) noexcept {
    // Without CPU support, `on` still stores false.
    avx2_flag().store(on && cpu_has_avx2(), std::memory_order_relaxed);
}

}  // namespace wexa_crypto::cpu
