// Proof checks at log sizes up to the largest allowed tree, and one monitor page of own-account leaves.
#include <benchmark/benchmark.h>

#include "wexa-kt/src/log.hpp"
#include "wexa-kt/src/monitor.hpp"
#include "wexa-kt/tests/fixture.hpp"

namespace kt = wexa_kt;

namespace {

std::uint64_t split(std::uint64_t n) {
    std::uint64_t k = 1;
    while (k * 2 < n) k *= 2;
    return k;
}
// The node counts of PATH and PROOF, from the sizes alone.
std::size_t path_len(std::uint64_t m, std::uint64_t n) {
    if (n == 1) return 0;
    const auto k = split(n);
    return 1 + (m < k ? path_len(m, k) : path_len(m - k, n - k));
}
std::size_t proof_len(std::uint64_t m, std::uint64_t n, bool b) {
    if (m == n) return b ? 0 : 1;
    const auto k = split(n);
    return 1 + (m <= k ? proof_len(m, k, b) : proof_len(m - k, n - k, false));
}
std::string proof_of(std::size_t nodes) {
    return wexa_proto::b64(wexa_base::Bytes(nodes * 32, 0x5A));
}

// A path of the right length walks every node before the root comparison, as a valid one does.
void BM_VerifyInclusion(benchmark::State& state) {
    const auto n = std::uint64_t{1} << state.range(0);
    const kt::TreeHead head{n, wexa_proto::b64(wexa_base::Bytes(32, 1))};
    const kt::Leaf leaf{kt::test::Att{}.sign()};
    const kt::InclusionBundle bundle{n / 3, proof_of(path_len(n / 3, n))};
    for (auto _ : state) benchmark::DoNotOptimize(kt::verify_inclusion(head, leaf, bundle));
}
BENCHMARK(BM_VerifyInclusion)->Arg(10)->Arg(20)->Arg(48);

void BM_VerifyConsistency(benchmark::State& state) {
    const auto n = std::uint64_t{1} << state.range(0);
    const std::uint64_t m = n / 3;
    const kt::TreeHead old_head{m, wexa_proto::b64(wexa_base::Bytes(32, 1))};
    const kt::TreeHead new_head{n, wexa_proto::b64(wexa_base::Bytes(32, 2))};
    const kt::ConsistencyBundle bundle{m, n, proof_of(proof_len(m, n, true))};
    for (auto _ : state) benchmark::DoNotOptimize(kt::verify_consistency(old_head, new_head, bundle));
}
BENCHMARK(BM_VerifyConsistency)->Arg(10)->Arg(20)->Arg(48);

void BM_MonitorScan500(benchmark::State& state) {
    std::vector<std::pair<std::uint64_t, wexa_proto::SignedAttestation>> page;
    for (std::uint64_t i = 0; i < 500; ++i) {
        kt::test::Att a;
        a.device = "d" + std::to_string(i);
        page.emplace_back(i, a.sign());
    }
    const std::map<std::string, wexa_proto::HomeKeys> keys{{"acme.org", kt::test::home_keys()}};
    for (auto _ : state) {
        kt::Monitor m("ann@acme.org", std::vector<std::string>{}, 0);
        benchmark::DoNotOptimize(m.scan(page, keys));
    }
}
BENCHMARK(BM_MonitorScan500)->Unit(benchmark::kMillisecond);

}  // namespace
