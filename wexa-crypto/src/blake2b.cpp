/*
 * Computes unkeyed 64-byte BLAKE2b digests through libsodium, in one call or over successive
 * updates that share one hash state.
 */
#include "wexa-crypto/src/blake2b.hpp"

#include "wexa-crypto/src/secret.hpp"
#include "wexa-crypto/src/sodium_init.hpp"

namespace wexa_crypto {

static_assert(crypto_generichash_BYTES_MAX >= 64);

Blake2b512Digest blake2b512(wexa_base::ByteView data) noexcept {
    detail::ensure_sodium();  // selects the vectorised implementation
    Blake2b512Digest out;
    crypto_generichash(out.data(), out.size(), data.data(), data.size(), nullptr, 0);
    return out;
}

Blake2b512::Blake2b512() noexcept {
    detail::ensure_sodium();
    // The length given here must equal the digest size that finish asks for.
    crypto_generichash_init(&state_, nullptr, 0, 64);
}

Blake2b512::~Blake2b512() {
    // The state can hold buffered input, so it is wiped.
    wipe({reinterpret_cast<std::uint8_t*>(&state_), sizeof(state_)});
}

Blake2b512& Blake2b512::update(wexa_base::ByteView data) noexcept {
    crypto_generichash_update(&state_, data.data(), data.size());
    return *this;
}

Blake2b512Digest Blake2b512::finish() noexcept {
    Blake2b512Digest out;
    crypto_generichash_final(&state_, out.data(), out.size());
    // Finalising uses up the state; starting it again lets the object hash another message.
    crypto_generichash_init(&state_, nullptr, 0, 64);
    return out;
}

}  // namespace wexa_crypto
