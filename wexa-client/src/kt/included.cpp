// Whether a device's attestation is provably in the key-transparency log, as linking and the
// re-admission of restored devices ask before they trust a new device.
#include "wexa-client/src/state/inner.hpp"

namespace wexa_client {

// Without witnesses there is no log to consult and the answer is yes. With witnesses nothing can be
// proven until the log checks exist: one forced round, then no.
bool Inner::kt_included(const wexa_proto::SignedAttestation&) {
    if (endpoints.witnesses.empty()) return true;
    (void)kt_round(true);
    return false;
}

}  // namespace wexa_client
