/*
 * Encodes a Credential as a 16-bit type and the body that type selects, and answers small lookups
 * on extension and proposal types.
 */
#include "wexa-mls/src/credential.hpp"

namespace wexa_mls {

void Credential::tls_write(tls::Writer& w) const {
    w.u16(static_cast<std::uint16_t>(type));
    if (type == CredentialType::Basic) {
        w.opaque(identity);
    } else {
        tls::write(w, certificates);
    }
}

bool Credential::tls_read(tls::Reader& r) {
    std::uint16_t t = 0;
    if (!r.u16(t)) return false;
    switch (t) {
        case static_cast<std::uint16_t>(CredentialType::Basic):
            type = CredentialType::Basic;
            return r.opaque(identity);
        case static_cast<std::uint16_t>(CredentialType::X509):
            type = CredentialType::X509;
            return tls::read(r, certificates);
        // The body's layout depends on the type, so reading cannot go on past an unknown one.
        default:
            return r.fail("unknown credential type");
    }
}

// Returns the first match or null. The pointer refers into list and is lost when list reallocates.
const Extension* find_extension(const Extensions& list, std::uint16_t type) {
    for (const auto& e : list)
        if (e.type == type) return &e;
    return nullptr;
}

bool is_default_extension(std::uint16_t type) {
    return type >= 1 && type <= 5;
}
bool is_default_proposal(std::uint16_t type) {
    return type >= 1 && type <= 7;
}

}  // namespace wexa_mls
