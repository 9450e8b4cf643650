#include "wexa-crypto/src/ed25519.hpp"

#include <memory>

#include <openssl/evp.h>
#include <sodium.h>

#include "wexa-crypto/src/random.hpp"
#include "wexa-crypto/src/sodium_init.hpp"

namespace wexa_crypto::ed25519 {

namespace {

struct PkeyFree {
    void operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* p) const noexcept { EVP_MD_CTX_free(p); }
};

}  // namespace

wexa_base::Result<KeyPair, Error> from_seed(wexa_base::ByteView seed) {
    if (seed.size() != kSeedSize) return wexa_base::fail(Error::BadKeyLength);
    detail::ensure_sodium();
    KeyPair kp{SecretBuffer(seed), {}};
    SecretBuffer expanded(crypto_sign_SECRETKEYBYTES);
    crypto_sign_seed_keypair(kp.pub.data(), expanded.data(), seed.data());
    return kp;
}

KeyPair generate() {
    auto seed = random_secret(kSeedSize);
    return std::move(from_seed(seed).value());
}

wexa_base::Result<Signature, Error> sign(wexa_base::ByteView seed, wexa_base::ByteView message) {
    if (seed.size() != kSeedSize) return wexa_base::fail(Error::BadKeyLength);
    detail::ensure_sodium();
    PublicKey pub;
    SecretBuffer expanded(crypto_sign_SECRETKEYBYTES);
    crypto_sign_seed_keypair(pub.data(), expanded.data(), seed.data());
    Signature sig;
    crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), expanded.data());
    return sig;
}

bool verify(wexa_base::ByteView pub, wexa_base::ByteView message, wexa_base::ByteView signature) noexcept {
    if (pub.size() != kPublicKeySize || signature.size() != kSignatureSize) return false;
    // OpenSSL rather than libsodium: libsodium also rejects small-order keys and R values, which the
    // plain RFC 8032 check accepts.
    std::unique_ptr<EVP_PKEY, PkeyFree> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub.data(), pub.size()));
    if (!key) return false;
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
    return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) ==
           1;
}

}  // namespace wexa_crypto::ed25519
