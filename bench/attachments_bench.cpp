// The encrypted attachment file against its floor: BM_Encrypt writes 1, 10 and 100 MiB through
// encrypt_to_file; BM_RawSeal does the same work with libsodium called directly: the same padded
// bytes in the same chunks sealed, hashed, written with the same calls and synced once (goal: within
// 1.5x at each size). BM_PlainRead decrypts the file through PlainReader, BM_RawOpen opens the chunks in
// memory (within 1.3x). BM_ReadAt reads a 2 MiB window at the start, middle and end of a 4 MiB and a 100 MiB
// file (flat in the size). The cache clean-up is measured in cache_bench.
#include <benchmark/benchmark.h>

#include "bench/bench_dir.hpp"
#include "bench/goals.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

#include "wexa-base/src/encoding.hpp"
#include "wexa-client/src/attachments/file.hpp"
#include "wexa-client/src/net/net.hpp"
#include "wexa-client/src/records/message.hpp"
#include "wexa-client/src/records/team/people_records.hpp"
#include "wexa-client/src/records/team/views.hpp"
#include "wexa-client/src/records/ui_event.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-core/src/conversation.hpp"
#include "wexa-core/src/error.hpp"
#include "wexa-crypto/src/aead.hpp"
#include "wexa-crypto/src/hash.hpp"
#include "wexa-proto/src/wire.hpp"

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
    const auto mib = static_cast<std::size_t>(st.range(0));
    for (auto _ : st) {
        att::BytesReader r(plain(mib));
        auto e = att::encrypt_to_file(r, plain(mib).size(), dir() / "enc");
        if (!e) st.SkipWithError("encryption failed");
        benchmark::DoNotOptimize(e);
    }
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * mib * kMiB));
}

void write_all(int fd, const std::uint8_t* p, std::size_t n) {
    while (n) {
        const ssize_t w = ::write(fd, p, n);
        if (w <= 0) std::abort();
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

void BM_RawSeal(benchmark::State& st) {
    const auto mib = static_cast<std::size_t>(st.range(0));
    if (sodium_init() < 0) std::abort();
    const Bytes& src = plain(mib);
    const std::uint64_t padded = att::padded_size(src.size());
    const std::uint64_t chunks = att::chunk_count(padded);
    std::array<std::uint8_t, crypto_aead_xchacha20poly1305_ietf_KEYBYTES> key{};
    std::array<std::uint8_t, crypto_aead_xchacha20poly1305_ietf_NPUBBYTES> nonce{};
    std::array<std::uint8_t, att::kHeaderSize> header{};
    randombytes_buf(key.data(), key.size());
    randombytes_buf(header.data(), header.size());
    Bytes buf(att::kStoredChunk);
    for (auto _ : st) {
        const int fd = ::open((dir() / "raw").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) std::abort();
        crypto_hash_sha256_state sha;
        crypto_hash_sha256_init(&sha);
        crypto_hash_sha256_update(&sha, header.data(), header.size());
        write_all(fd, header.data(), header.size());
        for (std::uint64_t i = 0; i < chunks; ++i) {
            const std::uint64_t from = i * att::kChunk;
            const std::size_t c =
                static_cast<std::size_t>(std::min<std::uint64_t>(att::kChunk, padded - from));
            const std::size_t d =
                from < src.size() ? std::min(c, static_cast<std::size_t>(src.size() - from)) : 0;
            std::memcpy(buf.data(), src.data() + from, d);
            std::memset(buf.data() + d, 0, c - d);
            std::memcpy(nonce.data(), &i, sizeof i);
            crypto_aead_xchacha20poly1305_ietf_encrypt_detached(buf.data(), buf.data() + c, nullptr,
                                                                buf.data(), c, nullptr, 0, nullptr,
                                                                nonce.data(), key.data());
            crypto_hash_sha256_update(&sha, buf.data(), c + att::kTagSize);
            write_all(fd, buf.data(), c + att::kTagSize);
        }
        if (::fsync(fd) != 0) std::abort();
        ::close(fd);
        std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
        crypto_hash_sha256_final(&sha, digest.data());
        benchmark::DoNotOptimize(digest);
    }
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * mib * kMiB));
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

BENCHMARK(BM_Encrypt)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawSeal)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawOpen)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadAt)->ArgsProduct({{4, 100}, {0, 1, 2}})->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    std::vector<wexa_bench::Goal> goals;
    for (const char* mib : {"1", "10", "100"})
        goals.push_back({std::string("BM_Encrypt/") + mib, 1.5, std::string("BM_RawSeal/") + mib});
    goals.push_back({"BM_PlainRead", 1.3, "BM_RawOpen"});
    return wexa_bench::run_with_goals(argc, argv, goals);
}
