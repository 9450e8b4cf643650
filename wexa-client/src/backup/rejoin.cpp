// Re-admission of restored devices: the queued rejoin requests and the checks before the commit.
#include <fmt/format.h>

#include <algorithm>

#include "wexa-base/src/json.hpp"
#include "wexa-base/src/log.hpp"
#include "wexa-client/src/backup/backup.hpp"
#include "wexa-client/src/records/group_id.hpp"
#include "wexa-client/src/records/ui_event.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-client/src/state/retry_queue.hpp"
#include "wexa-core/src/conversation.hpp"
#include "wexa-core/src/error.hpp"
#include "wexa-proto/src/encoding.hpp"
#include "wexa-proto/src/identity.hpp"
#include "wexa-proto/src/wire.hpp"

namespace wexa_client {
namespace {

// Lets a restored device back into a conversation's group once its queued request has passed all
// checks. A round hands the queued requests to try_rejoin, which goes from the local checks
// (signature, membership) to the ones that ask the server, and then commits the add. The commit is
// sequenced before the welcome goes out, and the member list is refreshed and saved last.
constexpr std::string_view kRejoinLog = "wexa_client::backup";
constexpr std::uint8_t kMaxTries = 4;

}  // namespace

// Runs the queue through retry_round with try_rejoin as the attempt; refusals are logged by the
// second callback and do not stop the sync round.
std::vector<UiEvent> Inner::rejoin_step() {
    auto events = retry_round(
        backup.rejoins, kMaxTries, [&](const backup::Rejoin& r) { return try_rejoin(r); },
        [](const backup::Rejoin& r, const Error& e) {
            wexa_base::log::warn(kRejoinLog, "rejoin request for {} refused: {}", r.conversation,
                                 e.to_string());
        });
    // A failed save is only logged, so the events of devices already admitted still reach the
    // caller.
    if (auto saved = save(); !saved)
        wexa_base::log::warn(kRejoinLog, "rejoin: save: {}", saved.error().to_string());
    return events;
}

// Has three outcomes: an event when the device was added, an empty optional when there is nothing
// to do, and an error when the request was refused or a step failed.
Result<std::optional<UiEvent>> Inner::try_rejoin(const backup::Rejoin& request) {
    const std::string& id = request.conversation;
    auto conv = conversations.find(id);
    if (conv == conversations.end() || !conv->second.active) return fail(Error::NotFound{});

    auto att = wexa_base::json::read<wexa_proto::Attestation>(request.attestation.body);
    if (!att) return fail(Error::Protocol{"attestation"});
    // Device and account are both taken from the attestation, so the request has no separate claim
    // of identity that could disagree with it.
    const std::string device_id = att->device_id();
    WEXA_TRY(std::string account, wexa_proto::account_of(device_id));

    // The key is the one recorded for this account in this conversation, not one the request
    // brings along. Without an earlier announcement there is nothing to check the signature
    // against.
    auto announced = conv->second.recovery.find(account);
    if (announced == conv->second.recovery.end())
        return fail(
            Error::Security{fmt::format("{} never announced a recovery key in this conversation", account)});
    WEXA_TRY(wexa_base::Bytes pk, wexa_proto::unb64(announced->second));
    if (pk.size() != 32 || !wexa_crypto::ed25519::valid_public_key(pk))
        return fail(Error::Protocol{"recovery key"});
    WEXA_TRY(wexa_base::Bytes sig, wexa_proto::unb64(request.sig));
    if (sig.size() != wexa_crypto::ed25519::kSignatureSize) return fail(Error::Protocol{"signature"});
    // The signed message is built from the conversation id and the attestation, just as restore
    // builds it; any change to rejoin_message has to hold for both ends.
    if (!wexa_crypto::ed25519::verify(pk, backup::rejoin_message(id, request.attestation), sig))
        return fail(Error::Security{
            fmt::format("rejoin request for {} is not signed by {}'s recovery key", device_id, account)});

    auto gid = group_id_of(id);
    if (!gid) return fail(Error::NotFound{});
    WEXA_TRY(wexa_core::Conversation group, device.conversation(*gid));
    const auto members = group.members();
    // A removed account does not come back through its recovery key.
    WEXA_TRY_VOID(still_member(id, account, members));

    // The device is already in, for instance because another member handled the same request
    // first. That counts as done, not as an error.
    if (std::find(members.begin(), members.end(), device_id) != members.end()) return std::nullopt;

    WEXA_TRY(auto records, api.devices(account));
    // The attestation listed for the device has to equal the one in the request; a matching device
    // id alone is not enough.
    auto record = std::find_if(records.begin(), records.end(),
                               [&](const wexa_proto::DeviceRecord& d) { return d.device == device_id; });
    if (record == records.end()) return fail(Error::Security{fmt::format("{} is not enrolled", device_id)});
    if (!(record->attestation == request.attestation))
        return fail(
            Error::Security{fmt::format("{}'s rejoin request does not match its enrollment", device_id)});

    // Verified without keeping the pin: the key is trusted only once the log shows it.
    std::optional<Contact> before;
    // verify_device may change the contact, so its state is taken before and after. The earlier
    // state is put back at once, or the entry erased if there was none, and both error returns
    // below therefore leave the contact as it was. The new state is put in place after the log
    // check has passed.
    if (auto c = contacts.find(account); c != contacts.end()) before = c->second;
    auto verified = verify_device(device_id, request.attestation);
    std::optional<Contact> after;
    if (auto c = contacts.find(account); c != contacts.end()) after = c->second;
    if (before)
        contacts[account] = *before;
    else
        contacts.erase(account);
    if (!verified) return fail(verified.error());
    if (!kt_included(request.attestation))
        return fail(Error::Network{fmt::format("{} is not in the key-transparency log yet", device_id)});

    if (after) contacts[account] = *after;

    WEXA_TRY(wexa_base::Bytes package, claim_one(account, device_id));
    // Taken before the add, so the commit is addressed to the group as it stood; the new device
    // gets the welcome instead.
    auto to = recipients(group);
    WEXA_TRY(auto commit, group.add(device, {package}));
    WEXA_TRY_VOID(sequenced_commit(group, id, commit, std::move(to)));
    // Reached only when the commit was sequenced: a welcome sent earlier could invite the device
    // into a group state the others never received.
    if (commit.welcome) WEXA_TRY_VOID(api.send({device_id}, *commit.welcome));
    update_members(id, group);
    WEXA_TRY_VOID(save());
    // Looked up again so that the event carries the list as update_members left it.
    auto c = conversations.find(id);
    return std::optional<UiEvent>(UiEvent{
        UiEvent::Members{id, c != conversations.end() ? c->second.members : std::vector<std::string>{}}});
}

}  // namespace wexa_client
