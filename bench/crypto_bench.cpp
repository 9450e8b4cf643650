// X-Wing key generation, encapsulation and decapsulation; HPKE seal and open of 1 KiB in every suite;
// Ed25519 checks of 1 KiB from many senders taking turns (goal: 127 and 1 000 within 1.25x of 31).
#include <benchmark/benchmark.h>

#include <array>
#include <vector>

#include "bench/goals.hpp"
#include "wexa-crypto/src/ed25519.hpp"
#include "wexa-crypto/src/hpke.hpp"
#include "wexa-crypto/src/xwing.hpp"

namespace {

namespace ed25519 = wexa_crypto::ed25519;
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

// What a member of a busy group checks for each message read: 1 KiB signed by one of n senders taking
// turns. The verifier keeps tables per key, so once every sender was seen the cost must not grow with n.
void Ed25519_Verify1KiBSenders(benchmark::State& state) {
    struct Signed {
        ed25519::PublicKey pub;
        ed25519::Signature sig;
    };
    std::vector<Signed> senders;
    for (std::int64_t i = 0; i < state.range(0); ++i) {
        auto kp = ed25519::generate();
        senders.push_back({kp.pub, *ed25519::sign(kp.seed, kKiB)});
    }
    for (const auto& s : senders) benchmark::DoNotOptimize(ed25519::verify(s.pub, kKiB, s.sig));
    std::size_t turn = 0;
    for (auto _ : state) {
        const Signed& s = senders[turn++ % senders.size()];
        const bool ok = ed25519::verify(s.pub, kKiB, s.sig);
        if (!ok) state.SkipWithError("signature refused");
        benchmark::DoNotOptimize(ok);
    }
}
BENCHMARK(Ed25519_Verify1KiBSenders)->Arg(31)->Arg(127)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    return wexa_bench::run_with_goals(
        argc, argv,
        {{"Ed25519_Verify1KiBSenders/127", 1.25, "Ed25519_Verify1KiBSenders/31", false},
         {"Ed25519_Verify1KiBSenders/1000", 1.25, "Ed25519_Verify1KiBSenders/31", false}});
}
