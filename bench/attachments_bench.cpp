// The encrypted attachment file against its floor: BM_Encrypt writes 1, 10 and 100 MiB through
// encrypt_to_file from the bytes in memory, uncopied; BM_RawSeal does the same work with libsodium called
// directly: the same padded bytes in the same chunks sealed, hashed, written with the same calls and
// synced once (goal: within 1.5x at each size). BM_PlainRead decrypts the file through PlainReader,
// BM_RawOpen the same file's chunks with libsodium directly, read with the same calls (within 1.3x at
// each size). BM_ReadAt reads a 2 MiB window at the start, middle and end of a 4 MiB and a 100 MiB
// file (flat in the size). The cache clean-up is measured in cache_bench. At 100 MiB each of the four
// runs ten iterations, where the default time would give one or two.
#include <benchmark/benchmark.h>

#include "bench/bench_dir.hpp"
#include "bench/goals.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <span>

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
#include "wexa-crypto/src/hash.hpp"
#include "wexa-proto/src/wire.hpp"

namespace {

namespace fs = std::filesystem;
namespace att = wexa_client::attachments;
using wexa_base::Bytes;

constexpr std::size_t kMiB = 1 << 20;

const fs::path& dir() {
    return wexa_bench::bench_dir("wexa-att-bench");
}

// Built once for each size and kept until the program ends. The reference stays good while other
// sizes are added, because a std::map never moves its elements.
const Bytes& plain(std::size_t mib) {
    static std::map<std::size_t, Bytes> cache;
    auto& b = cache[mib];
    if (b.empty()) {
        b.resize(mib * kMiB);
        // The product alone would repeat every 256 bytes; the shift adds one more every 8 KiB.
        // Byte 0 is 0, while byte 8192 is 0 + 1 = 1, since 8192 * 131 is a multiple of 256.
        for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 131 + (i >> 13));
    }
    return b;
}

// An encrypted file of `mib` MiB and the record that opens it.
const att::Attachment& encrypted(std::size_t mib) {
    static std::map<std::size_t, att::Attachment> files;
    auto& a = files[mib];
    // An empty key marks a size whose file is not made yet. The id doubles as the file's name
    // under dir(), which is how the read benchmarks find it.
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

// The bytes in memory as a source, read without a copy of them.
class ViewReader final : public att::Reader {
  public:
    // Holds a reference only, so the bytes must outlive the reader.
    explicit ViewReader(const Bytes& bytes) : bytes_(bytes) {}
    wexa_base::Result<std::size_t, std::string> read(std::span<std::uint8_t> out) override {
        // Cut to what is left: at the end pos_ equals the size, n is 0, and that zero tells the
        // caller the source is finished.
        const std::size_t n = std::min(out.size(), bytes_.size() - pos_);
        std::memcpy(out.data(), bytes_.data() + pos_, n);
        pos_ += n;
        return n;
    }

  private:
    const Bytes& bytes_;
    std::size_t pos_ = 0;
};

void BM_Encrypt(benchmark::State& st) {
    const auto mib = static_cast<std::size_t>(st.range(0));
    const Bytes& src = plain(mib);
    for (auto _ : st) {
        // A new reader for each iteration, since the last one stands at the end of its bytes. The
        // output path stays the same, so the directory holds one result however many iterations
        // run.
        ViewReader r(src);
        auto e = att::encrypt_to_file(r, src.size(), dir() / "enc");
        if (!e) st.SkipWithError("encryption failed");
        benchmark::DoNotOptimize(e);
    }
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * mib * kMiB));
}

