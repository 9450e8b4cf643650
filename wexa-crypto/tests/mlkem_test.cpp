/*
 * Tests ML-KEM-768 key generation, encapsulation and decapsulation against fixed vectors, a long
 * deterministic random run and deliberately bad inputs. The main checks are plain functions that
 * run twice, once with the default CPU setting and once with AVX2 turned off. Two kinds of refusal
 * are kept apart: malformed keys and wrong lengths return an error, while a wrong ciphertext of
 * the right length still succeeds and yields an unrelated secret. Seeds are passed in where exact
 * output matters and drawn by the library in the last test.
 */
#include "wexa-crypto/src/mlkem.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "wexa-crypto/src/cpu.hpp"
#include "wexa-crypto/src/keccak.hpp"

namespace {

using wexa_base::Bytes;
using wexa_base::ByteView;
using namespace wexa_crypto;
namespace mk = wexa_crypto::mlkem768;

// Binary mode keeps the bytes as stored. A missing file is recorded as a failure but still returns
// an empty string, so the caller carries on and fails on its own check or while parsing.
std::string read_file(const std::string& name) {
    std::ifstream f(std::string(WEXA_TEST_DATA) + "/mlkem/" + name, std::ios::binary);
    EXPECT_TRUE(f.good()) << name;
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Pairs of digits become bytes, and a lone last digit is ignored.
Bytes hex(std::string_view s) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < s.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
    return out;
}

std::string to_hex(ByteView b) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (auto x : b) {
        s += digits[x >> 4];
        s += digits[x & 15];
    }
    return s;
}

Bytes to_bytes(ByteView b) {
    return Bytes(b.begin(), b.end());
}

// Takes kSeedSize bytes from the start of b without looking at its size, so b must hold at least
// that many.
mk::Seed seed(const Bytes& b) {
    return mk::Seed(b.data(), mk::kSeedSize);
}

// Most vectors carry only the SHA3-256 of the long values: "<name>" or "<name>_sha3_256".
void expect_value(const nlohmann::json& v, const std::string& name, ByteView got) {
    // The full value is preferred. If neither form is present, at() throws, so a vector without
    // the expected value cannot pass unnoticed.
    if (v.contains(name)) {
        EXPECT_EQ(to_hex(got), v.at(name).get<std::string>()) << name;
    } else {
        EXPECT_EQ(to_hex(sha3_256(got)), v.at(name + "_sha3_256").get<std::string>()) << name;
    }
}

// Known answers for the final standard: key generation, encapsulation, decapsulation of the honest
// ciphertext and implicit rejection of a random one.
void final_known_answers() {
    const auto doc = nlohmann::json::parse(read_file("final-kat-ML-KEM-768.json"));
    int n = 0;
    for (const auto& v : doc.at("vectors")) {
        SCOPED_TRACE("vector " + std::to_string(n++));
        const Bytes d = hex(v.at("d").get<std::string>()), z = hex(v.at("z").get<std::string>()),
                    m = hex(v.at("m").get<std::string>());
        const auto kp = mk::keygen(seed(d), seed(z));
        expect_value(v, "ek", kp.ek);
        expect_value(v, "dk", kp.dk);

        auto enc = mk::encaps(kp.ek, seed(m));
        ASSERT_TRUE(enc.ok());
        expect_value(v, "ct", enc->ct);
        EXPECT_EQ(to_hex(enc->ss), v.at("k").get<std::string>());

        auto k = mk::decaps(kp.dk, enc->ct);
        ASSERT_TRUE(k.ok());
        EXPECT_EQ(to_hex(*k), v.at("k").get<std::string>());

        // A ciphertext that does not belong to the key is no error in ML-KEM: decapsulation
        // returns a secret computed from z and the ciphertext, and the vector fixes that secret
        // too.
        auto rejected = mk::decaps(kp.dk, hex(v.at("ct_invalid").get<std::string>()));
        ASSERT_TRUE(rejected.ok());
        EXPECT_EQ(to_hex(*rejected), v.at("k_invalid").get<std::string>());
    }
    // Guards against a shortened file, which would otherwise pass with fewer vectors.
    EXPECT_EQ(n, 50);
}

