/*
 * Carries one MLS group through membership changes and messages, holding the in-memory group and
 * the device's storage in step. A membership change is checked, staged on a copy of the group and
 * stored beside the current state; the caller then sends the commit and either confirms it, which
 * makes the stored successor current, or discards it. Incoming messages are routed by epoch: older
 * ones are read against a stored past epoch, the rest go to the live group. The pending flag ties
 * the two halves together, since it blocks a second staging and is cleared by confirm, by discard
 * or by another member's commit.
 */
#include "wexa-core/src/conversation.hpp"

#include <algorithm>

#include "wexa-core/src/group_store.hpp"
#include "wexa-core/src/identity.hpp"
#include "wexa-core/src/message.hpp"

namespace wexa_core {
namespace {

// Built once on first use and shared by sending, receiving and late receiving, so the three paths
// work under the same ratchet limits.
const wexa_mls::GroupConfig& config() {
    static const wexa_mls::GroupConfig c{wexa_mls::RatchetLimits{5, 1000}, 256};
    return c;
}

// Names reported to callers, whether in member lists, as senders or as welcomers, go through this
// one conversion, so they can be compared with each other.
std::string leaf_identity(const wexa_mls::LeafNode& leaf) {
    return identity_text(leaf.credential.identity);
}

// Used only for error text. The switch has no default, and a value outside the three cases falls
// through to "Unknown" instead of running off the end.
const char* content_type_name(wexa_mls::ContentType t) {
    switch (t) {
        case wexa_mls::ContentType::Application:
            return "ApplicationMessage";
        case wexa_mls::ContentType::Proposal:
            return "Proposal";
        case wexa_mls::ContentType::Commit:
            return "Commit";
    }
    return "Unknown";
}

// Keeps the newest epochs, oldest first.
Error echoed(wexa_mls::ContentType type) {
    return Error::Mls{fmt::format("unexpected own message echoed back: {}", content_type_name(type))};
}

// Built as the engine's own State error and passed through mls(), the conversion also used for
// failures of receive, so callers see one kind of error for both.
Status inactive_error() {
    return wexa_base::fail(mls(wexa_mls::Error{wexa_mls::Errc::State, "group is inactive", 0}));
}

}  // namespace

// Blank leaves are skipped, so a position in the result is not a leaf index: with "a" at leaf 0,
// leaf 1 blank and "b" at leaf 2, "b" comes back at position 1.
std::vector<MemberKey> Conversation::member_keys() const {
    std::vector<MemberKey> out;
    const auto& tree = group_.tree();
    for (wexa_mls::LeafIndex i = 0; i < tree.leaf_count(); ++i) {
        if (const auto* leaf = tree.leaf(i))
            out.push_back(MemberKey{leaf_identity(*leaf), leaf->signature_key});
    }
    return out;
}

// Identity and key must match on the same leaf; an identity on one leaf and the key on another do
// not count. The four-iterator std::equal also compares lengths, so a key that is only a prefix of
// the leaf's key is no match.
bool Conversation::leaf_has(std::string_view identity, wexa_base::ByteView encryption_key) const {
    const auto& tree = group_.tree();
    for (wexa_mls::LeafIndex i = 0; i < tree.leaf_count(); ++i) {
        const auto* leaf = tree.leaf(i);
        if (leaf && leaf_identity(*leaf) == identity &&
            std::equal(leaf->encryption_key.begin(), leaf->encryption_key.end(), encryption_key.begin(),
                       encryption_key.end()))
            return true;
    }
    return false;
}

// Sorting gives up leaf order, which makes the list depend only on who is in the group and not on
// where they sit in the tree.
std::vector<std::string> Conversation::members() const {
    std::vector<std::string> out;
    for (auto& m : member_keys()) out.push_back(std::move(m.identity));
    // std::string compares as unsigned bytes through char_traits<char>.
    std::sort(out.begin(), out.end());
    return out;
}

// An empty string stands both for a group that records no welcomer and for a recorded leaf that is
// now blank.
std::string Conversation::welcomer() const {
    const auto at = group_.welcomer();
    if (!at) return {};
    const auto* leaf = group_.tree().leaf(*at);
    return leaf ? leaf_identity(*leaf) : std::string();
}

std::optional<MemberKey> Joining::welcomer() const {
    const auto at = group_.welcomer();
    const auto* leaf = at ? group_.tree().leaf(*at) : nullptr;
    if (!leaf) return std::nullopt;
    return MemberKey{leaf_identity(*leaf), leaf->signature_key};
}

// Expects that nothing is pending; replace and refresh check this before they call. The successor
// is kept only in storage, while group_ stays in the old epoch with one handshake key spent. A
// commit staged in epoch 7 therefore carries epoch 7, and epoch() keeps returning 7 until confirm.
Result<Commit> Conversation::stage(Device& device, const std::vector<wexa_mls::KeyPackage>& adds,
                                   const std::vector<wexa_mls::LeafIndex>& removes) {
    const std::uint64_t epoch = group_.epoch();
    // Committing consumes a handshake key of the current epoch, so work on a copy until both states
    // are written together.
    wexa_mls::Group current = group_;
    // A failure here returns before storage or group_ is touched, so the caller can simply try
    // again.
    WEXA_TRY(auto out, lift(current.commit(device.signer(), adds, removes, device.provider().now())));
    Commit staged{wexa_mls::encode(out.commit), std::nullopt, epoch};
    if (out.welcome) {
        // The Welcome carries the whole tree: room for it up front rather than regrowing.
        const auto& welcome = std::get<wexa_mls::Welcome>(out.welcome->body);
        wexa_mls::tls::Writer w;
        // A size estimate, not a limit: a Welcome with 2 secrets reserves the length of its
        // encrypted group info plus 2048 * 3 = 6144 bytes.
        w.reserve(welcome.encrypted_group_info.size() + 2048 * (welcome.secrets.size() + 1));
        wexa_mls::tls::write(w, *out.welcome);
        staged.welcome = w.take();
    }
    // The advanced current state and the staged successor go out in one batch. If only the
    // successor were stored, a reloaded group would use the spent handshake key again. Older
    // staged records are dropped before the new ones are added.
    auto& storage = device.provider().storage();
    group_store::Writes w(current.group_id());
    w.current_state(current);
    w.drop_pending(storage);
    w.pending(out.successor, current);
    w.apply(storage);
    // Assigned only after the batch is applied, so memory never runs ahead of storage.
    group_ = std::move(current);
    pending_ = true;
    return staged;
}

Result<Commit> Conversation::add(Device& device, const std::vector<wexa_base::Bytes>& key_packages) {
    return replace(device, key_packages, {});
}

Result<Commit> Conversation::remove(Device& device, const std::vector<std::string>& identities) {
    return replace(device, {}, identities);
}

// Every key package and identity is resolved before stage runs, so one bad package or unknown
// identity fails the whole call with group_ unchanged.
Result<Commit> Conversation::replace(Device& device, const std::vector<wexa_base::Bytes>& key_packages,
                                     const std::vector<std::string>& identities) {
    if (pending_) return wexa_base::fail(Error::CommitPending{});
    std::vector<wexa_mls::KeyPackage> adds;
    for (const auto& bytes : key_packages) {
        WEXA_TRY(auto kp, parse_key_package(device.provider(), bytes));
        adds.push_back(std::move(kp));
    }
    std::vector<wexa_mls::LeafIndex> removes;
    const auto& tree = group_.tree();
    for (const auto& identity : identities) {
        // The search stops at the lowest matching leaf. If "a" sits at leaves 0 and 2, naming it
        // once removes leaf 0 and leaves the other in place.
        std::optional<wexa_mls::LeafIndex> found;
        for (wexa_mls::LeafIndex i = 0; i < tree.leaf_count() && !found; ++i) {
            const auto* leaf = tree.leaf(i);
            if (leaf && wexa_base::as_text(leaf->credential.identity) == identity) found = i;
        }
        if (!found) return wexa_base::fail(Error::NotMember{identity});
        removes.push_back(*found);
    }
    return stage(device, adds, removes);
}

// A commit without adds or removes still starts a new epoch and renews this device's own leaf
// keys, so it needs the same confirm or discard as a membership change.
Result<Commit> Conversation::refresh(Device& device) {
    if (pending_) return wexa_base::fail(Error::CommitPending{});
    return stage(device, {}, {});
}

// With nothing staged this succeeds without doing anything, so a repeated confirm does no harm. An
// inactive group is refused even then, because that check comes first.
Status Conversation::confirm(Device& device) {
    if (!group_.active()) return inactive_error();
    if (!pending_) return {};
    auto& storage = device.provider().storage();
    pending_ = false;
    group_store::Writes w(group_.group_id());
    auto successor = group_store::load_pending(storage, group_.group_id());
    // An unreadable and a missing successor end alike: the staged records are dropped and group_
    // stays in its old epoch. The caller gets the error, and a new change can be staged
    // afterwards.
    if (!successor.ok() || !*successor) {
        w.drop_pending(storage);
        w.apply(storage);
        if (!successor.ok()) return wexa_base::fail(std::move(successor).error());
        return wexa_base::fail(Error::Mls{"staged commit missing from storage"});
    }
    // The epoch being left is saved while group_ still holds it; messages sent in it may arrive
    // after the switch and are then read by receive_late.
    WEXA_TRY_VOID(w.add_past(storage, group_.as_past_epoch(), kPastEpochs));
    // The staged records become the current ones as they are; the successor is then read from there.
    w.promote_pending(storage, group_.node_count(), (*successor)->node_count());
    w.drop_secrets(storage, (*successor)->epoch());
    w.apply(storage);
    WEXA_TRY(auto current, group_store::load(storage, group_.group_id()));
    if (!current) return wexa_base::fail(Error::Mls{"group state missing from storage"});
    group_ = std::move(*current);
    return {};
}

// Only the staged successor goes. The handshake key spent by stage stays spent, in memory and in
// storage, so the next commit in this epoch uses a fresh one.
Status Conversation::discard(Device& device) {
    if (!pending_) return {};
    auto& storage = device.provider().storage();
    group_store::Writes w(group_.group_id());
    w.drop_pending(storage);
    w.apply(storage);
    pending_ = false;
    return {};
}

Result<wexa_base::Bytes> Conversation::encrypt(Device& device, wexa_base::ByteView plaintext) {
    // Sending changes only the sender's ratchet, and a key it consumes without sending is merely
    // skipped, so the group is used in place rather than copied.
    WEXA_TRY(auto msg, lift(group_.encrypt_application(device.signer(), plaintext, config())));
    // The advanced ratchet is stored before the ciphertext is handed out, so a device restored
    // from a later export does not encrypt with the same key again.
    group_store::Writes w(group_.group_id());
    w.secret_tree(group_);
    w.apply(device.provider().storage());
    return wexa_mls::encode(msg);
}

// Works on a past epoch loaded from storage and leaves group_ alone. A missing record means the
// epoch has been dropped or was never held, and the message cannot be read.
Result<std::pair<Event, std::string>> Conversation::receive_late(Device& device,
                                                                 const wexa_mls::PrivateMessage& pm) {
    auto& storage = device.provider().storage();
    WEXA_TRY(auto past, group_store::load_past_epoch(storage, group_.group_id(), pm.epoch));
    if (!past) return wexa_base::fail(Error::Mls{"message from an epoch no longer kept"});
    WEXA_TRY(auto suite, lift(wexa_mls::CipherSuite::get(group_.context().cipher_suite)));
    // The server echoes our own commit after we confirmed it; this device's leaf never moves.
    auto claimed = wexa_mls::private_message_sender(suite, pm, past->sender_data_secret);
    // Checked before decryption, because the sender's own ratchet has already spent the key. If
    // the sender cannot be read here, no error is returned yet and the normal read goes ahead.
    if (claimed.ok() && *claimed == group_.own_leaf()) return wexa_base::fail(echoed(pm.content_type));
    WEXA_TRY(auto app, lift(wexa_mls::Group::receive_late(*past, suite, pm, config())));
    // Reading spends a key of the past epoch, so that epoch's record is written back.
    group_store::Writes w(group_.group_id());
    WEXA_TRY_VOID(w.past_epoch(storage, *past));
    w.apply(storage);
    std::string sender = leaf_identity(app.sender);
    return std::pair{Event{Event::Application{sender, std::move(app.data)}}, sender};
}

// Anything but a private message for this group is refused before any key is used. The result
// pairs the event with the sender's identity, also for proposals and commits, whose events do not
// carry it.
Result<std::pair<Event, std::string>> Conversation::receive_with_sender(Device& device,
                                                                        wexa_base::ByteView message) {
    WEXA_TRY(auto msg, decode_message(message));
    if (auto* pub = std::get_if<wexa_mls::PublicMessage>(&msg.body)) {
        if (pub->content.sender.type != wexa_mls::SenderType::Member) {
            return wexa_base::fail(Error::Mls{"external joins are disabled"});
        }
        return wexa_base::fail(Error::Mls{"public messages are refused"});
    }
    auto* pm = std::get_if<wexa_mls::PrivateMessage>(&msg.body);
    if (pm == nullptr) return wexa_base::fail(Error::Mls{"not a group message"});
    if (pm->group_id != group_.group_id()) return wexa_base::fail(Error::Mls{"message for another group"});
    // With the group at epoch 7, a message from epoch 5 is read late and one from epoch 8 goes on
    // to the engine, which judges it. An inactive group cannot read through the live path, so for
    // it a message from epoch 7 is looked up among the past epochs as well.
    if (pm->epoch < group_.epoch() || (!group_.active() && pm->epoch == group_.epoch())) {
        return receive_late(device, *pm);
    }

    // An application message changes the group only once it has been read; anything else is read
    // into a copy, so that only a fully processed handshake replaces the stored group.
    const bool application = pm->content_type == wexa_mls::ContentType::Application;
    std::optional<wexa_mls::Group> copy;
    if (!application) copy.emplace(group_);
    wexa_mls::Group& current = application ? group_ : *copy;
    auto received = current.receive(*pm, config(), device.provider().now());
    // A failed handshake drops the copy, leaving group_ and storage as they were. The echo is
    // recognised by the engine's exact error text, so a change to that wording must be made here
    // too.
    if (!received.ok()) {
        // Own messages never decrypt for their sender (its keys are consumed when sending); the engine
        // names the echo when it sees one.
        if (received.error().code == wexa_mls::Errc::State &&
            received.error().text == "own message echoed back") {
            return wexa_base::fail(Error::Mls{
                fmt::format("unexpected own message echoed back: {}", content_type_name(pm->content_type))});
        }
        return wexa_base::fail(mls(received.error()));
    }
    auto& storage = device.provider().storage();
    group_store::Writes w(current.group_id());
    if (auto* app = std::get_if<wexa_mls::Application>(&*received)) {
        // Reading application data moves only the ratchets, so the secret tree is all that needs
        // storing.
        w.secret_tree(current);
        w.apply(storage);
        std::string sender = leaf_identity(app->sender);
        return std::pair{Event{Event::Application{sender, std::move(app->data)}}, sender};
    }
    // The proposal must be stored because a later commit may refer to it. It does not alter the
    // tree yet, so the event lists the members as they were.
    if (auto* stored = std::get_if<wexa_mls::ProposalStored>(&*received)) {
        w.current_state(current);
        w.apply(storage);
        group_ = std::move(current);
        return std::pair{Event{Event::Members{members()}}, leaf_identity(stored->sender)};
    }
    // std::get throws on any other alternative, so a new kind of result needs its own branch
    // above.
    auto& merged = std::get<wexa_mls::CommitMerged>(*received);
    // The epoch being left is taken from current, before group_ is replaced by the successor.
    WEXA_TRY_VOID(w.add_past(storage, current.as_past_epoch(), kPastEpochs));
    w.current(merged.successor, &current);
    w.drop_secrets(storage, merged.successor.epoch());
    // Another member's commit won this epoch: an own staged commit can never apply now.
    w.drop_pending(storage);
    w.apply(storage);
    // Must come before members() below, which reads group_ and would otherwise list the membership
    // from before the commit.
    group_ = std::move(merged.successor);
    pending_ = false;
    std::string sender = leaf_identity(merged.sender);
    if (merged.removed) return std::pair{Event{Event::Removed{}}, sender};
    return std::pair{Event{Event::Members{members()}}, sender};
}

// Derived from group_, so a staged commit has no effect on the result until it is confirmed.
Result<wexa_base::Bytes> Conversation::export_secret(Device&, std::string_view label,
                                                     wexa_base::ByteView context, std::size_t length) const {
    WEXA_TRY(auto secret, lift(group_.exporter(wexa_base::as_bytes(label), context, length)));
    return wexa_base::Bytes(secret.begin(), secret.end());
}

}  // namespace wexa_core
