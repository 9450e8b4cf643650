// ML-KEM-768 key generation, encapsulation and decapsulation, on the AVX2 code (avx2:1, where the CPU
// has it) and on the portable code (avx2:0).
#include <benchmark/benchmark.h>

#include "wexa-crypto/src/cpu.hpp"
#include "wexa-crypto/src/mlkem.hpp"

namespace {

namespace mk = wexa_crypto::mlkem768;

const std::array<std::uint8_t, 32> kSeed{1, 2, 3, 4, 5, 6, 7, 8};

// The code path a case asks for, for the length of the case.
struct Path {
    explicit Path(const benchmark::State& state) { wexa_crypto::cpu::set_avx2(state.range(0) != 0); }
    ~Path() { wexa_crypto::cpu::set_avx2(true); }
};

void MlKem768_KeyGen(benchmark::State& state) {
    const Path path(state);
    for (auto _ : state) {
        auto kp = mk::keygen(kSeed, kSeed);
        benchmark::DoNotOptimize(kp.ek.data());
    }
}
BENCHMARK(MlKem768_KeyGen)->ArgName("avx2")->Arg(1)->Arg(0);

void MlKem768_Encaps(benchmark::State& state) {
    const Path path(state);
    const auto kp = mk::keygen(kSeed, kSeed);
    for (auto _ : state) {
        auto enc = mk::encaps(kp.ek, kSeed);
        benchmark::DoNotOptimize(enc->ss.data());
    }
}
BENCHMARK(MlKem768_Encaps)->ArgName("avx2")->Arg(1)->Arg(0);

void MlKem768_Decaps(benchmark::State& state) {
    const Path path(state);
    const auto kp = mk::keygen(kSeed, kSeed);
    const auto enc = mk::encaps(kp.ek, kSeed);
    for (auto _ : state) {
        auto ss = mk::decaps(kp.dk, enc->ct);
        benchmark::DoNotOptimize(ss->data());
    }
}
BENCHMARK(MlKem768_Decaps)->ArgName("avx2")->Arg(1)->Arg(0);

// Decapsulation of a ciphertext that fails re-encryption must cost the same as an honest one.
void MlKem768_DecapsRejected(benchmark::State& state) {
    const Path path(state);
    const auto kp = mk::keygen(kSeed, kSeed);
    auto ct = mk::encaps(kp.ek, kSeed)->ct;
    ct[0] ^= 1;
    for (auto _ : state) {
        auto ss = mk::decaps(kp.dk, ct);
        benchmark::DoNotOptimize(ss->data());
    }
}
BENCHMARK(MlKem768_DecapsRejected)->ArgName("avx2")->Arg(1)->Arg(0);

}  // namespace
