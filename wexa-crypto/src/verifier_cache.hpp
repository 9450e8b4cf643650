// Emptying the process-wide cache of verification tables, so that a benchmark's receiver starts as a
// new process would, with no key seen.
#pragma once

namespace wexa_crypto::ed25519::detail {

void clear_verifier_cache();

}  // namespace wexa_crypto::ed25519::detail
