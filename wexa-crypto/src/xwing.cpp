/*
 * Joins ML-KEM-768 and X25519 into one KEM: each side derives two shared secrets, and combine
 * hashes them with the X25519 ciphertext and public key into one. SecretKey::from_seed expands the
 * 32-byte seed, and the calls that take bare seed bytes go through it first. Encapsulation and
 * decapsulation must feed combine the same four values in the same order. Public keys and
 * ciphertexts hold the ML-KEM part first and the 32 X25519 bytes last.
 */
#include "wexa-crypto/src/xwing.hpp"

#include <algorithm>

#include "wexa-crypto/src/keccak.hpp"
#include "wexa-crypto/src/mlkem.hpp"
#include "wexa-crypto/src/random.hpp"
#include "wexa-crypto/src/x25519.hpp"

namespace wexa_crypto::xwing {

using wexa_base::Bytes;
using wexa_base::ByteView;
using wexa_base::fail;
using wexa_base::Result;

namespace {

constexpr std::size_t kMlkemPk = mlkem768::kEncapsulationKeySize;
constexpr std::size_t kMlkemCt = mlkem768::kCiphertextSize;
constexpr std::uint8_t kLabel[] = {0x5c, 0x2e, 0x2f, 0x2f, 0x5e, 0x5c};  // "\./" "/^\"

// The parts are absorbed without length prefixes, so their order and fixed sizes define the input:
// 4 * 32 + 6 = 134 bytes. A change to either gives a secret that no longer matches the other
// side's.
SharedSecret combine(ByteView ss_m, ByteView ss_x, ByteView ct_x, ByteView pk_x) {
    Sha3_256 h;
    h.absorb(ss_m);
    h.absorb(ss_x);
    h.absorb(ct_x);
    h.absorb(pk_x);
    h.absorb(kLabel);
    SharedSecret out;
    h.squeeze(out);
    return out;
}

}  // namespace

Result<SecretKey, Error> SecretKey::from_seed(ByteView seed) {
    if (seed.size() != kSecretKeySize) return fail(Error::BadKeyLength);
    // Bytes 0 to 31 become d, 32 to 63 become z and 64 to 95 the X25519 scalar; the buffer wipes
    // itself on return.
    SecretBuffer expanded(96);
    Shake256 xof;
    xof.absorb(seed);
    xof.squeeze(expanded.span());
    SecretKey sk;
    sk.seed_ = SecretBuffer(seed);
    sk.mlkem_dk_ =
        mlkem768::keygen(mlkem768::Seed(expanded.data(), 32), mlkem768::Seed(expanded.data() + 32, 32)).dk;
    sk.sk_x_ = SecretBuffer(expanded.view().subspan(64, 32));
    sk.pk_x_ = x25519::x25519_base(sk.sk_x_.fixed<32>());
    return sk;
}

// The ML-KEM decapsulation key holds the encapsulation key after its secret part.
Bytes SecretKey::public_key() const {
    if (empty()) return {};
    // The encapsulation key starts at 2400 - 64 - 1184 = 1152; the last 64 bytes are its hash and
    // z. An empty key has no such range, hence the check above.
    const auto ek = mlkem_dk_.view().subspan(mlkem768::kDecapsulationKeySize - kMlkemPk - 64, kMlkemPk);
    Bytes pk(ek.begin(), ek.end());
    wexa_base::append(pk, pk_x_);
    return pk;
}

Result<KeyPair, Error> keygen_from_seed(ByteView seed) {
    WEXA_TRY(auto sk, SecretKey::from_seed(seed));
    Bytes pk = sk.public_key();
    return KeyPair{std::move(sk), std::move(pk)};
}

KeyPair generate() {
    auto seed = random_secret(kSecretKeySize);
    // value() holds a key here, because the seed has the one length from_seed accepts.
    return std::move(keygen_from_seed(seed).value());
}

Result<Bytes, Error> public_key(ByteView sk) {
    WEXA_TRY(auto key, SecretKey::from_seed(sk));
    return key.public_key();
}

Result<Encapsulation, Error> encaps_derand(ByteView pk, ByteView eseed) {
    if (pk.size() != kPublicKeySize || eseed.size() != kEncapsSeedSize) return fail(Error::BadKeyLength);
    const auto pk_m = pk.first(kMlkemPk);
    const auto pk_x = pk.subspan(kMlkemPk).first<32>();
    const auto ek_x = eseed.subspan(32).first<32>();
    WEXA_TRY(auto m, mlkem768::encaps(pk_m, eseed.first<32>()));
    const auto ct_x = x25519::x25519_base(ek_x);
    auto ss_x = x25519::x25519(ek_x, pk_x);
    Encapsulation out{std::move(m.ct), combine(m.ss, ss_x, ct_x, pk_x)};
    // The X25519 part goes last, 1088 + 32 = 1120 bytes, where decaps looks for it.
    wexa_base::append(out.ct, ct_x);
    wipe(ss_x);
    wipe(m.ss);
    return out;
}

Result<Encapsulation, Error> encaps(ByteView pk) {
    SecretBuffer eseed = random_secret(kEncapsSeedSize);
    return encaps_derand(pk, eseed);
}

Result<SharedSecret, Error> decaps(const SecretKey& sk, ByteView ct) {
    if (sk.empty()) return fail(Error::BadKeyLength);
    if (ct.size() != kCiphertextSize) return fail(Error::BadCiphertextLength);
    const auto ct_x = ct.subspan(kMlkemCt).first<32>();
    // A key expanded from its seed always passes ML-KEM's own checks, so this cannot fail on any ciphertext.
    auto ss_m = mlkem768::decaps(sk.mlkem_dk_, ct.first(kMlkemCt));
    if (!ss_m.ok()) return fail(Error::Internal);
    // Raw X25519: a low-order ct_X yields zeros here and still goes into the combiner.
    auto ss_x = x25519::x25519(sk.sk_x_.fixed<32>(), ct_x);
    auto ss = combine(*ss_m, ss_x, ct_x, sk.pk_x_);
    wipe(ss_x);
    wipe(*ss_m);
    return ss;
}

Result<SharedSecret, Error> decaps(ByteView sk, ByteView ct) {
    WEXA_TRY(auto key, SecretKey::from_seed(sk));
    return decaps(key, ct);
}

}  // namespace wexa_crypto::xwing
