// X-Wing key generation, encapsulation and decapsulation; HPKE seal and open of 1 KiB in every suite.
#include <benchmark/benchmark.h>

#include <array>

#include "wexa-crypto/src/hpke.hpp"
#include "wexa-crypto/src/xwing.hpp"

namespace {

namespace hpke = wexa_crypto::hpke;
namespace xwing = wexa_crypto::xwing;

const std::array<std::uint8_t, 32> kSeed{1, 2, 3, 4, 5, 6, 7, 8};

void XWing_KeyGen(benchmark::State& state) {
    for (auto _ : state) {
        auto kp = xwing::keygen_from_seed(kSeed);
        benchmark::DoNotOptimize(kp->pk.data());
    }
}
BENCHMARK(XWing_KeyGen);

void XWing_Encaps(benchmark::State& state) {
    const auto kp = xwing::generate();
    for (auto _ : state) {
        auto enc = xwing::encaps(kp.pk);
        benchmark::DoNotOptimize(enc->ss.data());
    }
}
BENCHMARK(XWing_Encaps);

void XWing_Decaps(benchmark::State& state) {
    const auto kp = xwing::generate();
    const auto enc = xwing::encaps(kp.pk);
    for (auto _ : state) {
        auto ss = xwing::decaps(kp.sk, enc->ct);
        benchmark::DoNotOptimize(ss->data());
    }
}
BENCHMARK(XWing_Decaps);

// From the bare seed, as a stored key is read: the seed is expanded on every call.
void XWing_DecapsFromSeed(benchmark::State& state) {
    const auto kp = xwing::generate();
    const auto enc = xwing::encaps(kp.pk);
    for (auto _ : state) {
        auto ss = xwing::decaps(kp.sk.seed(), enc->ct);
        benchmark::DoNotOptimize(ss->data());
    }
}
BENCHMARK(XWing_DecapsFromSeed);

hpke::Suite suite_of(const benchmark::State& state) {
    return {static_cast<hpke::KemId>(state.range(0)), hpke::KdfId::HkdfSha256,
            static_cast<wexa_crypto::AeadId>(state.range(1))};
}

const wexa_base::Bytes kKiB(1024, 0x5a);

// Single-shot seal: KEM encapsulation, key schedule and one AEAD call.
void Hpke_Seal1KiB(benchmark::State& state) {
    const auto suite = suite_of(state);
    const auto kp = hpke::generate_key_pair(suite.kem);
    for (auto _ : state) {
        auto sealed = hpke::seal_base(suite, kp->pk, {}, {}, kKiB);
        benchmark::DoNotOptimize(sealed->ct.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kKiB.size()));
}

void Hpke_Open1KiB(benchmark::State& state) {
    const auto suite = suite_of(state);
    const auto kp = hpke::generate_key_pair(suite.kem);
    const auto sealed = hpke::seal_base(suite, kp->pk, {}, {}, kKiB);
    for (auto _ : state) {
        auto pt = hpke::open_base(suite, sealed->enc, kp->sk, {}, {}, sealed->ct);
        benchmark::DoNotOptimize(pt->data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kKiB.size()));
}

// The same with the receiver's key kept as an object (for X-Wing, the seed expanded once).
void Hpke_OpenKeptKey1KiB(benchmark::State& state) {
    const auto suite = suite_of(state);
    const auto kp = hpke::generate_key_pair(suite.kem);
    const auto key = hpke::PrivateKey::make(suite.kem, kp->sk);
    const auto sealed = hpke::seal_base(suite, kp->pk, {}, {}, kKiB);
    for (auto _ : state) {
        auto pt = hpke::open_base(suite, sealed->enc, *key, {}, {}, sealed->ct);
        benchmark::DoNotOptimize(pt->data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kKiB.size()));
}

// Arguments: KEM id, AEAD id.
void suites(benchmark::internal::Benchmark* b) {
    b->ArgNames({"kem", "aead"});
    for (auto kem : {0x0020, 0x647A})
        for (auto aead : {0x0001, 0x0003}) b->Args({kem, aead});
}
BENCHMARK(Hpke_Seal1KiB)->Apply(suites);
BENCHMARK(Hpke_Open1KiB)->Apply(suites);
BENCHMARK(Hpke_OpenKeptKey1KiB)->Apply(suites);

// The AEAD step alone, on an established context.
void Hpke_ContextSeal1KiB(benchmark::State& state) {
    const auto suite = suite_of(state);
    const auto kp = hpke::generate_key_pair(suite.kem);
    auto sender = hpke::setup_base_sender(suite, kp->pk, {});
    for (auto _ : state) {
        auto ct = sender->ctx.seal({}, kKiB);
        benchmark::DoNotOptimize(ct->data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kKiB.size()));
}
BENCHMARK(Hpke_ContextSeal1KiB)->Apply(suites);

}  // namespace
