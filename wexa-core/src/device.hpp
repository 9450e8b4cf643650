// This device's MLS identity (device id, signature key, basic credential) and the storage that holds
// the state of every group it is in. Groups are opened afresh from storage for each use.
#pragma once

#include <string>
#include <string_view>

#include "wexa-core/src/provider.hpp"
#include "wexa-mls/src/credential.hpp"

namespace wexa_core {

// Key packages and a creator's own leaf are valid from an hour back (clock skew) to 84 days ahead.
inline constexpr std::uint64_t kLifetimeBefore = 3600;
inline constexpr std::uint64_t kLifetimeAfter = 7'257'600;

class Device {
  public:
    // A device with a fresh signature key pair, stored under its public key.
    static Result<Device> create(std::string_view identity);
    // A device whose storage holds exactly the snapshot's entries, labelled with `identity`.
    static Result<Device> restore(std::string_view identity, wexa_base::ByteView signature_public_key,
                                  wexa_base::ByteView snapshot);

    Device(Device&&) noexcept = default;
    Device& operator=(Device&&) noexcept = default;

    Result<wexa_base::Bytes> export_state() const;

    const std::string& identity() const { return identity_; }
    const wexa_base::Bytes& signature_key() const { return signer_.public_key; }
    std::string fingerprint() const;
    const wexa_mls::Credential& credential() const { return credential_; }

    // One new key package as MLSMessage bytes; its private keys stay in storage until a Welcome uses them.
    Result<wexa_base::Bytes> key_package();

    Provider& provider() { return provider_; }
    const Provider& provider() const { return provider_; }
    const wexa_mls::SignatureKeyPair& signer() const { return signer_; }

  private:
    Device(std::string identity, Provider provider, wexa_mls::SignatureKeyPair signer);
    static Device assemble(std::string_view identity, Provider provider, wexa_mls::SignatureKeyPair signer);

    std::string identity_;
    Provider provider_;
    wexa_mls::SignatureKeyPair signer_;
    wexa_mls::Credential credential_;
};

}  // namespace wexa_core
