// Encrypting a commit's path secrets after a bulk add, when every other leaf is a recipient: on one
// thread and spread over the cores, for the speed-up (goal: at 1 024 members the spread one takes at
// most 0.9 of the serial time with two usable cores or more, as usable_cpus() counts them and the
// program prints; with one there is nothing to spread over and the goal is not set).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/goals.hpp"
#include "wexa-base/src/cpus.hpp"
#include "wexa-mls/src/treekem.hpp"
#include "wexa-mls/tests/bulk_tree.hpp"

namespace {

using namespace wexa_mls;

void BM_EncryptPathAfterBulkAdd(benchmark::State& state) {
    const auto leaves = static_cast<LeafIndex>(state.range(0));
    const bool parallel = state.range(1) != 0;
    const auto suite = *CipherSuite::get(kSuiteXWing);
    auto [signer, keys, tree] = test::bulk_tree(suite, leaves);
    auto path = apply_new_path(suite, tree, 0, *tree.leaf(0), signer.private_key, wexa_base::to_bytes("g"));
    if (!path.ok()) return state.SkipWithError("no path");
    PathEncryption how;
    how.parallel_above = parallel ? how.parallel_above : SIZE_MAX;
    const Bytes context(200, 1);
    for (auto _ : state) {
        auto up = encrypt_path(suite, tree, 0, *path, context, {}, how);
        if (!up.ok()) state.SkipWithError("encryption failed");
        benchmark::DoNotOptimize(up);
    }
}
BENCHMARK(BM_EncryptPathAfterBulkAdd)
    ->ArgsProduct({{64, 256, 1024}, {0, 1}})
    ->ArgNames({"members", "parallel"})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    const std::string run = "BM_EncryptPathAfterBulkAdd/members:1024/parallel:";
    const unsigned cpus = wexa_base::rt::usable_cpus();
    std::printf("usable cores: %u\n", cpus);
    std::vector<wexa_bench::Goal> goals;
    if (cpus >= 2) goals.push_back({run + "1/real_time", 0.9, run + "0/real_time"});
    return wexa_bench::run_with_goals(argc, argv, goals);
}
