#include "wexa-core/src/device.hpp"

#include "wexa-core/src/identity.hpp"
#include "wexa-core/src/snapshot.hpp"
#include "wexa-mls/src/framing.hpp"

namespace wexa_core {

Device::Device(std::string identity, Provider provider, wexa_mls::SignatureKeyPair signer)
    : identity_(std::move(identity)),
      provider_(std::move(provider)),
      signer_(std::move(signer)),
      credential_(wexa_mls::Credential::basic(wexa_base::to_bytes(identity_))) {}

// The credential always comes from the identity given here, never from storage.
Device Device::assemble(std::string_view identity, Provider provider, wexa_mls::SignatureKeyPair signer) {
    return Device(std::string(identity), std::move(provider), std::move(signer));
}

Result<Device> Device::create(std::string_view identity) {
    WEXA_TRY_VOID(parse_identity(identity));
    WEXA_TRY(auto provider, Provider::create());
    auto signer = provider.suite().generate_signature_key();
    if (signer.public_key.empty()) return wexa_base::fail(Error::Mls{"signature key generation failed"});
    wexa_mls::store_signature_key(provider.storage(), signer);
    return assemble(identity, std::move(provider), std::move(signer));
}

Result<Device> Device::restore(std::string_view identity, wexa_base::ByteView signature_public_key,
                               wexa_base::ByteView snapshot) {
    WEXA_TRY_VOID(parse_identity(identity));
    WEXA_TRY(auto provider, Provider::create());
    WEXA_TRY(auto entries, decode_state(snapshot));
    provider.storage().replace(std::move(entries));
    auto signer = wexa_mls::load_signature_key(provider.storage(), provider.suite(), signature_public_key);
    if (!signer.ok()) return wexa_base::fail(Error::CryptoProvider{"signature key not in restored state"});
    return assemble(identity, std::move(provider), std::move(signer).value());
}

Result<wexa_base::Bytes> Device::export_state() const {
    return encode_state(provider_.storage().entries());
}

std::string Device::fingerprint() const {
    return wexa_core::fingerprint(signer_.public_key);
}

Result<wexa_base::Bytes> Device::key_package() {
    const std::uint64_t now = provider_.now();
    wexa_mls::KeyPackageOptions options;
    options.capabilities = wexa_mls::default_capabilities({kSuite});
    options.lifetime = {now - kLifetimeBefore, now + kLifetimeAfter};
    WEXA_TRY(auto bundle,
             lift(wexa_mls::build_key_package(provider_.suite(), credential_, signer_, std::move(options))));
    wexa_mls::store_key_package(provider_.storage(), provider_.suite(), bundle);
    return wexa_mls::encode(wexa_mls::MlsMessage{wexa_mls::kMls10, std::move(bundle.key_package)});
}

}  // namespace wexa_core
