// Raw X25519 (RFC 7748). No check on the result: callers that must refuse the all-zero output do so
// themselves.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace wexa_crypto::x25519 {

inline constexpr std::size_t kSize = 32;

using Point = std::array<std::uint8_t, kSize>;
using Scalar = std::span<const std::uint8_t, kSize>;
using PointView = std::span<const std::uint8_t, kSize>;

// scalar * point, u-coordinates only. The scalar is clamped as the RFC says.
Point x25519(Scalar scalar, PointView point) noexcept;
// scalar * 9, the public key of a private scalar: through the fixed-base tables of Ed25519, about
// twice as fast as the ladder.
Point x25519_base(Scalar scalar) noexcept;

// The libraries that provide X25519, for the bench that compares them (X25519_*): x25519() runs on
// libsodium, the faster here. Every one gives the same bytes.
enum class Library { Sodium, OpenSsl };
Point x25519_with(Library library, Scalar scalar, PointView point) noexcept;
// The base multiplication by each library's ladder, beside x25519_base.
Point x25519_base_with(Library library, Scalar scalar) noexcept;

}  // namespace wexa_crypto::x25519