// write may take fewer bytes than it was given, so the loop goes on from where it stopped. An
// error or a write of nothing ends the program rather than timing a partial file.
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
    // sodium_init answers 1 when the library is already set up, so only a negative value is a
    // failure.
    if (sodium_init() < 0) std::abort();
    const Bytes& src = plain(mib);
    const std::uint64_t padded = att::padded_size(src.size());
    const std::uint64_t chunks = att::chunk_count(padded);
    std::array<std::uint8_t, crypto_aead_xchacha20poly1305_ietf_KEYBYTES> key{};
    std::array<std::uint8_t, crypto_aead_xchacha20poly1305_ietf_NPUBBYTES> nonce{};
    std::array<std::uint8_t, att::kHeaderSize> header{};
    randombytes_buf(key.data(), key.size());
    randombytes_buf(header.data(), header.size());
    // Room for one full chunk with its tag, used again for each chunk, so the loop allocates
    // nothing for them.
    Bytes buf(att::kStoredChunk);
    for (auto _ : st) {
        const int fd = ::open((dir() / "raw").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) std::abort();
        crypto_hash_sha256_state sha;
        crypto_hash_sha256_init(&sha);
        crypto_hash_sha256_update(&sha, header.data(), header.size());
        write_all(fd, header.data(), header.size());
        for (std::uint64_t i = 0; i < chunks; ++i) {
            // c is the chunk's length in the padded text and d the part of it that is real
            // content; the rest is zeros. With chunks of 100, 130 bytes padded to 150 give c =
            // 100, d = 100 and then c = 50, d = 30, with 20 zeros after them. A chunk that starts
            // past the content has d = 0.
            const std::uint64_t from = i * att::kChunk;
            const std::size_t c =
                static_cast<std::size_t>(std::min<std::uint64_t>(att::kChunk, padded - from));
            const std::size_t d =
                from < src.size() ? std::min(c, static_cast<std::size_t>(src.size() - from)) : 0;
            std::memcpy(buf.data(), src.data() + from, d);
            std::memset(buf.data() + d, 0, c - d);
            // The chunk number in the first eight bytes gives each chunk of the file its own
            // nonce. This is not the layout BM_RawOpen rebuilds, so this output is for timing only
            // and is not a file to open.
            std::memcpy(nonce.data(), &i, sizeof i);
            // Sealed in place, with the tag put straight after the c bytes of ciphertext, so that
            // one hash update and one write cover both.
            crypto_aead_xchacha20poly1305_ietf_encrypt_detached(buf.data(), buf.data() + c, nullptr,
                                                                buf.data(), c, nullptr, 0, nullptr,
                                                                nonce.data(), key.data());
            // The hash takes the bytes in the order they go to disk: the header first, then each
            // chunk with its tag.
            crypto_hash_sha256_update(&sha, buf.data(), c + att::kTagSize);
            write_all(fd, buf.data(), c + att::kTagSize);
        }
        // Inside the timed loop on purpose: the sync is part of the work being compared.
        if (::fsync(fd) != 0) std::abort();
        ::close(fd);
        std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
        crypto_hash_sha256_final(&sha, digest.data());
        benchmark::DoNotOptimize(digest);
    }
    // Counts the content without padding, as BM_Encrypt does, so the two rates can be set side by
    // side.
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * mib * kMiB));
}

void BM_PlainRead(benchmark::State& st) {
    const auto mib = static_cast<std::size_t>(st.range(0));
    const auto& a = encrypted(mib);
    Bytes buf(att::kChunk);
    for (auto _ : st) {
        // Opening the file is timed with the reading, as BM_RawOpen also opens its file in each
        // iteration.
        auto d = att::Decryptor::open(dir() / a.id, a);
        att::PlainReader r(std::move(*d));
        // Reads one buffer after another until a read gives zero bytes, which is the end of the
        // content.
        while (*r.read(buf) != 0) {
        }
    }
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * mib * kMiB));
}

// Reads exactly n bytes from offset `at`, going on after a short read. Reaching the end of the
// file early aborts just as an error does.
void pread_all(int fd, std::uint8_t* p, std::size_t n, std::uint64_t at) {
    while (n) {
        const ssize_t r = ::pread(fd, p, n, static_cast<off_t>(at));
        if (r <= 0) std::abort();
        p += r;
        n -= static_cast<std::size_t>(r);
        at += static_cast<std::uint64_t>(r);
    }
}

