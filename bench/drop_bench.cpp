// Sealing and opening one message per bucket, up to the largest envelope (goal: under 2 ms each).
#include <benchmark/benchmark.h>

#include "wexa-drop/src/drop.hpp"

namespace {

// The key is made on the first call and kept for the process. Both benchmarks call this before
// their loops, so generating it stays out of the timings.
const wexa_drop::DropKey& key() {
    static const wexa_drop::DropKey k = wexa_drop::DropKey::generate().value();
    return k;
}

// Leaves room for the plain header, so that header and message fill the bucket exactly. The bucket
// must not be smaller than kPlainHeaderSize, or the unsigned subtraction wraps to a huge size.
wexa_base::Bytes message_for(std::size_t bucket) {
    return wexa_base::Bytes(bucket - wexa_drop::kPlainHeaderSize, 0x5A);
}

void Drop_Seal(benchmark::State& state) {
    const auto message = message_for(static_cast<std::size_t>(state.range(0)));
    const auto pk = key().public_key();
    for (auto _ : state) {
        auto e = wexa_drop::seal(pk, message, 1);
        benchmark::DoNotOptimize(e->data());
    }
    // Throughput counts the whole bucket, header included: 1024 bytes an iteration for Arg(1024).
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void Drop_Open(benchmark::State& state) {
    const auto envelope =
        wexa_drop::seal(key().public_key(), message_for(static_cast<std::size_t>(state.range(0))), 1).value();
    for (auto _ : state) {
        auto m = wexa_drop::open(key(), envelope, 1);
        benchmark::DoNotOptimize(m->data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

}  // namespace

BENCHMARK(Drop_Seal)->Arg(1024)->Arg(4096)->Arg(16384)->Arg(65536)->Arg(262144)->Unit(
    benchmark::kMicrosecond);
BENCHMARK(Drop_Open)->Arg(1024)->Arg(4096)->Arg(16384)->Arg(65536)->Arg(262144)->Unit(
    benchmark::kMicrosecond);
