// Verifying a prehashed 100 MiB update package against hashing it alone: the signature checks add a
// constant, so the two stay within a few per cent of each other.
#include <benchmark/benchmark.h>

#include <cstring>

#include "wexa-client/src/updates/minisign.hpp"
#include "wexa-crypto/src/blake2b.hpp"
#include "wexa-crypto/src/ed25519.hpp"

namespace {

namespace wu = wexa_client::updates;

const wexa_base::Bytes& package() {
    static const wexa_base::Bytes p(std::size_t{100} << 20, 0x5a);
    return p;
}

struct Signed {
    wu::PublicKey key;
    wu::Signature sig;
};

const Signed& signed_package() {
    static const Signed s = [] {
        auto kp = wexa_crypto::ed25519::generate();
        Signed out;
        std::memcpy(out.key.key.data(), kp.pub.data(), 32);
        out.sig.prehashed = true;
        out.sig.trusted_comment = "timestamp:0\tfile:wexa.AppImage\tversion:1.4.0";
        auto digest = wexa_crypto::blake2b512(package());
        auto sig = wexa_crypto::ed25519::sign(kp.seed.view(), digest);
        std::memcpy(out.sig.signature.data(), sig->data(), 64);
        wexa_base::Bytes global(out.sig.signature.begin(), out.sig.signature.end());
        global.insert(global.end(), out.sig.trusted_comment.begin(), out.sig.trusted_comment.end());
        auto g = wexa_crypto::ed25519::sign(kp.seed.view(), global);
        std::memcpy(out.sig.global.data(), g->data(), 64);
        return out;
    }();
    return s;
}

void Update_Blake2b512_100MiB(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(wexa_crypto::blake2b512(package()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * package().size()));
}
BENCHMARK(Update_Blake2b512_100MiB)->Unit(benchmark::kMillisecond);

void Update_VerifyPrehashed_100MiB(benchmark::State& state) {
    const auto& s = signed_package();
    for (auto _ : state) {
        auto ok = wu::verify(s.key, s.sig, package());
        if (!ok) state.SkipWithError("the signature did not verify");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * package().size()));
}
BENCHMARK(Update_VerifyPrehashed_100MiB)->Unit(benchmark::kMillisecond);

}  // namespace
