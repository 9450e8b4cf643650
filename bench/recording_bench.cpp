// The recording part file against its primitive: BM_Write streams 1 GiB in 1 MiB chunks through
// RecWriter and finishes it, BM_RawSeal seals the same 4096 segments in memory; BM_Decrypt runs
// decrypt_to over that file into a discarding sink, BM_RawOpen opens the segments in memory (goal for
// both pairs: within 1.3x, memory flat). BM_Chunk8MiB writes one 8 MiB chunk (goal: well under 25 ms).
// Point TMPDIR at a tmpfs for the figures the goals mean.
#include <benchmark/benchmark.h>

#include "bench/bench_dir.hpp"

#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <optional>

#include "wexa-client/src/recording/part_file.hpp"
#include "wexa-crypto/src/aead.hpp"
#include "wexa-crypto/src/random.hpp"

namespace {

namespace fs = std::filesystem;
namespace rec = wexa_client::recording;
namespace aead = wexa_crypto::xchacha20poly1305;
using wexa_base::Bytes;

constexpr std::size_t kMiB = 1 << 20;
constexpr std::size_t kTotal = 1024 * kMiB;

const fs::path& dir() {
    return wexa_bench::bench_dir("wexa-rec-bench");
}

// One chunk is built on first use and shared by the write and raw benchmarks, so both sides of a
// pair process the same plaintext.
const Bytes& chunk() {
    static const Bytes b = [] {
        Bytes out(kMiB);
        // The product alone repeats every 256 bytes; the shifted term raises the pattern by one
        // every 8 KiB. Byte 0 is 0, while byte 8192 is 0 + 1 = 1, so the segments of a chunk
        // differ from each other.
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i * 131 + (i >> 13));
        return out;
    }();
    return b;
}

class Discard final : public rec::Sink {
  public:
    wexa_base::Status write_all(wexa_base::ByteView b) override {
        // Making the pointer observable keeps the compiler from dropping the work behind it, and
        // the success returned lets decrypt_to run on to the end.
        benchmark::DoNotOptimize(b.data());
        return {};
    }
    wexa_base::Status flush() override { return {}; }
};

// Hands the last file finished by BM_Write to BM_Decrypt. It is empty until then, so BM_Write must
// be registered first and not filtered out.
std::optional<rec::RecFile>& written() {
    static std::optional<rec::RecFile> f;
    return f;
}

void BM_Write(benchmark::State& state) {
    int round = 0;
    for (auto _ : state) {
        const fs::path p = rec::part_path(dir(), "w" + std::to_string(round++));
        auto w = rec::RecWriter::create(p);
        if (!w) std::abort();
        for (std::size_t at = 0; at < kTotal; at += kMiB)
            if (!w->write(chunk())) std::abort();
        auto f = std::move(*w).finish();
        if (!f) std::abort();
        state.PauseTiming();
        // The earlier round's file goes only once its successor is finished, so the directory
        // needs room for two files of 1 GiB. The clock is paused, so the removal isn't charged to
        // the write.
        if (written()) std::move(*written()).remove();
        written().emplace(std::move(*f));
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
}
BENCHMARK(BM_Write)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_RawSeal(benchmark::State& state) {
    const Bytes key = wexa_crypto::random(32);
    Bytes nonce = wexa_crypto::random(24);
    Bytes seg(rec::kStoredSegment);
    for (auto _ : state) {
        for (std::size_t i = 0; i < kTotal / rec::kSegment; ++i) {
            // Sealing overwrites the plaintext, so each round copies it in afresh, and that copy
            // is timed. With 4096 segments to 1 GiB a segment is 256 KiB, so i % 4 walks through
            // the whole 1 MiB chunk.
            std::memcpy(seg.data(), chunk().data() + (i % 4) * rec::kSegment, rec::kSegment);
            nonce[22] = static_cast<std::uint8_t>(i);
            if (!aead::seal_in_place(key, nonce, {}, std::span(seg.data(), rec::kSegment),
                                     std::span<std::uint8_t, 16>(seg.data() + rec::kSegment, 16)))
                std::abort();
            benchmark::DoNotOptimize(seg.data());
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
}
BENCHMARK(BM_RawSeal)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_Decrypt(benchmark::State& state) {
    if (!written()) {
        state.SkipWithError("BM_Write runs first");
        return;
    }
    for (auto _ : state) {
        Discard sink;
        auto n = written()->decrypt_to(sink);
        // The returned count must equal the plaintext size, so a decryption that stops short
        // aborts rather than reporting a flattering time.
        if (!n || *n != kTotal) std::abort();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
}
BENCHMARK(BM_Decrypt)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_RawOpen(benchmark::State& state) {
    const Bytes key = wexa_crypto::random(32);
    const Bytes nonce = wexa_crypto::random(24);
    Bytes sealed(rec::kStoredSegment);
    std::memcpy(sealed.data(), chunk().data(), rec::kSegment);
    if (!aead::seal_in_place(key, nonce, {}, std::span(sealed.data(), rec::kSegment),
                             std::span<std::uint8_t, 16>(sealed.data() + rec::kSegment, 16)))
        std::abort();
    Bytes seg(rec::kStoredSegment);
    for (auto _ : state) {
        for (std::size_t i = 0; i < kTotal / rec::kSegment; ++i) {
            // Opening turns the ciphertext into plaintext in place, so the buffer is restored with
            // its tag each round; a second open of the same buffer would fail authentication and
            // abort.
            std::memcpy(seg.data(), sealed.data(), seg.size());
            if (!aead::open_in_place(key, nonce, {}, std::span(seg.data(), rec::kSegment),
                                     std::span<const std::uint8_t, 16>(seg.data() + rec::kSegment, 16)))
                std::abort();
            benchmark::DoNotOptimize(seg.data());
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
}
BENCHMARK(BM_RawOpen)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_Chunk8MiB(benchmark::State& state) {
    const Bytes eight(8 * kMiB, 0x42);
    // One writer serves all 20 iterations, so creation and discard stay outside the timing and the
    // file takes in 20 × 8 = 160 MiB.
    auto w = rec::RecWriter::create(rec::part_path(dir(), "chunk"));
    if (!w) std::abort();
    for (auto _ : state)
        if (!w->write(eight)) std::abort();
    std::move(*w).discard();
}
BENCHMARK(BM_Chunk8MiB)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
