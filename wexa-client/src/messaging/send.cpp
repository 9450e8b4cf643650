// Composing a message of the user's own and the application-message sends every feature ends in.
#include "wexa-client/src/records/messaging/send.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "wexa-base/src/log.hpp"
#include "wexa-base/src/saturating.hpp"
#include "wexa-client/src/messaging/announce.hpp"
#include "wexa-client/src/records/conversations/workspace.hpp"
#include "wexa-client/src/records/payload.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-core/src/conversation.hpp"
#include "wexa-core/src/error.hpp"
#include "wexa-proto/src/encoding.hpp"
#include "wexa-proto/src/identity.hpp"

namespace wexa_client {

namespace {

constexpr std::string_view kSendLog = "wexa_client::rich";

}  // namespace

std::vector<std::string> Inner::recipients(const wexa_core::Conversation& group) const {
    std::vector<std::string> out = group.members();
    std::erase(out, api.device_id());
    return out;
}

Status Inner::check_can_send(std::string_view conversation) const {
    auto it = conversations.find(std::string(conversation));
    if (it == conversations.end()) return fail(Error::NotFound{});
    const ConversationInfo& c = it->second;
    if (!c.active) return fail(Error::Refused{"you are no longer in this conversation"});
    if (c.archived)
        return fail(Error::Refused{"this conversation is archived (read-only); unarchive it to post"});
    if (auto gov = channel_gov(conversation)) {
        if (!gov->second.can_post(conversation, my_account()) && !permit_override)
            return fail(Error::Security{"only admins post in this announcement channel"});
    }
    if (teams.log.recover.contains(std::string(conversation)))
        return fail(
            Error::Refused{"this conversation is undoing an unauthorised change; try again in a moment"});
    return {};
}

namespace {

// A group this device may hold an older copy of: a send could reuse a key and nonce it already used.
Status in_step(const Inner& in, std::string_view conversation) {
    if (auto it = in.conversations.find(std::string(conversation));
        it != in.conversations.end() && it->second.out_of_step)
        return fail(Error::Refused{
            "this conversation is out of step on this device after lost saves; try again once it is back "
            "in step"});
    return {};
}

}  // namespace

// The key-change gate, on the group's members rather than a send's targets: the home can hand any
// ciphertext to any member device. Every application message this device encrypts crosses it, in
// send_app and send_subset: compose and the outbox's retries, the re-send of undelivered texts to
// added devices, edits, deletions, reactions, receipts, pins, the profile, settings (title, topic,
// timer, preferences), call signals, recording notices, team records and own-device records. Texts
// are queued on its error, receipts stay pending, own-device records try a group without such a
// member; all of them go after the accept. Only withdrawals pass (a leave, a ban record, the
// recovery-key revocation): holding them would keep a leaver, a banned member or a revoked key in
// force.
Status Inner::refuse_blocked(const wexa_core::Conversation& group) const {
    for (const auto& member : group.member_keys()) {
        auto account = wexa_proto::account_of(member.identity);
        if (!account) continue;
        auto contact = contacts.find(*account);
        if (contact != contacts.end() && contact->second.blocked()) return fail(Error::KeysChanged{*account});
    }
    return {};
}

namespace {

Status may_send(const Inner& in, std::string_view conversation, const wexa_core::Conversation& group,
                Inner::Carries carries) {
    WEXA_TRY_VOID(in_step(in, conversation));
    if (carries == Inner::Carries::withdrawal) return {};
    return in.refuse_blocked(group);
}

}  // namespace

Status Inner::send_app(std::string_view conversation, wexa_core::Conversation& group,
                       wexa_base::ByteView payload, Carries carries) {
    WEXA_TRY_VOID(may_send(*this, conversation, group, carries));
    std::vector<std::string> to = recipients(group);
    WEXA_TRY(wexa_base::Bytes ct, group.encrypt(device, payload));
    WEXA_TRY_VOID(save());
    return deliver_app(group, to, ct);
}

Status Inner::send_subset(std::string_view conversation, wexa_core::Conversation& group,
                          std::vector<std::string> targets, wexa_base::ByteView payload, Carries carries) {
    WEXA_TRY_VOID(may_send(*this, conversation, group, carries));
    std::uint32_t& gap = rich.gaps[std::string(conversation)];
    if (gap < rich::kMaxGap) {
        ++gap;
    } else {
        gap = 0;
        targets = recipients(group);
    }
    WEXA_TRY(wexa_base::Bytes ct, group.encrypt(device, payload));
    WEXA_TRY_VOID(save());
    return deliver_app(group, targets, ct);
}

bool announce::send_own(Inner& in, std::string_view what, const wexa_base::json::Value& data,
                        std::optional<std::string_view> prefer) {
    std::vector<std::string> candidates;
    if (prefer) candidates.emplace_back(*prefer);
    for (const auto& [id, c] : in.conversations)
        if (c.active) candidates.push_back(id);
    Status held;
    for (const auto& id : candidates) {
        auto gid = group_id_of(id);
        if (!gid) continue;
        auto group = in.device.conversation(*gid);
        if (!group) continue;
        std::vector<std::string> own = in.own_devices_in(*group);
        if (own.empty()) continue;
        // A group with a member whose keys changed refuses it: another may not.
        if (auto gated = in.refuse_blocked(*group); !gated) {
            held = std::move(gated);
            continue;
        }
        Payload p{payload::OwnSync{1, std::string(what), data, now_ms()}};
        auto sent = in.send_subset(id, *group, std::move(own), write_payload(p));
        if (!sent) wexa_base::log::warn(kSendLog, "own-device sync {}: {}", what, sent.error().to_string());
        return sent.ok();
    }
    if (!held) wexa_base::log::warn(kSendLog, "own-device sync {}: {}", what, held.error().to_string());
    return held.ok();
}

void Inner::send_own(std::string_view what, const wexa_base::json::Value& data,
                     std::optional<std::string_view> prefer) {
    (void)announce::send_own(*this, what, data, prefer);
}

}  // namespace wexa_client
