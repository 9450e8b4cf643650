/*
 * Holds a device's identity, signing key and storage, and performs the operations that create,
 * join, open and delete its groups. A device is either created with a new key or restored from a
 * snapshot, and both ways end in the same assembly step. Key packages leave their private part in
 * storage, where a later Welcome finds it; opening a Welcome only reads, and joining then stores
 * the group and uses up the package. Conversations get their own group object, while the storage
 * they write to belongs to the device, so the device must outlive their use of it.
 */
#include "wexa-core/src/device.hpp"

#include "wexa-core/src/identity.hpp"
#include "wexa-core/src/provider.hpp"
#include "wexa-core/src/snapshot.hpp"
#include "wexa-mls/src/framing.hpp"

namespace wexa_core {

// Held through a unique_ptr, so moving a Device moves only the pointer and references to the
// provider or signer stay valid. A moved-from Device has no state, and its accessors must not be
// called.
struct Device::State {
    std::string identity;
    Provider provider;
    wexa_mls::SignatureKeyPair signer;
    wexa_mls::Credential credential;
};

// The credential is built first because the next statement moves identity away.
Device::Device(std::string identity, Provider provider, wexa_mls::SignatureKeyPair signer) {
    auto credential = wexa_mls::Credential::basic(wexa_base::to_bytes(identity));
    s_ = std::make_unique<State>(
        State{std::move(identity), std::move(provider), std::move(signer), std::move(credential)});
}

// The special members are defaulted here, after State is defined, because unique_ptr needs the
// complete type to destroy it.
Device::Device(Device&&) noexcept = default;
Device& Device::operator=(Device&&) noexcept = default;
Device::~Device() = default;

const std::string& Device::identity() const {
    return s_->identity;
}
const wexa_base::Bytes& Device::signature_key() const {
    return s_->signer.public_key;
}
const wexa_mls::Credential& Device::credential() const {
    return s_->credential;
}
Provider& Device::provider() {
    return s_->provider;
}
const Provider& Device::provider() const {
    return s_->provider;
}
const wexa_mls::SignatureKeyPair& Device::signer() const {
    return s_->signer;
}

// The credential always comes from the identity given here, never from storage.
Device Device::assemble(std::string_view identity, Provider provider, wexa_mls::SignatureKeyPair signer) {
    return Device(std::string(identity), std::move(provider), std::move(signer));
}

// The identity is checked before any key is made. The new signing key goes into storage at once,
// so an exported state contains it and restore can find it again by its public key.
Result<Device> Device::create(std::string_view identity) {
    WEXA_TRY_VOID(parse_identity(identity));
    WEXA_TRY(auto provider, Provider::create());
    auto signer = provider.suite().generate_signature_key();
    // Key generation reports failure through an empty public key, not through a Result.
    if (signer.public_key.empty()) return wexa_base::fail(Error::Mls{"signature key generation failed"});
    wexa_mls::store_signature_key(provider.storage(), signer);
    return assemble(identity, std::move(provider), std::move(signer));
}

// The snapshot replaces everything in the fresh provider's storage. The public key given here
// selects the signing key to load from it; a snapshot without that key is refused, whatever the
// reason the load gave.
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

// Only storage entries are encoded. The identity and the public signature key are not added, so
// the caller keeps both to pass to restore.
Result<wexa_base::Bytes> Device::export_state() const {
    return encode_state(s_->provider.storage().entries());
}

// The qualified name is needed: inside the class, plain fingerprint would find this method and not
// the free function.
std::string Device::fingerprint() const {
    return wexa_core::fingerprint(s_->signer.public_key);
}

// Each call builds and stores another package, which stays until a join uses it up.
Result<wexa_base::Bytes> Device::key_package() {
    const std::uint64_t now = s_->provider.now();
    wexa_mls::KeyPackageOptions options;
    options.capabilities = wexa_mls::default_capabilities({kSuite});
    // The window opens before now, so a peer whose clock runs somewhat behind still finds the
    // package valid.
    options.lifetime = {now - kLifetimeBefore, now + kLifetimeAfter};
    WEXA_TRY(auto bundle, lift(wexa_mls::build_key_package(s_->provider.suite(), s_->credential, s_->signer,
                                                           std::move(options))));
    // The private part is stored before the public part is returned, since a Welcome for this
    // package can be opened only with it.
    wexa_mls::store_key_package(s_->provider.storage(), s_->provider.suite(), bundle);
    return wexa_mls::encode(wexa_mls::MlsMessage{wexa_mls::kMls10, std::move(bundle.key_package)});
}

// The label is part of what is signed, so a signature made under one label does not verify under
// another.
Result<wexa_base::Bytes> Device::sign_statement(std::string_view label, wexa_base::ByteView content) const {
    return lift(s_->provider.suite().sign_with_label(s_->signer.private_key.view(), label, content));
}

// The key to check against comes from the caller, so statements of other devices can be verified;
// this device supplies only the cipher suite.
bool Device::verify_statement(wexa_base::ByteView signature_key, std::string_view label,
                              wexa_base::ByteView content, wexa_base::ByteView signature) const {
    return s_->provider.suite().verify_with_label(signature_key, label, content, signature);
}

}  // namespace wexa_core

