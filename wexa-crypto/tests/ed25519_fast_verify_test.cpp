// The fast verification path against OpenSSL alone, over hostile encodings and near-valid signatures.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "wexa-crypto/src/ed25519.hpp"
#include "wexa-crypto/src/verifier_cache.hpp"
#include "wexa-crypto/tests/ed25519_cases.hpp"
#include "wexa-crypto/tests/hex.hpp"

namespace wexa_crypto::ed25519 {
namespace {

namespace ed = test::ed;
using wexa_base::ByteView;

using Sig = std::array<std::uint8_t, 64>;

// verify() must give OpenSSL's answer, and the fast path may only say yes where OpenSSL does, both for
// a key without its tables and for one with them. Returns OpenSSL's verdict and whether the fast path
// accepted.
struct Verdict {
    bool ref, fast;
};
Verdict differential(ByteView pub, ByteView msg, ByteView sig, const std::string& what) {
    detail::clear_verifier_cache();
    const bool without = detail::fast_verify(pub, msg, sig);
    detail::settle_verifier_cache();
    const Verdict v{ed::openssl_verify(pub, msg, sig), detail::fast_verify(pub, msg, sig)};
    EXPECT_EQ(without, v.fast) << "a key without its tables and one with them differ: " << what;
    EXPECT_EQ(verify(pub, msg, sig), v.ref) << what;
    EXPECT_FALSE(v.fast && !v.ref) << "fast path accepts a signature OpenSSL refuses: " << what;
    return v;
}

Sig with_r(Sig sig, const ed::Point& r) {
    std::copy(r.begin(), r.end(), sig.begin());
    return sig;
}

Sig with_s(Sig sig, const ed::Point& s) {
    std::copy(s.begin(), s.end(), sig.begin() + 32);
    return sig;
}

struct Fixture {
    std::array<std::uint8_t, 32> seed{};
    std::vector<std::uint8_t> msg{'h', 'i'};
    PublicKey pub{};
    Sig sig{};
    Fixture() {
        seed.fill(7);
        pub = from_seed(seed)->pub;
        sig = *sign(seed, msg);
    }
};

TEST(Ed25519FastVerify, OddPointsAsKeyAndAsR) {
    const Fixture f;
    const auto& odd = ed::odd_points();
    const ed::Point zero{};
    ed::Point one{};
    one[0] = 1;
    for (std::size_t i = 0; i < odd.size(); ++i) {
        const auto& a = odd[i];
        const std::string name = "point " + test::hex(a);
        differential(f.pub, f.msg, with_r(f.sig, a), "R = " + name);
        differential(a, f.msg, f.sig, "A = " + name);
        // Every odd point as R under every odd point as key, with S = 0: with small-order keys the
        // cofactorless equation holds by chance for some of these.
        for (const auto& r : odd) differential(a, f.msg, with_s(with_r(f.sig, r), zero), name);
        differential(a, f.msg, with_s(with_r(f.sig, a), one), name + ", S = 1");
    }
    // The identity key with R = identity and S = 0 is valid for any message; the fast path takes it too.
    const auto id = ed::torsion()[0];
    const auto v = differential(id, f.msg, with_s(with_r(f.sig, id), zero), "identity");
    EXPECT_TRUE(v.ref);
    EXPECT_TRUE(v.fast);
}

TEST(Ed25519FastVerify, UnreducedS) {
    const Fixture f;
    ed::Point order{};
    ed::add_order(order.data(), 1);
    struct Case {
        const char* name;
        Sig sig;
    };
    std::vector<Case> cases{{"S = L", with_s(f.sig, order)}};
    for (unsigned k = 1; k < 8; ++k) {
        Sig s = f.sig;
        ed::add_order(s.data() + 32, k);
        cases.push_back({"S + kL", s});
    }
    for (std::uint8_t top : {0x20, 0x40, 0x80, 0xe0}) {
        Sig s = f.sig;
        s[63] |= top;
        cases.push_back({"S with top bits set", s});
    }
    ed::Point all_ones;
    all_ones.fill(0xff);
    cases.push_back({"S = 2^256 - 1", with_s(f.sig, all_ones)});
    ASSERT_TRUE(differential(f.pub, f.msg, f.sig, "plain").ref);
    for (const auto& c : cases) EXPECT_FALSE(differential(f.pub, f.msg, c.sig, c.name).ref) << c.name;
}

// Signatures that hold only when the torsion parts of key and R are carried right through the
// arithmetic: the fast path must take every one of them.
TEST(Ed25519FastVerify, TorsionComponentsValid) {
    for (unsigned k = 0; k < 8; ++k)
        for (bool zero_a : {false, true}) {
            const std::array<std::uint8_t, 4> seed{static_cast<std::uint8_t>(k),
                                                   zero_a ? std::uint8_t{1} : std::uint8_t{0}};
            const std::vector<std::uint8_t> msg{'t', static_cast<std::uint8_t>(k)};
            const auto s = ed::torsion_signature(seed, msg, k, zero_a);
            const std::string name = "torsion " + std::to_string(k) + (zero_a ? " small-order key" : "");
            const auto v = differential(s.pub, msg, s.sig, name);
            EXPECT_TRUE(v.ref) << name;
            EXPECT_TRUE(v.fast) << name;
            Sig bent = s.sig;
            bent[40] ^= 1;
            EXPECT_FALSE(differential(s.pub, msg, bent, name + " bent").ref);
        }
}

// S chosen with long runs of ones and zeros, valid under a small-order key: the digit recoding's
// carries out of a 64-bit piece only happen for such scalars.
TEST(Ed25519FastVerify, ChosenScalarsValid) {
    std::vector<ed::Scalar> scalars;
    for (std::size_t ones : {0, 1, 8, 16, 24, 31}) {
        ed::Scalar s{};
        std::fill_n(s.begin(), ones, 0xff);
        if (ones == 31) s[31] = 0x0f;  // 2^252 - 1, just below L
        scalars.push_back(s);
    }
    for (std::size_t piece = 0; piece < 4; ++piece) {
        ed::Scalar s{};
        std::fill_n(s.begin() + static_cast<std::ptrdiff_t>(8 * piece), 8, 0xff);
        s[31] &= 0x0f;
        scalars.push_back(s);
        for (std::size_t i = 0; i < 32; ++i)
            s[i] = static_cast<std::uint8_t>(i % 2 ? 0x80 : 0x7f);  // digits at the top
        s[31] = 0x0f;
        scalars.push_back(s);
    }
    ed::Scalar l_minus_1{};
    ed::add_order(l_minus_1.data(), 1);
    l_minus_1[0] -= 1;
    scalars.push_back(l_minus_1);
    const std::array<std::uint8_t, 1> seed{};
    for (const auto& scalar : scalars)
        for (unsigned k : {0u, 1u, 4u, 7u}) {
            const auto s = ed::torsion_signature(seed, wexa_base::as_bytes("m"), k, true, &scalar);
            const std::string name = "S = " + test::hex(scalar) + " key T" + std::to_string(k);
            const auto v = differential(s.pub, s.msg, s.sig, name);
            EXPECT_TRUE(v.ref) << name;
            EXPECT_TRUE(v.fast) << name;
        }
}

// Random valid signatures, each bent in one random bit of R, S, key or message. The unbent one must
// pass the fast path itself; a bent one must be refused by both.
TEST(Ed25519FastVerify, RandomSignaturesOneBitOff) {
    std::mt19937_64 rng(20261216);
    std::vector<std::array<std::uint8_t, 32>> seeds(12);
    for (auto& s : seeds)
        for (auto& b : s) b = static_cast<std::uint8_t>(rng());
    for (int n = 0; n < 2000; ++n) {
        const auto& seed = seeds[static_cast<std::size_t>(n) % seeds.size()];
        std::vector<std::uint8_t> msg(rng() % 48 + 1);
        for (auto& b : msg) b = static_cast<std::uint8_t>(rng());
        auto pub = from_seed(seed)->pub;
        auto sig = *sign(seed, msg);
        const auto plain = differential(pub, msg, sig, "valid");
        EXPECT_TRUE(plain.fast) << "fast path refuses a valid signature, message " << test::hex(msg);
        const std::size_t bit = rng() % ((64 + 32 + msg.size()) * 8);
        const auto mask = static_cast<std::uint8_t>(1u << (bit % 8));
        if (bit / 8 < 64)
            sig[bit / 8] ^= mask;
        else if (bit / 8 < 96)
            pub[bit / 8 - 64] ^= mask;
        else
            msg[bit / 8 - 96] ^= mask;
        const auto bent = differential(pub, msg, sig, "bit " + std::to_string(bit));
        EXPECT_FALSE(bent.ref) << "bit " << bit;
    }
}

}  // namespace
}  // namespace wexa_crypto::ed25519
