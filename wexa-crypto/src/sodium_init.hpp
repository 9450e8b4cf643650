// libsodium must be initialised once before its randomness and its CPU-dispatched primitives are used.
#pragma once

namespace wexa_crypto::detail {

void ensure_sodium() noexcept;

}  // namespace wexa_crypto::detail
