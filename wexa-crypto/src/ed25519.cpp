#include "wexa-crypto/src/ed25519.hpp"

#include <algorithm>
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

// Deriving the public key costs a scalar multiplication, as much as the signature itself, and a
// device signs with the same few keys all the time. So the public keys of recently used seeds are
// kept, each under a keyed hash of its seed (the key is random for the process), never the seed.
class PublicKeyCache {
  public:
    PublicKey get(wexa_base::ByteView seed) {
        const Tag tag = tag_of(seed);
        for (const auto& e : entries_)
            if (e.used && sodium_memcmp(e.tag.data(), tag.data(), tag.size()) == 0) return e.pub;
        Entry& e = entries_[next_++ % entries_.size()];
        SecretBuffer expanded(crypto_sign_SECRETKEYBYTES);
        crypto_sign_seed_keypair(e.pub.data(), expanded.data(), seed.data());
        e.tag = tag;
        e.used = true;
        return e.pub;
    }

  private:
    using Tag = std::array<std::uint8_t, crypto_generichash_BYTES>;
    struct Entry {
        Tag tag{};
        PublicKey pub{};
        bool used = false;
    };

    static Tag tag_of(wexa_base::ByteView seed) {
        static const std::array<std::uint8_t, crypto_generichash_KEYBYTES> key = [] {
            std::array<std::uint8_t, crypto_generichash_KEYBYTES> k{};
            randombytes_buf(k.data(), k.size());
            return k;
        }();
        Tag t;
        crypto_generichash(t.data(), t.size(), seed.data(), seed.size(), key.data(), key.size());
        return t;
    }

    std::array<Entry, 8> entries_{};
    std::size_t next_ = 0;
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
    thread_local PublicKeyCache cache;
    const PublicKey pub = cache.get(seed);
    // libsodium's secret key is the seed followed by the public key.
    SecretBuffer expanded(crypto_sign_SECRETKEYBYTES);
    std::copy(seed.begin(), seed.end(), expanded.data());
    std::copy(pub.begin(), pub.end(), expanded.data() + kSeedSize);
    Signature sig;
    crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), expanded.data());
    return sig;
}

bool verify(wexa_base::ByteView pub, wexa_base::ByteView message, wexa_base::ByteView signature) noexcept {
    if (pub.size() != kPublicKeySize || signature.size() != kSignatureSize) return false;
    // libsodium is about twice as fast, and whatever it accepts passes the plain check too: it makes the
    // same cofactorless comparison, only refusing more (small-order keys and R values, which the plain
    // RFC 8032 check accepts). So only what it refuses goes on to OpenSSL for the verdict.
    detail::ensure_sodium();
    if (crypto_sign_verify_detached(signature.data(), message.data(), message.size(), pub.data()) == 0)
        return true;
    std::unique_ptr<EVP_PKEY, PkeyFree> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub.data(), pub.size()));
    if (!key) return false;
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
    return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) ==
           1;
}

}  // namespace wexa_crypto::ed25519