// 10 000 random cases from a SHAKE128 stream; all outputs go into one SHAKE128 whose digest is known.
// The digest after the first 1 000 cases was recorded from a passing full run (which checks it too), so
// sanitizer builds, about ten times slower, stop there.
void accumulated_random_cases() {
    const std::string want_1000 = "5706194c22e3e0977b570e636de7364abce0609b341433cc4eb48062080b7c76";
    const std::string want_10000 = "f959d18d3d1180121433bf0e05f11e7908cf9d03edc150b2b07cb90bef5bc1c1";
#if defined(__SANITIZE_ADDRESS__)
    const int cases = 1000;
#else
    const int cases = 10000;
#endif
    auto digest_of = [](Shake128 acc) {  // a copy, so the running hash continues
        std::array<std::uint8_t, 32> digest;
        acc.squeeze(digest);
        return to_hex(digest);
    };
    // Nothing is absorbed into rng, so it yields the same stream on each run, and the cases are
    // random in form but repeatable.
    Shake128 rng, acc;
    Bytes d(32), z(32), m(32), ct_random(mk::kCiphertextSize);
    for (int i = 0; i < cases; ++i) {
        // The order of these draws is part of the expected digest. One case takes 3 * 32 + 1088 =
        // 1184 bytes of the stream, so swapping or resizing a draw changes all later cases.
        rng.squeeze(d);
        rng.squeeze(z);
        rng.squeeze(m);
        rng.squeeze(ct_random);
        const auto kp = mk::keygen(seed(d), seed(z));
        auto enc = mk::encaps(kp.ek, seed(m));
        ASSERT_TRUE(enc.ok());
        auto k = mk::decaps(kp.dk, enc->ct);
        ASSERT_TRUE(k.ok());
        ASSERT_EQ(*k, enc->ss) << "case " << i;
        auto rejected = mk::decaps(kp.dk, ct_random);
        ASSERT_TRUE(rejected.ok());
        // The order matters here as well, since the values run together in one hash. The secret of
        // the random ciphertext is checked through this digest alone.
        acc.absorb(kp.ek);
        acc.absorb(kp.dk);
        acc.absorb(enc->ct);
        acc.absorb(enc->ss);
        acc.absorb(*rejected);
        // An early checkpoint: a mismatch here places the fault within the first 1000 cases, and
        // the shorter run has no other digest to compare.
        if (i + 1 == 1000) {
            EXPECT_EQ(digest_of(acc), want_1000);
        }
    }
    if (cases == 10000) {
        EXPECT_EQ(digest_of(acc), want_10000);
    }
}

// A ciphertext whose re-encryption differs only after a zero byte must still be rejected.
void rejects_ciphertext_equal_up_to_zero_byte() {
    std::istringstream in(read_file("strcmp-ML-KEM-768.txt"));
    std::string line;
    Bytes dk, c, k;
    while (std::getline(in, line)) {
        const auto eq = line.find(" = ");
        // Lines have the form "name = value"; others are skipped. The separator is three
        // characters long, hence eq + 3 for the value.
        if (eq == std::string::npos) continue;
        const std::string key = line.substr(0, eq), value = line.substr(eq + 3);
        if (key == "dk") dk = hex(value);
        if (key == "c") c = hex(value);
        if (key == "K") k = hex(value);
    }
    ASSERT_FALSE(dk.empty());
    auto got = mk::decaps(dk, c);
    ASSERT_TRUE(got.ok());
    // The expected K is the rejection secret, so a comparison that stopped at the zero byte would
    // return the other secret and fail here.
    EXPECT_EQ(to_bytes(*got), k);
}

// Every unreduced coefficient value at every position of t-hat is refused.
void encaps_refuses_unreduced_keys() {
    std::istringstream in(read_file("modulus-ML-KEM-768.patches.txt"));
    std::string line;
    std::vector<Bytes> keys;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        // The first data line is a whole key. Later lines list just their differences from it as
        // offset=hex runs, so "3=ab" would put 0xab at byte 3 of a fresh copy.
        if (keys.empty()) {
            keys.push_back(hex(line));
            continue;
        }
        Bytes ek = keys.front();
        std::istringstream runs(line);
        std::string run;
        while (runs >> run) {
            const auto eq = run.find('=');
            if (eq == std::string::npos) continue;
            const Bytes patch = hex(run.substr(eq + 1));
            const auto at = std::stoul(run.substr(0, eq));
            // Checked before the copy, as std::copy itself would write past the end of the key.
            ASSERT_LE(at + patch.size(), ek.size());
            std::copy(patch.begin(), patch.end(), ek.begin() + static_cast<std::ptrdiff_t>(at));
        }
        keys.push_back(std::move(ek));
    }
    // The base key plus 779 patched ones. The base key is itself unreduced, so the loop below
    // starts at 0.
    ASSERT_EQ(keys.size(), 780u);
    const Bytes m(32, 0x42);
    for (std::size_t i = 0; i < keys.size(); ++i) {
        ASSERT_EQ(keys[i].size(), mk::kEncapsulationKeySize);
        auto r = mk::encaps(keys[i], seed(m));
        ASSERT_FALSE(r.ok()) << "key " << i;
        // The lengths are right, so the refusal has to come from the coefficient check, and the
        // error code confirms that.
        EXPECT_EQ(r.error(), Error::InvalidPublicKey) << "key " << i;
    }
}

TEST(MlKem768, FinalKnownAnswers) {
    final_known_answers();
}
TEST(MlKem768, AccumulatedRandomCases) {
    accumulated_random_cases();
}
TEST(MlKem768, RejectsCiphertextEqualUpToZeroByte) {
    rejects_ciphertext_equal_up_to_zero_byte();
}
TEST(MlKem768, EncapsRefusesUnreducedKeys) {
    encaps_refuses_unreduced_keys();
}

