#include "wexa-crypto/src/secret.hpp"

#include <sodium.h>

namespace wexa_crypto {

void wipe(std::span<std::uint8_t> bytes) noexcept {
    if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
}

bool ct_equal(wexa_base::ByteView a, wexa_base::ByteView b) noexcept {
    if (a.size() != b.size()) return false;
    std::uint8_t diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<std::uint8_t>(a[i] ^ b[i]);
    // Keep the compiler from turning the accumulation into an early exit.
    volatile std::uint8_t sink = diff;
    return sink == 0;
}

void SecretBuffer::assign(wexa_base::ByteView bytes) {
    clear();
    bytes_.assign(bytes.begin(), bytes.end());
}

void SecretBuffer::resize(std::size_t size) {
    if (size < bytes_.size()) wipe(std::span<std::uint8_t>(bytes_).subspan(size));
    bytes_.resize(size, 0);
}

void SecretBuffer::clear() noexcept {
    // Wipe the spare capacity too: it may hold bytes left by an earlier shrink.
    if (bytes_.capacity() != 0) wipe({bytes_.data(), bytes_.capacity()});
    bytes_.clear();
}

}  // namespace wexa_crypto
