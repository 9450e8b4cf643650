#include "wexa-crypto/src/ed25519.hpp"
#include "wexa-crypto/src/verifier_cache.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "wexa-crypto/tests/hex.hpp"

namespace wexa_crypto::ed25519 {
namespace {

using test::hex;
using test::unhex;
using wexa_base::as_bytes;

constexpr const char* kSeed1 = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr const char* kPub1 = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
constexpr const char* kSig1 =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0"
    "595bbe2465"
    "5141438e7a100b";

TEST(Ed25519, SignsRfc8032Vectors) {
    struct Case {
        const char *seed, *pub, *msg, *sig;
    };
    const Case cases[] = {
        {kSeed1, kPub1, "", kSig1},
        {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
         "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
         "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387"
         "b2eaeb430"
         "2aeeb00d291612bb0c00"},
    };
    for (const auto& c : cases) {
        auto kp = from_seed(unhex(c.seed));
        ASSERT_TRUE(kp.ok());
        EXPECT_EQ(hex(kp->pub), c.pub);
        auto sig = sign(unhex(c.seed), unhex(c.msg));
        ASSERT_TRUE(sig.ok());
        EXPECT_EQ(hex(*sig), c.sig);
    }
}

TEST(Ed25519, VerificationTable) {
    const std::string identity_key = "01" + std::string(62, '0');
    const std::string identity_sig = "01" + std::string(126, '0');
    auto flip = [](std::string s, std::size_t nibble) {
        s[nibble] = s[nibble] == '0' ? '1' : '0';
        return s;
    };
    struct Case {
        const char* name;
        std::string pub, msg, sig;
        bool valid;
    };
    const Case cases[] = {
        {"rfc vector", kPub1, "", kSig1, true},
        // The plain cofactorless equation holds for the identity key with R = identity, S = 0; no small-order
        // rejection is applied to keys.
        {"small-order identity key", identity_key, hex(as_bytes("hello")), identity_sig, true},
        {"other message", kPub1, "00", kSig1, false},
        {"tampered R", kPub1, "", flip(kSig1, 0), false},
        {"tampered S", kPub1, "", flip(kSig1, 100), false},
        {"S not reduced (S + L)", kPub1, "",
         "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901554c8c7872aa064e049dbb3013fbf29380d25"
         "bf5f059"
         "5bbe24655141438e7a101b",
         false},
        {"other key", flip(kPub1, 2), "", kSig1, false},
        {"short key", std::string(kPub1).substr(2), "", kSig1, false},
        {"short signature", kPub1, "", std::string(kSig1).substr(2), false},
        {"empty signature", kPub1, "", "", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(verify(unhex(c.pub), unhex(c.msg), unhex(c.sig)), c.valid) << c.name;
        // The fast path never accepts what the plain check refuses.
        if (!c.valid) {
            EXPECT_FALSE(detail::fast_verify(unhex(c.pub), unhex(c.msg), unhex(c.sig))) << c.name;
        }
    }
    EXPECT_TRUE(detail::fast_verify(unhex(kPub1), {}, unhex(kSig1)));
}

// The fast path must accept every valid signature (else reading messages silently slows down) and
// refuse any change to key, message, R or S; keys repeat so that their cached tables are used too.
TEST(Ed25519, FastPathAgreesOnRandomSignatures) {
    std::vector<KeyPair> keys;
    for (int i = 0; i < 24; ++i) keys.push_back(generate());
    for (int i = 0; i < 200; ++i) {
        const KeyPair& k = keys[static_cast<std::size_t>(i * 7) % keys.size()];
        wexa_base::Bytes msg(static_cast<std::size_t>(i % 5 == 0 ? 0 : 1 + i * 13 % 300));
        for (std::size_t j = 0; j < msg.size(); ++j) msg[j] = static_cast<std::uint8_t>(i * 31 + j);
        auto sig = sign(k.seed, msg);
        ASSERT_TRUE(sig.ok());
        ASSERT_TRUE(detail::fast_verify(k.pub, msg, *sig)) << i;
        const KeyPair& other = keys[(static_cast<std::size_t>(i * 7) + 1) % keys.size()];
        EXPECT_FALSE(detail::fast_verify(other.pub, msg, *sig)) << i;
        auto bad_msg = msg;
        bad_msg.push_back(1);
        EXPECT_FALSE(detail::fast_verify(k.pub, bad_msg, *sig)) << i;
        for (std::size_t byte : {std::size_t{0}, std::size_t{31}, std::size_t{32}, std::size_t{50}}) {
            Signature bad = *sig;
            bad[byte] ^= static_cast<std::uint8_t>(1u << (i % 7));
            EXPECT_FALSE(detail::fast_verify(k.pub, msg, bad)) << i << " byte " << byte;
            EXPECT_FALSE(verify(k.pub, msg, bad)) << i << " byte " << byte;
        }
    }
}

TEST(Ed25519, GeneratedKeysSignAndVerify) {
    auto kp = generate();
    EXPECT_EQ(kp.seed.size(), kSeedSize);
    auto sig = sign(kp.seed, as_bytes("message"));
    ASSERT_TRUE(sig.ok());
    EXPECT_TRUE(verify(kp.pub, as_bytes("message"), *sig));
    EXPECT_NE(generate().pub, kp.pub);
}

// Public keys of recent seeds are cached: more keys than the cache holds, taking turns, must each still
// sign under their own public key.
TEST(Ed25519, ManyKeysTakingTurnsSignCorrectly) {
    std::vector<KeyPair> keys;
    for (int i = 0; i < 20; ++i) keys.push_back(generate());
    std::vector<Signature> first;
    for (int round = 0; round < 2; ++round)
        for (std::size_t i = 0; i < keys.size(); ++i) {
            auto sig = sign(keys[i].seed, as_bytes("turn"));
            ASSERT_TRUE(sig.ok());
            EXPECT_TRUE(verify(keys[i].pub, as_bytes("turn"), *sig)) << i;
            if (round == 0)
                first.push_back(*sig);
            else
                EXPECT_EQ(*sig, first[i]) << i;
        }
}

// The verifier keeps tables for the keys in use across the process, least recently used out first,
// under one memory bound: a key in steady use keeps its tables while more keys than the cache holds
// pass by on several threads, and every check still gives the right answer.
TEST(Ed25519, VerifierTablesKeepTheKeysInUse) {
    detail::settle_verifier_cache();
    const auto before = detail::verifier_cache_stats();
    EXPECT_LE(before.max_bytes, std::size_t{16} << 20);
    EXPECT_GE(before.capacity, 1500u);
    struct Signed {
        KeyPair kp;
        Signature sig;
    };
    auto make = [] {
        KeyPair kp = generate();
        Signature sig = *sign(kp.seed, as_bytes("m"));
        return Signed{std::move(kp), sig};
    };
    const Signed steady = make();
    std::vector<Signed> passing;
    for (std::size_t i = 0; i < before.capacity + 100; ++i) passing.push_back(make());

    constexpr std::size_t kThreads = 4;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (std::size_t i = t; i < passing.size(); i += kThreads) {
                const Signed& p = passing[i];
                if (!detail::fast_verify(p.kp.pub, as_bytes("m"), p.sig)) ++wrong;
                if (detail::fast_verify(p.kp.pub, as_bytes("n"), p.sig)) ++wrong;
                if (!detail::fast_verify(steady.kp.pub, as_bytes("m"), steady.sig)) ++wrong;
                // The builder kept within a few hundred keys of the checks, as between messages read.
                if (i % 400 == t) detail::settle_verifier_cache();
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);

    // Built off the checks' path, each key once, the steady one too however many threads asked.
    detail::settle_verifier_cache();
    const auto after = detail::verifier_cache_stats();
    EXPECT_LE(after.keys, after.capacity);
    EXPECT_EQ(after.built - before.built, passing.size() + 1);
    EXPECT_TRUE(detail::fast_verify(steady.kp.pub, as_bytes("m"), steady.sig));
    detail::settle_verifier_cache();
    EXPECT_EQ(detail::verifier_cache_stats().built, after.built);
}

TEST(Ed25519, RejectsWrongSeedLength) {
    EXPECT_EQ(from_seed(wexa_base::Bytes(31)).error(), Error::BadKeyLength);
    EXPECT_EQ(sign(wexa_base::Bytes(64), as_bytes("m")).error(), Error::BadKeyLength);
}

}  // namespace
}  // namespace wexa_crypto::ed25519
