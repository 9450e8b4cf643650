// Which vector instructions the hot loops use. The AVX2 paths are chosen at run time from the CPU, so
// the build needs no machine flags; the portable paths stay and compute the same bytes.
#pragma once

namespace wexa_crypto::cpu {

// True when the CPU has AVX2 (and BMI2, which every AVX2 CPU has) and the AVX2 paths have not been
// turned off.
bool avx2() noexcept;
// Turns the AVX2 paths off, or back on where the CPU has them; tests use it to run the portable paths.
void set_avx2(bool on) noexcept;

}  // namespace wexa_crypto::cpu

// Marks a function compiled for AVX2; it may only run when cpu::avx2() is true.
#if defined(__x86_64__) && defined(__GNUC__)
#define WEXA_HAVE_AVX2_PATH 1
#define WEXA_AVX2 __attribute__((target("avx2,bmi,bmi2")))
#else
#define WEXA_HAVE_AVX2_PATH 0
#define WEXA_AVX2
#endif
