#include "wexa-crypto/src/x25519.hpp"

#include <openssl/evp.h>
#include <sodium.h>

#include <memory>

#include "wexa-crypto/src/ed25519.hpp"
#include "wexa-crypto/src/secret.hpp"
#include "wexa-crypto/src/sodium_init.hpp"

namespace wexa_crypto::x25519 {
namespace {

constexpr Point kBasePoint{9};

Point sodium_x25519(Scalar scalar, PointView point) noexcept {
    detail::ensure_sodium();
    Point out;
    // libsodium refuses small-order points and an all-zero result. With a clamped scalar those are exactly
    // the cases where the true output is all zeros, so that is what the raw function returns.
    if (crypto_scalarmult_curve25519(out.data(), scalar.data(), point.data()) != 0) out.fill(0);
    return out;
}

struct X25519KeyFree {
    void operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }
};
struct X25519CtxFree {
    void operator()(EVP_PKEY_CTX* p) const noexcept { EVP_PKEY_CTX_free(p); }
};

// OpenSSL also refuses an all-zero result; the same zeros stand for it.
Point openssl_x25519(Scalar scalar, PointView point) noexcept {
    Point out{};
    std::unique_ptr<EVP_PKEY, X25519KeyFree> own(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, scalar.data(), scalar.size()));
    std::unique_ptr<EVP_PKEY, X25519KeyFree> peer(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, point.data(), point.size()));
    if (!own || !peer) return out;
    std::unique_ptr<EVP_PKEY_CTX, X25519CtxFree> ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
    std::size_t len = out.size();
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
        EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
        EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != out.size())
        out.fill(0);
    return out;
}

}  // namespace

Point x25519(Scalar scalar, PointView point) noexcept {
    return sodium_x25519(scalar, point);
}

Point x25519_base(Scalar scalar) noexcept {
    detail::ensure_sodium();
    std::array<std::uint8_t, kSize> clamped, edwards;
    std::copy(scalar.begin(), scalar.end(), clamped.begin());
    clamped[0] &= 248;
    clamped[31] &= 127;
    clamped[31] |= 64;
    // A clamped scalar is never a multiple of the group order, so the point is never the identity and
    // libsodium never refuses it.
    const bool refused = crypto_scalarmult_ed25519_base_noclamp(edwards.data(), clamped.data()) != 0;
    wipe(clamped);
    if (refused) return Point{};
    return ed25519::detail::montgomery_u(edwards);
}

Point x25519_with(Library library, Scalar scalar, PointView point) noexcept {
    return library == Library::OpenSsl ? openssl_x25519(scalar, point) : sodium_x25519(scalar, point);
}

Point x25519_base_with(Library library, Scalar scalar) noexcept {
    return x25519_with(library, scalar, kBasePoint);
}

}  // namespace wexa_crypto::x25519
