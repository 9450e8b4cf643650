#include "wexa-crypto/src/hash.hpp"

#include <openssl/evp.h>

#include "wexa-crypto/src/secret.hpp"

namespace wexa_crypto {

namespace {
template <class T>
void wipe_object(T& t) noexcept {
    wipe({reinterpret_cast<std::uint8_t*>(&t), sizeof(T)});
}
// Past a few blocks OpenSSL's SHA-256, which uses the CPU's SHA instructions where there are any, is
// several times faster than libsodium's; a commit to a big group is hashed whole more than once.
constexpr std::size_t kLargeInput = 4096;

const EVP_MD* openssl_sha256() noexcept {
    static const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return md;
}
}  // namespace

Sha256Digest sha256(wexa_base::ByteView data) noexcept {
    Sha256Digest out;
    if (data.size() >= kLargeInput) {
        unsigned int len = 0;
        if (const EVP_MD* md = openssl_sha256();
            md && EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) == 1 &&
            len == out.size())
            return out;
    }
    crypto_hash_sha256(out.data(), data.data(), data.size());
    return out;
}

Sha512Digest sha512(wexa_base::ByteView data) noexcept {
    Sha512Digest out;
    crypto_hash_sha512(out.data(), data.data(), data.size());
    return out;
}

Sha256::Sha256() noexcept {
    crypto_hash_sha256_init(&state_);
}
Sha256::~Sha256() {
    wipe_object(state_);
}
Sha256& Sha256::update(wexa_base::ByteView data) noexcept {
    crypto_hash_sha256_update(&state_, data.data(), data.size());
    return *this;
}
Sha256Digest Sha256::finish() noexcept {
    Sha256Digest out;
    crypto_hash_sha256_final(&state_, out.data());
    crypto_hash_sha256_init(&state_);
    return out;
}

Sha512::Sha512() noexcept {
    crypto_hash_sha512_init(&state_);
}
Sha512::~Sha512() {
    wipe_object(state_);
}
Sha512& Sha512::update(wexa_base::ByteView data) noexcept {
    crypto_hash_sha512_update(&state_, data.data(), data.size());
    return *this;
}
Sha512Digest Sha512::finish() noexcept {
    Sha512Digest out;
    crypto_hash_sha512_final(&state_, out.data());
    crypto_hash_sha512_init(&state_);
    return out;
}

Sha256Digest hmac_sha256(wexa_base::ByteView key, wexa_base::ByteView message) noexcept {
    // libsodium's HMAC-SHA256 state takes keys of any length (long keys are hashed first).
    crypto_auth_hmacsha256_state st;
    crypto_auth_hmacsha256_init(&st, key.data(), key.size());
    crypto_auth_hmacsha256_update(&st, message.data(), message.size());
    Sha256Digest out;
    crypto_auth_hmacsha256_final(&st, out.data());
    wipe_object(st);
    return out;
}

}  // namespace wexa_crypto
