/*
 * Encodes each GroupInfo field except the signature, in wire order, for signing or verifying.
 */
#include "wexa-mls/src/group_info.hpp"

namespace wexa_mls {

Bytes GroupInfo::to_be_signed() const {
    tls::Writer w;
    tls::write(w, group_context);
    tls::write(w, extensions);
    w.opaque(confirmation_tag);
    w.u32(signer);
    return w.take();
}

}  // namespace wexa_mls
