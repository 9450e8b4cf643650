// Claiming key packages tied to home attestations, and checking the members of a conversation.
#include <fmt/format.h>

#include <algorithm>

#include "wexa-base/src/json.hpp"
#include "wexa-base/src/log.hpp"
#include "wexa-client/src/net/net.hpp"
#include "wexa-client/src/records/ui_event.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-core/src/conversation.hpp"
#include "wexa-core/src/message.hpp"
#include "wexa-proto/src/encoding.hpp"
#include "wexa-proto/src/error.hpp"
#include "wexa-proto/src/identity.hpp"
#include "wexa-proto/src/wire.hpp"

namespace wexa_client {
namespace {

using Packages = std::vector<std::pair<std::string, wexa_base::Bytes>>;

// The package must carry the attested device as its credential and the attested MLS key as its leaf key.
Status check_package(Inner& inner, const wexa_proto::ClaimedDevice& entry) {
    // The attestation is verified first, because the key it yields is what the package is measured
    // against.
    WEXA_TRY(wexa_base::Bytes attested, inner.verify_device(entry.device, entry.attestation));
    auto id = wexa_core::key_package_identity(entry.key_package);
    if (!id) return fail(Error::from_mls(id.error()));
    // Both halves must match. The device name alone would admit a package with another signing
    // key, and the key alone would admit a credential that names another device.
    if (id->identity != entry.device || id->signature_key != attested)
        return fail(Error::Security{
            fmt::format("key package for {} does not match its home attestation", entry.device)});
    return {};
}

}  // namespace

// All or nothing: one device that fails its check fails the whole claim, so a caller does not get
// a partial list. An account for which the server lists no devices gives an empty list, not an
// error.
Result<Packages> Inner::claim_verified(std::string_view account) {
    const std::string path = "/v1/keys/" + net::path_segment(account);
    WEXA_TRY(wexa_proto::Claimed claimed, api.call<wexa_proto::Claimed>("GET", path));
    Packages out;
    for (auto& entry : claimed.devices) {
        auto owner = wexa_proto::account_of(entry.device);
        // The server chooses which devices it returns. Without this test a device of another
        // account, with a valid attestation of its own, could be taken for one of this account's.
        if (!owner || *owner != account)
            return fail(Error::Security{fmt::format("server returned {} for {}", entry.device, account)});
        WEXA_TRY_VOID(check_package(*this, entry));
        out.emplace_back(entry.device, std::move(entry.key_package));
    }
    return out;
}

// The query asks for one device, but the answer is still searched for that exact id and other
// entries are ignored. A missing entry is a refusal, which the caller sees as an error and not as
// an empty package.
Result<wexa_base::Bytes> Inner::claim_one(std::string_view account, std::string_view device_id) {
    const std::string path =
        fmt::format("/v1/keys/{}?device={}", net::path_segment(account), kt::urlenc(device_id));
    WEXA_TRY(wexa_proto::Claimed claimed, api.call<wexa_proto::Claimed>("GET", path));
    auto entry = std::find_if(claimed.devices.begin(), claimed.devices.end(),
                              [&](const auto& e) { return e.device == device_id; });
    if (entry == claimed.devices.end())
        return fail(Error::Refused{fmt::format("{} has no key packages yet", device_id)});
    // Checked before the package is moved out, as the check reads it.
    WEXA_TRY_VOID(check_package(*this, *entry));
    return std::move(entry->key_package);
}

std::vector<UiEvent> Inner::verify_members(std::string_view conversation,
                                           const wexa_core::Conversation& group) {
    return verify_members(conversation, group.member_keys());
}

// Reports and does not act: each member that fails adds an alert, the loop goes on to the next,
// and no one is removed from the group. A lookup that fails is reported in the same way as a key
// that does not match.
std::vector<UiEvent> Inner::verify_members(std::string_view conversation,
                                           const std::vector<wexa_core::MemberKey>& member_keys) {
    std::vector<UiEvent> events;
    const std::string me = api.device_id();
    const auto check = [&](const std::string& account, const std::string& member,
                           const wexa_base::Bytes& key) -> Status {
        // A key equal to the one stored for the contact is accepted without asking the server. A
        // device that is unknown, or stored with a different key, is not failed here but goes on
        // to the check against its home.
        if (auto c = contacts.find(account); c != contacts.end()) {
            auto d = c->second.devices.find(member);
            if (d != c->second.devices.end() && d->second.mls_key == wexa_proto::b64(key)) return {};
        }
        WEXA_TRY(std::vector<wexa_proto::DeviceRecord> records, api.devices(account));
        auto record =
            std::find_if(records.begin(), records.end(), [&](const auto& r) { return r.device == member; });
        if (record == records.end()) {
            // An own device the home no longer lists (erased, or this device's self before a
            // restore): noted as the way back notes an unlisted device, not a security failure.
            if (account == my_account()) {
                if (auto own = contacts.find(account); own != contacts.end())
                    if (auto pin = own->second.devices.find(member); pin != own->second.devices.end())
                        pin->second.unlisted = true;
                wexa_base::log::info("wexa_client::trust", "{} is no longer listed by its home", member);
                return {};
            }
            return fail(Error::Security{fmt::format("{} has no attestation from its home", member)});
        }
        WEXA_TRY(wexa_base::Bytes attested, verify_device(member, record->attestation));
        // A valid attestation is not enough, since it may vouch for a key other than the one the
        // member uses in this group.
        if (attested != key)
            return fail(Error::Security{
                fmt::format("{}'s key in this conversation does not match its home attestation", member)});
        return {};
    };
    for (const auto& [member, key] : member_keys) {
        // This device's own entry is not checked.
        if (member == me) continue;
        auto account = wexa_proto::account_of(member);
        // Without an account there is no home to ask, so the member is reported at once. The alert
        // names no account, and the conversation's stored alert is left as it was.
        if (!account) {
            events.push_back({UiEvent::Alert{
                std::string(conversation), std::nullopt,
                fmt::format("member with invalid identity {}", wexa_proto::quoted_form(member))}});
            continue;
        }
        auto ok = check(*account, member, key);
        if (ok) continue;
        std::string text = ok.error().to_string();
        // Each failure overwrites the stored alert, so with several the conversation keeps the
        // last one, while the events carry them all. The text is copied here because the event
        // then takes it by move.
        if (auto c = conversations.find(std::string(conversation)); c != conversations.end())
            c->second.alert = text;
        events.push_back({UiEvent::Alert{std::string(conversation), *account, std::move(text)}});
    }
    return events;
}

}  // namespace wexa_client
