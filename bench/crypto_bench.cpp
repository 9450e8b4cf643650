// X25519 through libsodium and OpenSSL (x25519() uses the faster), and the base multiplication through
// Ed25519's fixed-base tables; X-Wing key generation, encapsulation and decapsulation; HPKE seal and
// open of 1 KiB in every suite;
// Ed25519 checks of 1 KiB from many senders taking turns, once every key was seen and in fresh receivers
// that see each key for the first time (goals: 127 and 1 000 within 1.25x of 31, each way).
#include <benchmark/benchmark.h>

#include <time.h>
#include <array>
#include <string>
#include <vector>

#include "bench/goals.hpp"
#include "wexa-crypto/src/ed25519.hpp"
#include "wexa-crypto/src/hpke.hpp"
#include "wexa-crypto/src/verifier_cache.hpp"
#include "wexa-crypto/src/x25519.hpp"
#include "wexa-crypto/src/xwing.hpp"

namespace {

namespace ed25519 = wexa_crypto::ed25519;
namespace hpke = wexa_crypto::hpke;
namespace xwing = wexa_crypto::xwing;

const std::array<std::uint8_t, 32> kSeed{1, 2, 3, 4, 5, 6, 7, 8};

namespace x25519 = wexa_crypto::x25519;

// Argument: 0 libsodium, 1 OpenSSL.
x25519::Library library_of(const benchmark::State& state) {
    return state.range(0) == 0 ? x25519::Library::Sodium : x25519::Library::OpenSsl;
}

void X25519_Shared(benchmark::State& state) {
    const auto lib = library_of(state);
    const auto peer = x25519::x25519_base(kSeed);
    for (auto _ : state) {
        auto out = x25519::x25519_with(lib, kSeed, peer);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(X25519_Shared)->ArgName("openssl")->Arg(0)->Arg(1);

void X25519_BaseLadder(benchmark::State& state) {
    const auto lib = library_of(state);
    for (auto _ : state) {
        auto out = x25519::x25519_base_with(lib, kSeed);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(X25519_BaseLadder)->ArgName("openssl")->Arg(0)->Arg(1);

void X25519_BaseTables(benchmark::State& state) {
    for (auto _ : state) {
        auto out = x25519::x25519_base(kSeed);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(X25519_BaseTables);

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

struct Signed {
    ed25519::PublicKey pub;
    ed25519::Signature sig;
};

std::vector<Signed> signers(std::int64_t n) {
    std::vector<Signed> out;
    for (std::int64_t i = 0; i < n; ++i) {
        auto kp = ed25519::generate();
        out.push_back({kp.pub, *ed25519::sign(kp.seed, kKiB)});
    }
    return out;
}

// What a member of a busy group checks for each message read: 1 KiB signed by one of n senders taking
// turns, every key seen before and its tables built. The verifier keeps tables per key, so once every
// sender was seen the cost must not grow with n.
void Ed25519_Verify1KiBSendersWarm(benchmark::State& state) {
    const auto senders = signers(state.range(0));
    for (const auto& s : senders) benchmark::DoNotOptimize(ed25519::verify(s.pub, kKiB, s.sig));
    ed25519::detail::settle_verifier_cache();
    std::size_t turn = 0;
    for (auto _ : state) {
        const Signed& s = senders[turn++ % senders.size()];
        const bool ok = ed25519::verify(s.pub, kKiB, s.sig);
        if (!ok) state.SkipWithError("signature refused");
        benchmark::DoNotOptimize(ok);
    }
}
BENCHMARK(Ed25519_Verify1KiBSendersWarm)->Arg(31)->Arg(127)->Arg(1000)->Unit(benchmark::kMicrosecond);

// This thread's processor time, which other load on the machine disturbs less than the wall's.
double thread_seconds() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The processor time of every thread of the process, the tables' builder among them.
double process_seconds() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// A fresh receiver, with no key's tables, reads the first message of each of n senders: every check
// meets a key without tables (they are built off the path, by the builder thread). An iteration is one
// such receiver; its time is the processor time of the whole process per check, from the first check
// until the builder has made the tables they asked for, so the builder's work is counted with the
// checks'; reader_us is the reading thread's part alone.
void Ed25519_Verify1KiBSendersCold(benchmark::State& state) {
    const auto senders = signers(state.range(0));
    // The base point's tables are made once a process, before any receiver.
    benchmark::DoNotOptimize(ed25519::verify(senders[0].pub, kKiB, senders[0].sig));
    ed25519::detail::settle_verifier_cache();
    double reader = 0;
    for (auto _ : state) {
        ed25519::detail::clear_verifier_cache();
        const double start = process_seconds(), reader_start = thread_seconds();
        for (const auto& s : senders) {
            const bool ok = ed25519::verify(s.pub, kKiB, s.sig);
            if (!ok) state.SkipWithError("signature refused");
            benchmark::DoNotOptimize(ok);
        }
        reader += thread_seconds() - reader_start;
        ed25519::detail::settle_verifier_cache();
        const double took = process_seconds() - start;
        state.SetIterationTime(took / static_cast<double>(senders.size()));
    }
    const double checks = static_cast<double>(state.iterations()) * static_cast<double>(senders.size());
    state.counters["reader_us"] = checks > 0 ? 1e6 * reader / checks : 0;
}
BENCHMARK(Ed25519_Verify1KiBSendersCold)
    ->Arg(31)
    ->Arg(127)
    ->Arg(1000)
    ->Iterations(20)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    const std::string warm = "Ed25519_Verify1KiBSendersWarm/";
    const std::string cold = "Ed25519_Verify1KiBSendersCold/";
    const std::string each = "/iterations:20/manual_time";
    return wexa_bench::run_with_goals(argc, argv,
                                      {{warm + "127", 1.25, warm + "31", false},
                                       {warm + "1000", 1.25, warm + "31", false},
                                       {cold + "127" + each, 1.25, cold + "31" + each},
                                       {cold + "1000" + each, 1.25, cold + "31" + each}});
}
