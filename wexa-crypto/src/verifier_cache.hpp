// Emptying the process-wide cache of verification tables, so that a benchmark's receiver starts as a
// new process would, with no key seen; and waiting until the keys seen so far have their tables.
#pragma once

namespace wexa_crypto::ed25519::detail {

void clear_verifier_cache();
void settle_verifier_cache();

}  // namespace wexa_crypto::ed25519::detail