// The same vectors on the portable code, which is what a CPU without AVX2 runs.
TEST(MlKem768, PortablePathGivesTheSameAnswers) {
    // The destructor turns AVX2 on again even when an assertion below leaves the test early.
    struct Portable {
        Portable() { cpu::set_avx2(false); }
        ~Portable() { cpu::set_avx2(true); }
    } portable;
    ASSERT_FALSE(cpu::avx2());
    // A failed ASSERT inside a helper returns from that helper alone; this wrapper stops the test
    // as well.
    ASSERT_NO_FATAL_FAILURE(final_known_answers());
    ASSERT_NO_FATAL_FAILURE(accumulated_random_cases());
    ASSERT_NO_FATAL_FAILURE(rejects_ciphertext_equal_up_to_zero_byte());
    ASSERT_NO_FATAL_FAILURE(encaps_refuses_unreduced_keys());
}

TEST(MlKem768, WrongLengthsAreRefused) {
    const Bytes z(32, 7);
    const auto kp = mk::keygen(seed(z), seed(z));
    auto enc = mk::encaps(kp.ek, seed(z));
    ASSERT_TRUE(enc.ok());
    const Bytes ek = kp.ek, dk = to_bytes(kp.dk), ct = enc->ct;
    // Works on its own copy, cutting it or filling it with zeros, so the valid original can be
    // used for each length.
    auto resized = [](Bytes b, std::size_t n) {
        b.resize(n, 0);
        return b;
    };
    // Empty, one byte short, one byte long, and 1184 + 32 = 1216, the length of an X-Wing public
    // key, which holds an ML-KEM key at its start.
    for (std::size_t n : {std::size_t{0}, mk::kEncapsulationKeySize - 1, mk::kEncapsulationKeySize + 1,
                          mk::kEncapsulationKeySize + 32}) {
        auto r = mk::encaps(resized(ek, n), seed(z));
        ASSERT_FALSE(r.ok()) << n;
        EXPECT_EQ(to_string(r.error()), "bad key length");
    }
    // The last length is that of the public key, as if the two keys had been mixed up.
    for (std::size_t n : {std::size_t{0}, mk::kDecapsulationKeySize - 1, mk::kDecapsulationKeySize + 1,
                          mk::kEncapsulationKeySize}) {
        auto r = mk::decaps(resized(dk, n), ct);
        ASSERT_FALSE(r.ok()) << n;
        EXPECT_EQ(to_string(r.error()), "bad key length");
    }
    // 1120 is 1088 + 32, the length of an X-Wing ciphertext, which must not be cut down to its
    // ML-KEM part silently.
    for (std::size_t n :
         {std::size_t{0}, mk::kCiphertextSize - 1, mk::kCiphertextSize + 1, std::size_t{1120}}) {
        auto r = mk::decaps(dk, resized(ct, n));
        ASSERT_FALSE(r.ok()) << n;
        EXPECT_EQ(to_string(r.error()), "bad ciphertext length");
    }
}

// A decapsulation key whose embedded public key no longer matches its stored hash is refused, not used.
TEST(MlKem768, DecapsRefusesCorruptedKey) {
    const Bytes z(32, 9);
    const auto kp = mk::keygen(seed(z), seed(z));
    auto enc = mk::encaps(kp.ek, seed(z));
    ASSERT_TRUE(enc.ok());
    // The public key starts at byte 1152 of the decapsulation key and is 1184 bytes long, followed
    // by its 32-byte hash. The offsets are therefore the first and last byte of the public key,
    // 1152 and 2335, and the last byte of the hash, 2367.
    for (std::size_t at : {std::size_t{1152}, std::size_t{1152 + 1183}, std::size_t{1152 + 1184 + 31}}) {
        Bytes dk = to_bytes(kp.dk);
        dk[at] ^= 1;
        auto r = mk::decaps(dk, enc->ct);
        ASSERT_FALSE(r.ok()) << at;
        EXPECT_EQ(r.error(), Error::InvalidPrivateKey);
    }
}

// Without seeds the library draws its own randomness, so two key pairs differ, and so do two
// encapsulations to the same key.
TEST(MlKem768, RandomKeysRoundTrip) {
    const auto a = mk::keygen();
    const auto b = mk::keygen();
    EXPECT_NE(a.ek, b.ek);
    auto e1 = mk::encaps(a.ek);
    auto e2 = mk::encaps(a.ek);
    ASSERT_TRUE(e1.ok() && e2.ok());
    EXPECT_NE(e1->ct, e2->ct);
    auto k1 = mk::decaps(a.dk, e1->ct);
    ASSERT_TRUE(k1.ok());
    EXPECT_EQ(*k1, e1->ss);
    // The other key pair gets the implicit-rejection secret, not the sender's.
    auto wrong = mk::decaps(b.dk, e1->ct);
    ASSERT_TRUE(wrong.ok());
    EXPECT_NE(*wrong, e1->ss);
}

}  // namespace
