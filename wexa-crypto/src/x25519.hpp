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
// scalar * 9, the public key of a private scalar.
Point x25519_base(Scalar scalar) noexcept;

}  // namespace wexa_crypto::x25519
