// The encrypted attachment file against its primitive: BM_Encrypt writes 100 MiB through
// encrypt_to_file, BM_RawSeal seals and hashes the same 400 chunks in memory (goal: within 1.5x);
// BM_PlainRead decrypts the file through PlainReader, BM_RawOpen opens the chunks in memory
// (within 1.3x). BM_ReadAt reads a 2 MiB window at the start, middle and end of a 4 MiB and a
// 100 MiB file (flat in the size). BM_CacheGcAgain runs the cache clean-up over 10 000 files within
// the cap a second time, with nothing changed (no per-file work).
#include <benchmark/benchmark.h>

#include "bench/bench_dir.hpp"

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

#include "wexa-base/src/encoding.hpp"
#include "wexa-client/src/attachments/file.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-core/src/conversation.hpp"
#include "wexa-crypto/src/aead.hpp"
#include "wexa-crypto/src/hash.hpp"

namespace {

namespace fs = std::filesystem;
namespace att = wexa_client::attachments;
namespace aead = wexa_crypto::xchacha20poly1305;
using wexa_base::Bytes;

constexpr std::size_t kMiB = 1 << 20;

const fs::path& dir() {
    return wexa_bench::bench_dir("wexa-att-bench");
}

const Bytes& plain(std::size_t mib) {
    static std::map<std::size_t, Bytes> cache;
    auto& b = cache[mib];
    if (b.empty()) {
        b.resize(mib * kMiB);
        for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 131 + (i >> 13));
    }
    return b;
}

// An encrypted file of `mib` MiB and the record that opens it.
const att::Attachment& encrypted(std::size_t mib) {
    static std::map<std::size_t, att::Attachment> files;
    auto& a = files[mib];
    if (a.key.empty()) {
        att::BytesReader r(plain(mib));
        auto e = att::encrypt_to_file(r, plain(mib).size(), dir() / std::to_string(mib));
        if (!e) std::abort();
        a.key = wexa_base::b64(e->key);
        a.size = plain(mib).size();
        a.id = std::to_string(mib);
    }
    return a;
}

void BM_Encrypt(benchmark::State& st) {
    for (auto _ : st) {
        att::BytesReader r(plain(100));
        auto e = att::encrypt_to_file(r, plain(100).size(), dir() / "enc");
        benchmark::DoNotOptimize(e);
    }
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * 100 * kMiB));
}

void BM_RawSeal(benchmark::State& st) {
    const Bytes key(32, 7);
    Bytes chunk(att::kChunk);
    std::array<std::uint8_t, 16> tag{};
    for (auto _ : st) {
        wexa_crypto::Sha256 sha;
        for (std::size_t i = 0; i < 400; ++i) {
            std::copy_n(plain(100).begin() + static_cast<std::ptrdiff_t>(i * att::kChunk), att::kChunk,
                        chunk.begin());
            Bytes nonce(24, static_cast<std::uint8_t>(i));
            if (!aead::seal_in_place(key, nonce, {}, chunk, tag)) std::abort();
            sha.update(chunk);
            sha.update(tag);
        }
        benchmark::DoNotOptimize(sha.finish());
    }
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * 100 * kMiB));
}

void BM_PlainRead(benchmark::State& st) {
    const auto& a = encrypted(100);
    Bytes buf(att::kChunk);
    for (auto _ : st) {
        auto d = att::Decryptor::open(dir() / a.id, a);
        att::PlainReader r(std::move(*d));
        while (*r.read(buf) != 0) {
        }
    }
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * 100 * kMiB));
}

void BM_RawOpen(benchmark::State& st) {
    const Bytes key(32, 7);
    std::vector<Bytes> sealed;
    std::vector<std::array<std::uint8_t, 16>> tags(400);
    Bytes chunk(att::kChunk);
    for (std::size_t i = 0; i < 400; ++i) {
        std::copy_n(plain(100).begin() + static_cast<std::ptrdiff_t>(i * att::kChunk), att::kChunk,
                    chunk.begin());
        if (!aead::seal_in_place(key, Bytes(24, static_cast<std::uint8_t>(i)), {}, chunk, tags[i]))
            std::abort();
        sealed.push_back(chunk);
    }
    for (auto _ : st) {
        for (std::size_t i = 0; i < 400; ++i) {
            chunk = sealed[i];
            if (!aead::open_in_place(key, Bytes(24, static_cast<std::uint8_t>(i)), {}, chunk, tags[i]))
                std::abort();
        }
        benchmark::DoNotOptimize(chunk.data());
    }
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * 100 * kMiB));
}

// Arguments: file size in MiB, window position (0 start, 1 middle, 2 end).
void BM_ReadAt(benchmark::State& st) {
    const auto mib = static_cast<std::size_t>(st.range(0));
    const auto& a = encrypted(mib);
    const std::uint64_t window = 2 * kMiB;
    const std::uint64_t at = st.range(1) == 0   ? 0
                             : st.range(1) == 1 ? (a.size - window) / 2
                                                : a.size - window;
    for (auto _ : st) {
        auto d = att::Decryptor::open(dir() / a.id, a);
        benchmark::DoNotOptimize(d->read_at(at, window));
    }
}

wexa_client::Inner& gc_state() {
    static std::unique_ptr<wexa_client::Inner> in = [] {
        const fs::path data = dir() / "gc";
        fs::create_directories(data / "attachments");
        for (int i = 0; i < 10000; ++i)
            std::ofstream(data / "attachments" / wexa_client::rand_hex(32)) << "x";
        auto device = wexa_core::Device::create("me@bench.example/laptop");
        wexa_client::net::Api api("https://api.bench.example", "me@bench.example/laptop",
                                  wexa_client::net::http(), wexa_proto::DeviceKey::generate());
        auto p = std::make_unique<wexa_client::Inner>(
            wexa_client::Inner{std::move(device).value(), std::move(api),
                               wexa_client::net::Endpoints::assemble("https://api.bench.example", {}),
                               wexa_client::vault::Vault(data, Bytes(32, 1))});
        p->att_cache_gc();
        return p;
    }();
    return *in;
}

void BM_CacheGcAgain(benchmark::State& st) {
    auto& in = gc_state();
    for (auto _ : st) in.att_cache_gc();
}

BENCHMARK(BM_Encrypt)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawSeal)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawOpen)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadAt)->ArgsProduct({{4, 100}, {0, 1, 2}})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CacheGcAgain)->Unit(benchmark::kMicrosecond);

}  // namespace
