// Re-admission of a member device whose copy of a group fell behind for good: its signed ask, checked
// on arrival and again before the commit that takes out its old leaf and adds its new key package.
#include <fmt/format.h>

#include <algorithm>

#include "wexa-base/src/encoding.hpp"
#include "wexa-base/src/log.hpp"
#include "wexa-client/src/records/group_id.hpp"
#include "wexa-client/src/records/messaging/resync.hpp"
#include "wexa-client/src/records/team/log_governance.hpp"
#include "wexa-client/src/records/ui_event.hpp"
#include "wexa-client/src/state/held_group.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-client/src/state/retry_queue.hpp"
#include "wexa-core/src/conversation.hpp"
#include "wexa-core/src/error.hpp"
#include "wexa-core/src/message.hpp"
#include "wexa-proto/src/encoding.hpp"
#include "wexa-proto/src/identity.hpp"
#include "wexa-proto/src/wire.hpp"

namespace wexa_client {

namespace {

constexpr std::string_view kLog = "wexa_client::resync";
// An ask is taken for this long after its stamp, and from this far ahead of this device's clock.
constexpr std::uint64_t kFreshS = 600;
constexpr std::uint64_t kAheadS = 300;
// One ask per device and conversation in this time; the asking device waits longer between them.
constexpr std::uint64_t kSpacingS = 60;
constexpr std::size_t kMaxQueued = 64;
constexpr std::uint8_t kMaxTries = 4;

std::string seen_key(const resync::Request& r) {
    return r.conversation + " " + r.device;
}

bool fresh(const resync::Request& r, std::uint64_t now) {
    return r.ts <= now + kAheadS && now <= r.ts + kFreshS;
}

// The asking device's leaf in this member's copy, and the ask's signature checked against its key.
Result<wexa_core::MemberKey> signed_by_leaf(const Inner& in, const wexa_core::Conversation& group,
                                            const resync::Request& r) {
    if (r.device == in.api.device_id()) return fail(Error::Refused{"an ask of this device itself"});
    const auto keys = group.member_keys();
    auto leaf = std::find_if(keys.begin(), keys.end(),
                             [&](const wexa_core::MemberKey& k) { return k.identity == r.device; });
    if (leaf == keys.end())
        return fail(Error::Security{fmt::format("{} is not in this conversation", r.device)});
    WEXA_TRY(wexa_base::Bytes sig, wexa_proto::unb64(r.sig));
    if (!in.device.verify_statement(leaf->signature_key, resync::kLabel, resync::signed_text(r), sig))
        return fail(
            Error::Security{fmt::format("the ask is not signed by {}'s key in this conversation", r.device)});
    return *leaf;
}

}  // namespace

Status Inner::still_member(std::string_view conversation, std::string_view account,
                           const std::vector<std::string>& members) const {
    const std::string id(conversation);
    bool member = std::any_of(members.begin(), members.end(), [&](const std::string& m) {
        auto a = wexa_proto::account_of(m);
        return a && *a == account;
    });
    if (auto l = rich.leavers.find(id); l != rich.leavers.end() && l->second.contains(std::string(account)))
        member = false;
    if (auto gov = governing(id)) {
        if (const auto* s = log_state(gov->team()); s && s->bans.contains(std::string(account)))
            member = false;
    }
    if (!member)
        return fail(Error::Security{fmt::format("{} is no longer a member of this conversation", account)});
    return {};
}

void Inner::on_resync(wexa_base::ByteView bytes) {
    auto r = resync::read_item(bytes);
    if (!r) {
        wexa_base::log::debug(kLog, "resync ask dropped: {}", r.error().to_string());
        return;
    }
    auto conv = conversations.find(r->conversation);
    if (conv == conversations.end() || !conv->second.active) return;
    auto group = held_group(*this, r->conversation);
    if (!group) return;
    const std::uint64_t now = wexa_proto::now();
    auto& seen = rich.resync_seen;
    // Older ones could not pass the freshness check again, so their replays need no memory.
    std::erase_if(seen, [&](const auto& kv) { return kv.second + kFreshS < now; });
    const std::string key = seen_key(*r);
    auto refuse = [&](std::string_view why) {
        wexa_base::log::warn(kLog, "resync ask of {} in {} refused: {}", r->device, r->conversation, why);
    };
    if (!fresh(*r, now)) return refuse("stale or ahead of this clock");
    if (auto s = seen.find(key); s != seen.end() && r->ts < s->second + kSpacingS)
        return refuse("seen before, or too soon after the last");
    // Checked before it counts, so nobody else's forgery holds back the device's own asks.
    if (auto leaf = signed_by_leaf(*this, *group, *r); !leaf) return refuse(leaf.error().to_string());
    auto& queue = rich.resyncs;
    std::erase_if(queue, [&](const resync::Request& q) { return seen_key(q) == key; });
    if (queue.size() >= kMaxQueued) return refuse("too many asks waiting");
    seen[key] = r->ts;
    queue.push_back(std::move(r).value());
}

std::vector<UiEvent> Inner::resync_step() {
    if (rich.resyncs.empty()) return {};
    auto events = retry_round(
        rich.resyncs, kMaxTries, [&](const resync::Request& r) { return try_resync(r); },
        [](const resync::Request& r, const Error& e) {
            wexa_base::log::warn(kLog, "resync ask of {} in {} refused: {}", r.device, r.conversation,
                                 e.to_string());
        });
    if (auto saved = save(); !saved)
        wexa_base::log::warn(kLog, "resync: save: {}", saved.error().to_string());
    return events;
}

Result<std::optional<UiEvent>> Inner::try_resync(const resync::Request& r) {
    const std::string& id = r.conversation;
    auto conv = conversations.find(id);
    if (conv == conversations.end() || !conv->second.active) return fail(Error::NotFound{});
    if (!fresh(r, wexa_proto::now())) return fail(Error::Refused{"the ask is no longer fresh"});
    auto held = held_group(*this, id);
    if (!held) return fail(Error::NotFound{});
    wexa_core::Conversation group = std::move(*held);
    WEXA_TRY(wexa_core::MemberKey leaf, signed_by_leaf(*this, group, r));

    WEXA_TRY(wexa_base::Bytes package, wexa_proto::unb64(r.key_package));
    auto who = wexa_core::key_package_identity(package);
    if (!who) return fail(Error(who.error()));
    // The same device with the same key: a key change goes through the trust flow, never this way.
    if (who->identity != r.device || who->signature_key != leaf.signature_key)
        return fail(Error::Security{
            fmt::format("the key package in {}'s ask is not of its leaf in this conversation", r.device)});
    WEXA_TRY(std::string account, wexa_proto::account_of(r.device));
    WEXA_TRY_VOID(still_member(id, account, group.members()));

    // Another member re-admitted it first.
    if (group.leaf_has(r.device, who->encryption_key)) return std::nullopt;

    // Its old copy cannot read the commit; the Welcome is what it takes.
    std::vector<std::string> to = recipients(group);
    std::erase(to, r.device);
    WEXA_TRY(auto commit, group.replace(device, {package}, {r.device}));
    WEXA_TRY_VOID(sequenced_commit(group, id, commit, std::move(to)));
    update_members(id, group);
    wexa_base::log::info(kLog, "conversation {}: re-admitted {} at epoch {}", id, r.device, group.epoch());
    if (commit.welcome) {
        if (auto sent = api.send({r.device}, *commit.welcome); !sent) {
            // Merged already: the Welcome is the device's only way in.
            rich.lost_welcomes.push_back(
                rich::LostWelcome{id, {r.device}, wexa_proto::b64(*commit.welcome), now_ms(), 1});
            wexa_base::log::warn(kLog, "resync Welcome to {}: {}", r.device, sent.error().to_string());
        }
    }
    WEXA_TRY_VOID(save());
    auto c = conversations.find(id);
    return std::optional<UiEvent>(UiEvent{
        UiEvent::Members{id, c != conversations.end() ? c->second.members : std::vector<std::string>{}}});
}

}  // namespace wexa_client
