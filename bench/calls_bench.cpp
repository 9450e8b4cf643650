// The once-a-second key refresh of an open call: the member filter and the key answer for three kept
// epochs, eight participants and fifty member devices.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "wexa-client/src/records/calls/book.hpp"
#include "wexa-crypto/src/random.hpp"

namespace {

namespace calls = wexa_client::calls;

void BM_CallKeysRefresh(benchmark::State& state) {
    calls::Call call;
    call.info.id = calls::hexed(16);
    call.pid = calls::hexed(16);
    std::vector<std::string> members;
    for (int i = 0; i < 50; ++i) members.push_back("user" + std::to_string(i) + "@x.test/d");
    std::vector<std::string> pids;
    for (int i = 0; i < 8; ++i) {
        auto pid = calls::hexed(16);
        pids.push_back(pid);
        call.info.participants.push_back({pid, members[static_cast<std::size_t>(i)], "", true});
    }
    for (std::uint64_t e = 1; e <= 3; ++e)
        calls::keep_epoch(call, e, wexa_crypto::SecretBuffer(wexa_crypto::random(32)), 0);
    for (auto _ : state) {
        calls::drop_departed(call, call.info.participants[0].device, members);
        auto keys = calls::keys_response(call, pids, 10'000);
        benchmark::DoNotOptimize(keys);
    }
}
BENCHMARK(BM_CallKeysRefresh)->Unit(benchmark::kMicrosecond);

}  // namespace
