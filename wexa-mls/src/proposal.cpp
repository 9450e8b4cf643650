/*
 * Writes and reads proposals, PSK ids and the by-value-or-reference wrapper used in commits. Each
 * encoding starts with a type number that tells the reader which fields follow, and a number
 * outside the known set fails the read. Proposal picks its decoder from that number through
 * read_as, and ProposalOrRef nests a whole Proposal or holds the reference bytes.
 */
#include "wexa-mls/src/proposal.hpp"

namespace wexa_mls {

void PreSharedKeyId::tls_write(tls::Writer& w) const {
    w.u8(static_cast<std::uint8_t>(type));
    if (type == PskType::External) {
        w.opaque(psk_id);
    } else {
        w.u8(usage);
        w.opaque(psk_group_id);
        w.u64(psk_epoch);
    }
    w.opaque(psk_nonce);
}

bool PreSharedKeyId::tls_read(tls::Reader& r) {
    std::uint8_t t = 0;
    if (!r.u8(t)) return false;
    if (t == 1) {
        type = PskType::External;
        if (!r.opaque(psk_id)) return false;
    } else if (t == 2) {
        type = PskType::Resumption;
        if (!r.u8(usage) || !r.opaque(psk_group_id) || !r.u64(psk_epoch)) return false;
        // Usage is checked after the group id and epoch have been read, so on failure the object
        // already holds the new values.
        if (usage < 1 || usage > 3) return r.fail("unknown resumption usage");
    } else {
        return r.fail("unknown psk type");
    }
    return r.opaque(psk_nonce);
}

void Proposal::tls_write(tls::Writer& w) const {
    w.u16(static_cast<std::uint16_t>(type()));
    // The visitor encodes the same alternative that type() was computed from, so number and body
    // cannot disagree.
    std::visit([&](const auto& p) { tls::write(w, p); }, body);
}

namespace {
template <class T>
bool read_as(tls::Reader& r, Proposal& p) {
    // Decoding into a local leaves p.body as it was when the read fails.
    T v{};
    if (!tls::read(r, v)) return false;
    p.body = std::move(v);
    return true;
}
}  // namespace

bool Proposal::tls_read(tls::Reader& r) {
    std::uint16_t t = 0;
    if (!r.u16(t)) return false;
    // An unknown number may be cast too: it matches no case and drops out to the failure below.
    switch (static_cast<ProposalType>(t)) {
        case ProposalType::Add:
            return read_as<Add>(r, *this);
        case ProposalType::Update:
            return read_as<Update>(r, *this);
        case ProposalType::Remove:
            return read_as<Remove>(r, *this);
        case ProposalType::Psk:
            return read_as<PreSharedKey>(r, *this);
        case ProposalType::ReInit:
            return read_as<ReInit>(r, *this);
        case ProposalType::ExternalInit:
            return read_as<ExternalInit>(r, *this);
        case ProposalType::GroupContextExtensions:
            return read_as<GroupContextExtensions>(r, *this);
    }
    return r.fail("unknown proposal type");
}

void ProposalOrRef::tls_write(tls::Writer& w) const {
    if (const auto* p = std::get_if<Proposal>(&body)) {
        w.u8(1);
        tls::write(w, *p);
    } else {
        w.u8(2);
        w.opaque(std::get<Bytes>(body));
    }
}

bool ProposalOrRef::tls_read(tls::Reader& r) {
    std::uint8_t t = 0;
    if (!r.u8(t)) return false;
    if (t == 1) {
        Proposal p;
        if (!tls::read(r, p)) return false;
        body = std::move(p);
        return true;
    }
    if (t == 2) {
        Bytes ref;
        if (!r.opaque(ref)) return false;
        body = std::move(ref);
        return true;
    }
    return r.fail("unknown proposal-or-ref type");
}

}  // namespace wexa_mls
