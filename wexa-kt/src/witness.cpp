/*
 * Decides which tree heads a client accepts. WitnessPolicy counts distinct witnesses with a valid
 * cosignature over the bytes from cosign_bytes; ClientLogView asks it first, then demands
 * consistency with the held head, and only then replaces that head. Inclusion checks run against
 * whichever head is held at that moment.
 */
#include "wexa-kt/src/witness.hpp"

#include <cstdio>
#include <cstdlib>
#include <set>

#include "wexa-base/src/encoding.hpp"
#include "wexa-crypto/src/hash.hpp"
#include "wexa-proto/src/encoding.hpp"

namespace wexa_kt {

std::string key_id(const wexa_crypto::ed25519::PublicKey& key) {
    const auto digest = wexa_crypto::sha256(key);
    return wexa_base::hex(wexa_base::ByteView(digest.data(), 8));
}

WitnessPolicy::WitnessPolicy(const std::vector<wexa_crypto::ed25519::PublicKey>& keys, std::size_t quorum)
    : quorum_(quorum) {
    if (quorum < 1 || quorum > keys.size()) {
        std::fputs("quorum must be between 1 and the number of witnesses\n", stderr);
        std::abort();
    }
    for (const auto& k : keys) witnesses_.emplace(key_id(k), k);
}

wexa_base::Result<void, Error> WitnessPolicy::check(const CosignedTreeHead& cosigned) const {
    // A set of key ids, so a witness that signs twice, even with different timestamps, counts
    // once.
    std::set<std::string> counted;
    for (const auto& c : cosigned.cosignatures) {
        const auto witness = witnesses_.find(c.witness);
        if (witness == witnesses_.end()) continue;
        const auto sig = wexa_proto::unb64(c.sig);
        if (!sig.ok() || sig->size() != wexa_crypto::ed25519::kSignatureSize) continue;
        // Each cosignature carries its own timestamp, so the message is rebuilt for each one.
        WEXA_TRY(const auto message, cosign_bytes(cosigned.head, c.timestamp));
        if (wexa_crypto::ed25519::verify(witness->second, message, *sig)) counted.insert(c.witness);
    }
    if (counted.size() < quorum_) return wexa_base::fail(Error(Error::Quorum{counted.size(), quorum_}));
    return {};
}

wexa_base::Result<void, Error> ClientLogView::advance(const CosignedTreeHead& cosigned,
                                                      const std::optional<ConsistencyBundle>& bundle) {
    WEXA_TRY_VOID(policy_.check(cosigned));
    if (head_) {
        // Without a bundle an empty proof stands in. That is enough for an unchanged head or a
        // held head of size 0; a grown tree fails.
        const ConsistencyBundle none{head_->size, cosigned.head.size, ""};
        WEXA_TRY_VOID(verify_consistency(*head_, cosigned.head, bundle ? *bundle : none));
    }
    head_ = cosigned.head;
    return {};
}

wexa_base::Result<void, Error> ClientLogView::check_included(const wexa_proto::SignedAttestation& attestation,
                                                             const InclusionBundle& bundle) const {
    // With no head held yet there is no root to check against, so the answer is a failed
    // inclusion.
    if (!head_) return wexa_base::fail(Error(Error::InclusionFailed{}));
    return verify_inclusion(*head_, Leaf{attestation}, bundle);
}

}  // namespace wexa_kt
