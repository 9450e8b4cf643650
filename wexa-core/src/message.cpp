/*
 * Decodes MLS bytes and decides what they may be used as. parse_key_package builds on
 * decode_message and adds the suite, validation and credential checks, and key_package_identity
 * runs it with a provider made for that one call. classify decodes by itself, because it turns a
 * decoding failure into a kind instead of an error.
 */
#include "wexa-core/src/message.hpp"

#include "wexa-core/src/identity.hpp"
#include "wexa-mls/src/codec.hpp"

namespace wexa_core {

Result<wexa_mls::MlsMessage> decode_message(wexa_base::ByteView bytes) {
    auto msg = wexa_mls::decode<wexa_mls::MlsMessage>(bytes);
    if (!msg.ok()) return wexa_base::fail(encoding(msg.error()));
    return std::move(msg).value();
}

MessageKind classify(wexa_base::ByteView bytes) {
    auto msg = wexa_mls::decode<wexa_mls::MlsMessage>(bytes);
    if (!msg.ok()) return {MessageKind::Other{}};
    if (std::holds_alternative<wexa_mls::Welcome>(msg->body)) return {MessageKind::Welcome{}};
    if (const auto* pm = std::get_if<wexa_mls::PrivateMessage>(&msg->body))
        return {MessageKind::Group{pm->group_id}};
    if (const auto* pub = std::get_if<wexa_mls::PublicMessage>(&msg->body)) {
        return {MessageKind::Group{pub->content.group_id}};
    }
    return {MessageKind::Other{}};
}

Result<wexa_mls::KeyPackage> parse_key_package(const Provider& provider, wexa_base::ByteView bytes) {
    WEXA_TRY(auto msg, decode_message(bytes));
    auto* kp = std::get_if<wexa_mls::KeyPackage>(&msg.body);
    if (kp == nullptr) return wexa_base::fail(Error::Encoding{"expected a KeyPackage"});
    if (kp->cipher_suite != kSuite) return wexa_base::fail(Error::Ciphersuite{kp->cipher_suite});
    if (auto ok = wexa_mls::validate_key_package(*kp, kSuite, provider.now()); !ok.ok()) {
        return wexa_base::fail(mls(ok.error()));
    }
    // The views parse_identity returns point into a temporary string that is gone after this
    // statement, so only its success or failure is used here.
    WEXA_TRY_VOID(parse_identity(identity_text(kp->leaf_node.credential.identity)));
    return std::move(*kp);
}

Result<KeyPackageIdentity> key_package_identity(wexa_base::ByteView bytes) {
    WEXA_TRY(const auto provider, Provider::create());
    WEXA_TRY(auto kp, parse_key_package(provider, bytes));
    // The reference is computed from the package as a whole, so it has to come before the moves
    // below take the leaf's keys out of it.
    wexa_base::Bytes ref = wexa_mls::key_package_ref(provider.suite(), kp);
    return KeyPackageIdentity{identity_text(kp.leaf_node.credential.identity),
                              std::move(kp.leaf_node.signature_key), std::move(kp.leaf_node.encryption_key),
                              std::move(ref)};
}

}  // namespace wexa_core
