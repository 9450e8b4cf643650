/*
 * Compares the Keccak hashes and output streams with OpenSSL, and the four-way variant with the
 * single-stream one. Inputs come from a fixed byte pattern, with lengths chosen around the block
 * size (the rate) where padding and permutation calls change. A sponge is used in the order
 * absorb, squeeze, then reset before it absorbs again, and cutting either phase into pieces must
 * not alter the result. The four-stream test also switches the process between AVX2 and portable
 * code and turns AVX2 on again at the end.
 */
#include "wexa-crypto/src/keccak.hpp"

#include "wexa-crypto/src/cpu.hpp"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

using wexa_base::Bytes;
using wexa_base::ByteView;
using namespace wexa_crypto;

// The reference result. For a fixed digest out_len must equal the digest size, because OpenSSL
// writes that many bytes whatever the buffer holds; for an XOF it is the length asked for.
Bytes openssl_digest(const EVP_MD* md, ByteView in, std::size_t out_len, bool xof) {
    Bytes out(out_len);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EXPECT_EQ(EVP_DigestInit_ex(ctx, md, nullptr), 1);
    EXPECT_EQ(EVP_DigestUpdate(ctx, in.data(), in.size()), 1);
    if (xof) {
        EXPECT_EQ(EVP_DigestFinalXOF(ctx, out.data(), out.size()), 1);
    } else {
        unsigned len = 0;
        EXPECT_EQ(EVP_DigestFinal_ex(ctx, out.data(), &len), 1);
        EXPECT_EQ(len, out_len);
    }
    EVP_MD_CTX_free(ctx);
    return out;
}

// Bytes step by 131 modulo 256, giving 7, 138, 13, 144 and so on. As 131 is odd, the pattern
// repeats only after 256 bytes, so swapped or shifted blocks change the hash.
Bytes pattern(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 131 + 7);
    return b;
}

template <class Sponge>
Bytes absorb_in_chunks(ByteView in, std::size_t chunk, std::size_t out_len) {
    Sponge s;
    // The last piece is cut to what remains. A chunk of 0 would never advance, and empty input
    // skips absorb altogether, so squeezing must work on a fresh sponge.
    for (std::size_t off = 0; off < in.size(); off += chunk)
        s.absorb(in.subspan(off, std::min(chunk, in.size() - off)));
    Bytes out(out_len);
    s.squeeze(out);
    return out;
}

// One row per algorithm, so the same loop can test digests and XOFs. The rate is the number of
// input bytes taken per permutation and decides which lengths are tested.
struct Algo {
    std::string name;
    std::size_t rate;
    std::size_t out_len;  // fixed digest size, or the XOF length compared
    const EVP_MD* (*md)();
    bool xof;
    // Both functions must return out_len bytes, or the comparison with OpenSSL fails on size
    // alone.
    std::function<Bytes(ByteView)> one_shot;
    std::function<Bytes(ByteView, std::size_t)> chunked;
};

std::vector<Algo> algos() {
    return {
        {"SHA3-256", 136, 32, EVP_sha3_256, false,
         [](ByteView in) {
             auto d = sha3_256(in);
             return Bytes(d.begin(), d.end());
         },
         [](ByteView in, std::size_t c) { return absorb_in_chunks<Sha3_256>(in, c, 32); }},
        {"SHA3-512", 72, 64, EVP_sha3_512, false,
         [](ByteView in) {
             auto d = sha3_512(in);
             return Bytes(d.begin(), d.end());
         },
         [](ByteView in, std::size_t c) { return absorb_in_chunks<Sha3_512>(in, c, 64); }},
        // XOF outputs longer than two blocks, so squeezing also crosses permutations.
        {"SHAKE128", 168, 2 * 168 + 5, EVP_shake128, true,
         [](ByteView in) { return shake128(in, 2 * 168 + 5); },
         [](ByteView in, std::size_t c) { return absorb_in_chunks<Shake128>(in, c, 2 * 168 + 5); }},
        {"SHAKE256", 136, 2 * 136 + 5, EVP_shake256, true,
         [](ByteView in) { return shake256(in, 2 * 136 + 5); },
         [](ByteView in, std::size_t c) { return absorb_in_chunks<Shake256>(in, c, 2 * 136 + 5); }},
    };
}

// Input lengths around the block boundaries, where padding lands in the last byte or spills into a new block.
TEST(Keccak, MatchesOpenSslAroundRateBoundaries) {
    for (const auto& a : algos()) {
        const std::size_t r = a.rate;
        // For SHA3-256, with a rate of 136, this gives 134 to 137, 271 to 273 and 421 besides the
        // short lengths.
        for (std::size_t len : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{8}, r - 2, r - 1,
                                r, r + 1, 2 * r - 1, 2 * r, 2 * r + 1, 3 * r + 13}) {
            const Bytes in = pattern(len);
            const Bytes want = openssl_digest(a.md(), in, a.out_len, a.xof);
            EXPECT_EQ(a.one_shot(in), want) << a.name << " len " << len;
            // Odd chunk sizes leave the sponge mid-lane between absorb calls.
            for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{8}, std::size_t{13}, r - 1})
                EXPECT_EQ(a.chunked(in, chunk), want) << a.name << " len " << len << " chunk " << chunk;
        }
    }
}

