#include "wexa-crypto/src/x25519.hpp"

#include <sodium.h>

#include "wexa-crypto/src/sodium_init.hpp"

namespace wexa_crypto::x25519 {

Point x25519(Scalar scalar, PointView point) noexcept {
    detail::ensure_sodium();
    Point out;
    // libsodium refuses small-order points and an all-zero result. With a clamped scalar those are exactly
    // the cases where the true output is all zeros, so that is what the raw function returns.
    if (crypto_scalarmult_curve25519(out.data(), scalar.data(), point.data()) != 0) out.fill(0);
    return out;
}

Point x25519_base(Scalar scalar) noexcept {
    detail::ensure_sodium();
    Point out;
    if (crypto_scalarmult_curve25519_base(out.data(), scalar.data()) != 0) out.fill(0);
    return out;
}

}  // namespace wexa_crypto::x25519
