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

// The secret seed expanded into both component key pairs.
struct Expanded {
    mlkem768::KeyPair mlkem;
    SecretBuffer sk_x;
    x25519::Point pk_x;
};

Expanded expand(ByteView sk) {
    SecretBuffer expanded(96);
    Shake256 xof;
    xof.absorb(sk);
    xof.squeeze(expanded.span());
    Expanded e{
        mlkem768::keygen(mlkem768::Seed(expanded.data(), 32), mlkem768::Seed(expanded.data() + 32, 32)),
        SecretBuffer(expanded.view().subspan(64, 32)),
        {}};
    e.pk_x = x25519::x25519_base(e.sk_x.fixed<32>());
    return e;
}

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

Bytes public_of(const Expanded& e) {
    Bytes pk = e.mlkem.ek;
    wexa_base::append(pk, e.pk_x);
    return pk;
}

}  // namespace

Result<KeyPair, Error> keygen_from_seed(ByteView seed) {
    if (seed.size() != kSecretKeySize) return fail(Error::BadKeyLength);
    return KeyPair{SecretBuffer(seed), public_of(expand(seed))};
}

KeyPair generate() {
    auto seed = random_secret(kSecretKeySize);
    return std::move(keygen_from_seed(seed).value());
}

Result<Bytes, Error> public_key(ByteView sk) {
    if (sk.size() != kSecretKeySize) return fail(Error::BadKeyLength);
    return public_of(expand(sk));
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
    wexa_base::append(out.ct, ct_x);
    wipe(ss_x);
    wipe(m.ss);
    return out;
}

Result<Encapsulation, Error> encaps(ByteView pk) {
    SecretBuffer eseed = random_secret(kEncapsSeedSize);
    return encaps_derand(pk, eseed);
}

Result<SharedSecret, Error> decaps(ByteView sk, ByteView ct) {
    if (sk.size() != kSecretKeySize) return fail(Error::BadKeyLength);
    if (ct.size() != kCiphertextSize) return fail(Error::BadCiphertextLength);
    const Expanded e = expand(sk);
    const auto ct_x = ct.subspan(kMlkemCt).first<32>();
    // The freshly derived key always passes ML-KEM's own checks, so this cannot fail on any ciphertext.
    auto ss_m = mlkem768::decaps(e.mlkem.dk, ct.first(kMlkemCt));
    if (!ss_m.ok()) return fail(Error::Internal);
    // Raw X25519: a low-order ct_X yields zeros here and still goes into the combiner.
    auto ss_x = x25519::x25519(e.sk_x.fixed<32>(), ct_x);
    auto ss = combine(*ss_m, ss_x, ct_x, e.pk_x);
    wipe(ss_x);
    wipe(*ss_m);
    return ss;
}

}  // namespace wexa_crypto::xwing
