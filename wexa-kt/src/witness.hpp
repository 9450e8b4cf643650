// Witness policy and the client's trusted view of the log: a head counts only when enough independent
// witnesses cosigned it, and a trusted head only moves forward along a consistent history.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "wexa-base/src/bytes.hpp"
#include "wexa-base/src/result.hpp"
#include "wexa-crypto/src/ed25519.hpp"
#include "wexa-kt/src/error.hpp"
#include "wexa-kt/src/log.hpp"
#include "wexa-proto/src/attestation.hpp"

namespace wexa_kt {

// The first 8 bytes of SHA-256 of the key, in lower-case hex: 16 characters.
std::string key_id(const wexa_crypto::ed25519::PublicKey& key);

class WitnessPolicy {
  public:
    // 1 <= quorum <= keys.size() is the caller's promise; anything else stops the program. A key given
    // twice is one witness.
    WitnessPolicy(const std::vector<wexa_crypto::ed25519::PublicKey>& keys, std::size_t quorum);

    // Counts distinct witnesses of the policy with a valid cosignature; bad or foreign cosignatures are
    // skipped, a malformed head fails at the first signature that would be checked.
    wexa_base::Result<void, Error> check(const CosignedTreeHead& cosigned) const;

    const std::map<std::string, wexa_crypto::ed25519::PublicKey>& witnesses() const { return witnesses_; }
    std::size_t quorum() const { return quorum_; }

  private:
    std::map<std::string, wexa_crypto::ed25519::PublicKey> witnesses_;
    std::size_t quorum_;
};

class ClientLogView {
  public:
    ClientLogView(std::optional<TreeHead> head, WitnessPolicy policy)
        : head_(std::move(head)), policy_(std::move(policy)) {}

    // Accepts a cosigned head that the witnesses vouch for and that extends the held one; on failure the
    // held head stays. The first head is taken on the witnesses' word alone.
    wexa_base::Result<void, Error> advance(const CosignedTreeHead& cosigned,
                                           const std::optional<ConsistencyBundle>& bundle);
    // Whether the attestation is a leaf under the held head; its home signature is the caller's check.
    wexa_base::Result<void, Error> check_included(const wexa_proto::SignedAttestation& attestation,
                                                  const InclusionBundle& bundle) const;

    const std::optional<TreeHead>& head() const { return head_; }
    const WitnessPolicy& policy() const { return policy_; }

  private:
    std::optional<TreeHead> head_;
    WitnessPolicy policy_;
};

}  // namespace wexa_kt