// Fixed bytes give a check that does not depend on OpenSSL.
TEST(Keccak, EmptyShake128StreamStartsWithKnownBytes) {
    const Bytes out = shake128({}, 16);
    const Bytes want = {0x7f, 0x9c, 0x2b, 0xa4, 0xe8, 0x8f, 0x82, 0x7d,
                        0x61, 0x60, 0x45, 0x50, 0x76, 0x05, 0x85, 0x3e};
    EXPECT_EQ(out, want);
}

// Repeated squeezes of any sizes yield the same stream as one long squeeze.
TEST(Keccak, IncrementalSqueezeEqualsOneShot) {
    // 200 bytes exceed both rates, 168 and 136, so absorbing already crosses a block before the
    // first squeeze.
    const Bytes in = pattern(200);
    const std::size_t total = 1000;
    const Bytes want128 = openssl_digest(EVP_shake128(), in, total, true);
    const Bytes want256 = openssl_digest(EVP_shake256(), in, total, true);
    // Each row adds up to 1000. The rows cover growing sizes, whole blocks of either rate, pieces
    // ending one byte before a block edge and then crossing it, empty squeezes and single lanes of
    // 8 bytes.
    const std::vector<std::vector<std::size_t>> splits = {{1, 2, 3, 5, 8, 13, 21, 34, 55, 89, 144, 233, 392},
                                                          {168, 168, 168, 496},
                                                          {167, 2, 167, 664},
                                                          {136, 136, 1, 727},
                                                          {0, 7, 0, 993},
                                                          {8, 8, 8, 976}};
    for (const auto& split : splits) {
        Shake128 s128;
        Shake256 s256;
        s128.absorb(in);
        s256.absorb(in);
        Bytes got128, got256;
        for (std::size_t n : split) {
            Bytes part(n);
            s128.squeeze(part);
            wexa_base::append(got128, part);
            s256.squeeze(part);
            wexa_base::append(got256, part);
        }
        ASSERT_EQ(got128.size(), total);
        EXPECT_EQ(got128, want128) << "split starting " << split[0];
        EXPECT_EQ(got256, want256) << "split starting " << split[0];
    }
}

// Resets after a squeeze, when the sponge has left its absorbing phase; neither the first 50 bytes
// nor that phase may carry over.
TEST(Keccak, ResetStartsOver) {
    Shake256 s;
    s.absorb(pattern(50));
    Bytes junk(10);
    s.squeeze(junk);
    s.reset();
    s.absorb(pattern(3));
    Bytes out(64);
    s.squeeze(out);
    EXPECT_EQ(out, shake256(pattern(3), 64));
}

// Four streams run together give each stream's own output, on both the AVX2 and the portable
// permutation, for inputs around the block boundary and across several squeezed blocks.
template <class X4, class Sponge>
void expect_four_streams_match(std::size_t len) {
    std::array<Bytes, 4> in;
    for (std::size_t k = 0; k < 4; ++k) {
        // Stream k holds the pattern from byte k on, so the streams have equal length but
        // different content. With len 1 they are 7, 138, 13 and 144, and a mix-up between streams
        // would show.
        in[k] = pattern(len + 4);
        in[k].erase(in[k].begin(), in[k].begin() + static_cast<std::ptrdiff_t>(k));
        in[k].resize(len);
    }
    X4 x4({in[0], in[1], in[2], in[3]});
    std::array<Bytes, 4> got;
    for (auto& g : got) g.resize(3 * X4::rate);
    // One block, then two more written right behind it: the second call has to continue from the
    // state the first one left.
    x4.squeeze_blocks({got[0].data(), got[1].data(), got[2].data(), got[3].data()}, 1);
    x4.squeeze_blocks({got[0].data() + X4::rate, got[1].data() + X4::rate, got[2].data() + X4::rate,
                       got[3].data() + X4::rate},
                      2);
    for (std::size_t k = 0; k < 4; ++k) {
        Sponge one;
        one.absorb(in[k]);
        Bytes want(3 * X4::rate);
        one.squeeze(want);
        EXPECT_EQ(got[k], want) << "stream " << k << " len " << len;
    }
}

TEST(Keccak, FourStreamsMatchOneAtATime) {
    for (bool avx2 : {true, false}) {
        cpu::set_avx2(avx2);
        // The label reads the setting back, so it names the code that really runs.
        SCOPED_TRACE(cpu::avx2() ? "avx2" : "portable");
        // The list serves both rates, 136 for SHAKE256 and 168 for SHAKE128, each with one length
        // below and one above.
        for (std::size_t len : {0, 1, 33, 34, 135, 136, 137, 167, 168, 169, 400}) {
            expect_four_streams_match<Shake128X4, Shake128>(len);
            expect_four_streams_match<Shake256X4, Shake256>(len);
        }
    }
    // The setting outlasts this test, so it is put back for the tests that follow in the same
    // process.
    cpu::set_avx2(true);
}

}  // namespace