// Groups. The definitions live here, beside the device's other storage-changing operations; a
// conversation is always opened from what the storage holds.
#include "wexa-core/src/conversation.hpp"
#include "wexa-core/src/group_store.hpp"
#include "wexa-core/src/message.hpp"
#include "wexa-crypto/src/random.hpp"

namespace wexa_core {

inline constexpr std::size_t kRandomGroupIdSize = 32;

// An id already in use is refused before anything is created. The group starts with this device as
// its only member.
Result<Conversation> Device::create_group(wexa_base::Bytes group_id) {
    auto& storage = s_->provider.storage();
    if (group_store::exists(storage, group_id)) return wexa_base::fail(Error::Mls{"group already exists"});
    const std::uint64_t now = s_->provider.now();
    wexa_mls::LeafNode leaf;
    leaf.credential = s_->credential;
    leaf.capabilities = wexa_mls::default_capabilities({kSuite});
    leaf.lifetime = {now - kLifetimeBefore, now + kLifetimeAfter};
    WEXA_TRY(auto group, lift(wexa_mls::Group::create(s_->provider.suite(), std::move(group_id),
                                                      std::move(leaf), s_->signer)));
    // group_id was moved into the group above, so from here on the id is read from the group.
    // Leftover records under that id are cleared before the first state is written.
    group_store::erase(storage, group.group_id());
    group_store::Writes w(group.group_id());
    w.current(group);
    w.apply(storage);
    return Conversation(std::move(group), false);
}

Result<Conversation> Device::create_conversation() {
    return create_group(wexa_crypto::random(kRandomGroupIdSize));
}

// Accepts ids of 1 to 255 bytes; an empty id and one of 256 bytes are both refused.
Result<Conversation> Device::create_conversation_with_id(wexa_base::ByteView group_id) {
    if (group_id.empty() || group_id.size() > 255) return wexa_base::fail(Error::Mls{"group id length"});
    return create_group(wexa_base::Bytes(group_id.begin(), group_id.end()));
}

// Storage is only read, so a Welcome can be opened, looked at and dropped without effect.
Result<Joining> Device::open_welcome(wexa_base::ByteView bytes) const {
    WEXA_TRY(auto msg, decode_message(bytes));
    const auto* welcome = std::get_if<wexa_mls::Welcome>(&msg.body);
    if (welcome == nullptr) return wexa_base::fail(Error::Encoding{"expected a Welcome"});
    if (welcome->cipher_suite != kSuite) return wexa_base::fail(Error::Ciphersuite{welcome->cipher_suite});
    const auto& storage = s_->provider.storage();
    std::optional<wexa_mls::KeyPackageBundle> bundle;
    wexa_base::Bytes ref;
    // A reference that does not load just means that entry is for someone else. With recipients
    // r1, r2 and r3 and only r2 stored here, r1 is passed over, r2 is taken and r3 is not looked
    // at.
    for (auto& r : wexa_mls::Group::welcome_recipients(*welcome)) {
        if (auto b = wexa_mls::load_key_package(storage, r); b.ok()) {
            bundle = std::move(b).value();
            ref = std::move(r);
            break;
        }
    }
    if (!bundle)
        return wexa_base::fail(Error::Mls{"welcome is not addressed to a key package of this device"});
    WEXA_TRY(auto group, lift(wexa_mls::Group::join(*welcome, *bundle)));
    return Joining(std::move(group), std::move(ref));
}

// Takes the Joining by value because its group is moved into the returned conversation.
Result<Conversation> Device::join(Joining joining) {
    auto& storage = s_->provider.storage();
    wexa_mls::Group& group = joining.group_;
    // A re-added device replaces whatever it kept of the group before.
    group_store::erase(storage, group.group_id());
    group_store::Writes w(group.group_id());
    w.current(group);
    w.apply(storage);
    // The package goes only after the group is stored. Opening the same Welcome again then no
    // longer finds it.
    wexa_mls::delete_key_package(storage, joining.ref_);
    return Conversation(std::move(group), false);
}

Result<Conversation> Device::join(wexa_base::ByteView bytes) {
    WEXA_TRY(auto joining, open_welcome(bytes));
    return join(std::move(joining));
}

bool Device::holds(wexa_base::ByteView group_id) const {
    return group_store::exists(s_->provider.storage(), group_id);
}

// Each call loads a separate group, so a change made through one Conversation does not show in
// another that is already open. The pending flag comes from storage, which lets a commit staged
// before an export still be confirmed or discarded after a restore.
Result<Conversation> Device::conversation(wexa_base::ByteView group_id) {
    const auto& storage = s_->provider.storage();
    WEXA_TRY(auto group, group_store::load(storage, group_id));
    // A group that is not stored loads as an empty optional without an error, which keeps it apart
    // from a record that could not be read.
    if (!group) return wexa_base::fail(Error::NoSuchConversation{});
    return Conversation(std::move(*group), group_store::has_pending(storage, group_id));
}

// Removes the stored records only; the Conversation object keeps its group in memory and should be
// dropped by the caller.
Status Device::delete_conversation(const Conversation& conversation) {
    group_store::erase(s_->provider.storage(), conversation.id());
    return {};
}

}  // namespace wexa_core