// The floor of BM_PlainRead: the chunks of the same file that hold its bytes, read with the same
// calls, opened by libsodium and handed out.
void BM_RawOpen(benchmark::State& st) {
    const auto mib = static_cast<std::size_t>(st.range(0));
    const auto& a = encrypted(mib);
    if (sodium_init() < 0) std::abort();
    const Bytes key = *wexa_base::unb64(a.key);
    const std::uint64_t padded = att::padded_size(a.size);
    Bytes stored(att::kStoredChunk), out(att::kChunk);
    for (auto _ : st) {
        const int fd = ::open((dir() / a.id).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) std::abort();
        std::array<std::uint8_t, att::kHeaderSize> header{};
        pread_all(fd, header.data(), header.size(), 0);
        std::array<std::uint8_t, crypto_aead_xchacha20poly1305_ietf_NPUBBYTES> nonce{};
        // The prefix follows the magic in the header and fills the front of the nonce; it is the
        // same for the whole file. The last five bytes are set for each chunk below.
        std::copy_n(header.begin() + att::kMagic.size(), att::kPrefixSize, nonce.begin());
        const std::uint64_t chunks = att::chunk_count(padded);
        // Stops where the content ends, so chunks of padding alone are not read, while `chunks`
        // still counts them. With chunks of 100, 130 bytes padded to 250 make three chunks, of
        // which the loop opens 0 and 1.
        for (std::uint64_t i = 0; i * att::kChunk < a.size; ++i) {
            const std::size_t c =
                static_cast<std::size_t>(std::min<std::uint64_t>(att::kChunk, padded - i * att::kChunk));
            // Every chunk before the last is full, so chunk i starts at i whole stored chunks
            // after the header; only the length read can be shorter.
            pread_all(fd, stored.data(), c + att::kTagSize, att::kHeaderSize + i * att::kStoredChunk);
            // The chunk number goes into bytes 19 to 22, highest byte first: 258 becomes 0, 0, 1,
            // 2.
            for (int b = 0; b < 4; ++b)
                nonce[19 + static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(i >> (24 - 8 * b));
            // Marks the last chunk of the padded file, not the last one read here. In the example
            // of three chunks, neither of the two opened carries the mark. A wrong value makes the
            // tag check fail.
            nonce[23] = i + 1 == chunks ? 1 : 0;
            if (crypto_aead_xchacha20poly1305_ietf_decrypt_detached(stored.data(), nullptr, stored.data(), c,
                                                                    stored.data() + c, nullptr, 0,
                                                                    nonce.data(), key.data()) != 0)
                std::abort();
            // Leaves the padding behind: in the same example chunk 1 hands out 130 - 100 = 30
            // bytes of its 100.
            std::memcpy(out.data(), stored.data(),
                        static_cast<std::size_t>(std::min<std::uint64_t>(c, a.size - i * att::kChunk)));
        }
        ::close(fd);
        benchmark::DoNotOptimize(out.data());
    }
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * mib * kMiB));
}

// Arguments: file size in MiB, window position (0 start, 1 middle, 2 end).
void BM_ReadAt(benchmark::State& st) {
    const auto mib = static_cast<std::size_t>(st.range(0));
    const auto& a = encrypted(mib);
    const std::uint64_t window = 2 * kMiB;
    // The window starts at 0, 1 and 2 MiB in the 4 MiB file, and at 0, 49 and 98 MiB in the 100
    // MiB one. A file smaller than the window would wrap the unsigned subtraction, so keep the
    // sizes at 2 MiB or more.
    const std::uint64_t at = st.range(1) == 0   ? 0
                             : st.range(1) == 1 ? (a.size - window) / 2
                                                : a.size - window;
    for (auto _ : st) {
        // A new Decryptor each time, so the figure includes opening the file as well as the read.
        auto d = att::Decryptor::open(dir() / a.id, a);
        benchmark::DoNotOptimize(d->read_at(at, window));
    }
}

// The count becomes part of the benchmark's reported name, so main builds the goal names from the
// same constant.
constexpr int kLargeIterations = 10;
#define WEXA_MIB ->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond)
#define WEXA_LARGE ->Arg(100)->Iterations(kLargeIterations)->Unit(benchmark::kMillisecond)
BENCHMARK(BM_Encrypt) WEXA_MIB;
BENCHMARK(BM_Encrypt) WEXA_LARGE;
BENCHMARK(BM_RawSeal) WEXA_MIB;
BENCHMARK(BM_RawSeal) WEXA_LARGE;
BENCHMARK(BM_PlainRead) WEXA_MIB;
BENCHMARK(BM_PlainRead) WEXA_LARGE;
BENCHMARK(BM_RawOpen) WEXA_MIB;
BENCHMARK(BM_RawOpen) WEXA_LARGE;
// Six runs, each size with each window position, named size first: BM_ReadAt/4/0 up to
// BM_ReadAt/100/2.
BENCHMARK(BM_ReadAt)->ArgsProduct({{4, 100}, {0, 1, 2}})->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    std::vector<wexa_bench::Goal> goals;
    // Gives "100/iterations:10", the ending the library puts on a run with a fixed iteration
    // count. The sizes 1 and 10 have no such ending.
    const std::string large = "100/iterations:" + std::to_string(kLargeIterations);
    for (const std::string& mib : {std::string("1"), std::string("10"), large}) {
        // Each goal names a run, the largest ratio allowed and the run it is measured against, at
        // the same size.
        goals.push_back({"BM_Encrypt/" + mib, 1.5, "BM_RawSeal/" + mib});
        goals.push_back({"BM_PlainRead/" + mib, 1.3, "BM_RawOpen/" + mib});
    }
    return wexa_bench::run_with_goals(argc, argv, goals);
}
