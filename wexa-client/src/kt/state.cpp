/*
 * Turns an attestation into its lookup key in the log, and a list of witnesses into a policy built
 * from the keys that pass every check.
 */
#include <algorithm>
#include <cstring>

#include "wexa-client/src/kt/kt.hpp"
#include "wexa-client/src/records/kt/state.hpp"
#include "wexa-crypto/src/hash.hpp"
#include "wexa-proto/src/encoding.hpp"
#include "wexa-proto/src/point.hpp"

namespace wexa_client::kt {

std::string leaf_hash(const wexa_proto::SignedAttestation& attestation) {
    return wexa_proto::b64(wexa_crypto::sha256(wexa_base::as_bytes(wexa_kt::Leaf{attestation}.bytes())));
}

std::optional<wexa_kt::WitnessPolicy> policy(const std::vector<net::Witness>& witnesses,
                                             std::uint64_t quorum) {
    std::vector<wexa_crypto::ed25519::PublicKey> keys;
    for (const auto& w : witnesses) {
        auto bytes = wexa_proto::unb64(w.key);
        if (!bytes || bytes->size() != wexa_crypto::ed25519::kPublicKeySize) continue;
        if (!wexa_proto::is_ed25519_point(*bytes)) continue;
        wexa_crypto::ed25519::PublicKey key;
        std::memcpy(key.data(), bytes->data(), key.size());
        // The id is recomputed from the key bytes, so an entry whose kid belongs to another key is
        // skipped like an undecodable one.
        if (wexa_kt::key_id(key) != w.kid) continue;
        keys.push_back(key);
    }
    if (keys.empty()) return std::nullopt;
    // The minimum is taken in 64 bits before narrowing. With three usable keys, a quorum of 0
    // gives 1, 2 stays 2 and 5 gives 3.
    const std::size_t q =
        quorum == 0 ? 1 : static_cast<std::size_t>(std::min<std::uint64_t>(quorum, keys.size()));
    return wexa_kt::WitnessPolicy(keys, q);
}

}  // namespace wexa_client::kt
