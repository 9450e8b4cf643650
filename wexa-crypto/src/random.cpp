#include "wexa-crypto/src/random.hpp"

#include <cstdlib>

#include <sodium.h>

#include "wexa-crypto/src/sodium_init.hpp"

namespace wexa_crypto {

namespace detail {
void ensure_sodium() noexcept {
    static const bool ready = [] {
        // Without a working random source nothing in this layer is safe to run.
        if (sodium_init() < 0) std::abort();
        return true;
    }();
    (void)ready;
}
}  // namespace detail

void random_bytes(std::span<std::uint8_t> out) noexcept {
    detail::ensure_sodium();
    if (!out.empty()) randombytes_buf(out.data(), out.size());
}

wexa_base::Bytes random(std::size_t size) {
    wexa_base::Bytes out(size);
    random_bytes(out);
    return out;
}

SecretBuffer random_secret(std::size_t size) {
    SecretBuffer out(size);
    random_bytes(out.span());
    return out;
}

}  // namespace wexa_crypto
