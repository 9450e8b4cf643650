// Groups whose copy on this device may be older than what it last sent from, and the way back: this
// device's own refresh, or, when the group took a commit this device lost, an ask to be re-admitted.
#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "wexa-base/src/encoding.hpp"
#include "wexa-base/src/log.hpp"
#include "wexa-client/src/messaging/not_sent.hpp"
#include "wexa-client/src/records/group_id.hpp"
#include "wexa-client/src/records/ui_event.hpp"
#include "wexa-client/src/state/held_group.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-core/src/conversation.hpp"
#include "wexa-core/src/error.hpp"
#include "wexa-core/src/message.hpp"
#include "wexa-proto/src/accounts.hpp"
#include "wexa-proto/src/encoding.hpp"
#include "wexa-proto/src/identity.hpp"
#include "wexa-proto/src/wire.hpp"

namespace wexa_client {

namespace {

constexpr std::string_view kOutOfStepLog = "wexa_client::state";
constexpr std::string_view kOutOfStep =
    "Out of step on this device after lost saves: nothing is sent here until it is back in step";
constexpr std::string_view kAsking =
    "Out of step on this device after lost saves: asking the other members' devices to let it back in; "
    "nothing is sent here until then";
// How long an ask waits for its Welcome before it goes again.
constexpr std::uint64_t kReaskS = 120;

bool own_banner(const ConversationInfo& c) {
    return c.alert == kOutOfStep || c.alert == kAsking;
}

// The key package of an open ask, while it is still one the members would take.
std::optional<wexa_core::KeyPackageIdentity> ask_package(const resync::Ask& ask, std::string_view me) {
    auto bytes = wexa_base::unb64(ask.key_package);
    if (!bytes) return std::nullopt;
    auto who = wexa_core::key_package_identity(*bytes);
    if (!who || who->identity != me) return std::nullopt;
    return std::move(who).value();
}

// Signs and sends the conversation's ask to the other member devices of this device's copy, with a
// new key package when there is none yet or the old one would no longer be taken.
Status ask_back(Inner& in, std::string_view id, const wexa_core::Conversation& group) {
    auto& asks = in.rich.resync_asks;
    auto ask = asks.find(std::string(id));
    // After a Welcome that split this device off, the devices of the copy it held before.
    std::vector<std::string> to;
    if (ask != asks.end() && !ask->second.held_members.empty()) {
        for (const auto& [d, key] : ask->second.held_members)
            if (d != in.api.device_id()) to.push_back(d);
    } else {
        to = in.recipients(group);
    }
    if (to.empty()) return fail(Error::Refused{"no other member device to ask"});
    if (ask == asks.end() || !ask_package(ask->second, in.api.device_id())) {
        auto kp = in.device.key_package();
        if (!kp) return fail(Error(kp.error()));
        resync::Ask fresh = ask == asks.end() ? resync::Ask{} : std::move(ask->second);
        fresh.key_package = wexa_proto::b64(*kp);
        fresh.asked = 0;
        ask = asks.insert_or_assign(std::string(id), std::move(fresh)).first;
        // Its private keys are on disk before anyone can add it.
        WEXA_TRY_VOID(in.save());
    }
    resync::Request r{std::string(id), in.api.device_id(), ask->second.key_package, wexa_proto::now(), {}, 0};
    auto sig = in.device.sign_statement(resync::kLabel, resync::signed_text(r));
    if (!sig) return fail(Error(sig.error()));
    r.sig = wexa_proto::b64(*sig);
    ask->second.asked = r.ts;
    WEXA_TRY_VOID(in.api.send(to, resync::write_item(r)));
    return {};
}

// What waited in the outbox for the conversation goes with the next round.
void release_outbox(Inner& in, std::string_view id) {
    const std::uint64_t now = wexa_proto::now();
    for (auto& i : in.rich.outbox)
        if (i.conversation == id && !outbox::not_sent(i) && i.next_try > now) i.next_try = now;
}

void back(Inner& in, std::string_view id) {
    ConversationInfo& c = in.conversations.at(std::string(id));
    c.out_of_step = false;
    if (own_banner(c)) c.alert.reset();
    in.rich.resync_asks.erase(std::string(id));
    release_outbox(in, id);
}

}  // namespace

void Inner::lost_saves(std::uint64_t lost) {
    if (lost == 0) return;
    wexa_base::log::warn(kOutOfStepLog, "state: journal: a damaged record; {} save(s) lost", lost);
    pending_events.push_back(UiEvent{UiEvent::Alert{
        std::nullopt, std::nullopt,
        lost == 1 ? std::string("The last save on this device was damaged and is lost. Conversations are "
                                "brought back in step before anything more is sent from them.")
                  : fmt::format("The last {} saves on this device were damaged and are lost. Conversations "
                                "are brought back in step before anything more is sent from them.",
                                lost)}});
    std::vector<std::string> held;
    for (const auto& [id, c] : conversations)
        if (c.active && held_group(*this, id)) held.push_back(id);
    for (const auto& id : held) {
        ConversationInfo& c = conversations.at(id);
        c.out_of_step = true;
        c.alert = std::string(kOutOfStep);
    }
}

bool Inner::out_of_step(std::string_view conversation) const {
    auto it = conversations.find(std::string(conversation));
    return it != conversations.end() && it->second.out_of_step;
}

std::vector<UiEvent> Inner::back_in_step(bool drained) {
    std::vector<std::string> ids;
    for (const auto& [id, c] : conversations)
        if (c.out_of_step) ids.push_back(id);
    std::vector<UiEvent> events;
    bool changed = false;
    const std::uint64_t now = wexa_proto::now();
    for (const auto& id : ids) {
        const bool active = std::as_const(conversations).at(id).active;
        auto group = active ? held_group(*this, id) : std::nullopt;
        if (group) {
            // Asked already: the group moved on without this device and only a member's commit
            // brings it back, so no refresh from the old copy is tried again.
            if (auto ask = rich.resync_asks.find(id); ask != rich.resync_asks.end()) {
                // Let back in: waits to hear from another member account there.
                if (!ask->second.welcomed_by.empty()) continue;
                if (now < ask->second.asked || now - ask->second.asked >= kReaskS) {
                    if (auto asked = ask_back(*this, id, *group); !asked)
                        wexa_base::log::warn(kOutOfStepLog, "conversation {}: asking back in: {}", id,
                                             asked.error().to_string());
                    changed = true;
                }
                continue;
            }
            std::vector<std::string> to = recipients(*group);
            auto commit = group->refresh(device);
            Status sent = commit ? sequenced_commit(*group, id, *commit, std::move(to))
                                 : Status(fail(Error(commit.error())));
            if (!sent) {
                wexa_base::log::warn(kOutOfStepLog, "conversation {}: back in step: {}", id,
                                     sent.error().to_string());
                // Refused as stale with nothing left in the inbox to catch up from: a lost save held
                // a commit the group took.
                if (sent.error().is<Error::Conflict>() && drained) {
                    if (auto asked = ask_back(*this, id, *group); !asked)
                        wexa_base::log::warn(kOutOfStepLog, "conversation {}: asking back in: {}", id,
                                             asked.error().to_string());
                    ConversationInfo& c = conversations.at(id);
                    if (rich.resync_asks.contains(id) && (!c.alert || own_banner(c))) {
                        c.alert = std::string(kAsking);
                        events.push_back(UiEvent{UiEvent::Conversation{id}});
                    }
                    changed = true;
                }
                continue;
            }
            conversations.at(id).last_refresh = now;
        }
        back(*this, id);
        events.push_back(UiEvent{UiEvent::Conversation{id}});
        changed = true;
    }
    if (changed)
        if (auto saved = save(); !saved)
            wexa_base::log::warn(kOutOfStepLog, "back in step: save: {}", saved.error().to_string());
    return events;
}

bool Inner::awaits_welcome(std::string_view conversation, wexa_base::ByteView key_package_ref) const {
    if (!out_of_step(conversation)) return false;
    auto ask = rich.resync_asks.find(std::string(conversation));
    if (ask == rich.resync_asks.end() || !ask->second.welcomed_by.empty()) return false;
    auto mine = ask_package(ask->second, api.device_id());
    return mine &&
           std::equal(mine->ref.begin(), mine->ref.end(), key_package_ref.begin(), key_package_ref.end());
}

Result<std::vector<UiEvent>> Inner::rejoined(std::string_view conversation, wexa_core::Joining joining) {
    const std::string id(conversation);
    // Only the group itself lets this device back in: any member could answer the ask with a group of
    // its own under the same id, which would leave this device talking to nobody else.
    const auto welcomer_key = joining.welcomer();
    const std::string welcomer = welcomer_key ? welcomer_key->identity : std::string();
    resync::Ask& ask = rich.resync_asks.at(id);
    if (ask.held_members.empty()) {
        auto held = held_group(*this, id);
        if (!held) return fail(Error::NotFound{});
        for (const auto& m : held->member_keys())
            ask.held_members[m.identity] = wexa_proto::b64(m.signature_key);
        ask.held_epoch = held->epoch();
    }
    {
        const auto member = welcomer_key ? ask.held_members.find(welcomer) : ask.held_members.end();
        const char* why = nullptr;
        // The same leaf key: a home that saw the ask's key package could name any member.
        if (member == ask.held_members.end() || welcomer == api.device_id() ||
            member->second != wexa_proto::b64(welcomer_key->signature_key))
            why = "it came from no member of the conversation as this device knew it";
        else if (joining.epoch() <= ask.held_epoch)
            why = "it was for no later state of the conversation";
        if (why)
            return fail(Error::Security{fmt::format(
                "a Welcome back into this conversation was refused: {}; still asking to be let back in",
                why)});
    }
    auto joined = device.join(std::move(joining));
    if (!joined) return fail(Error(joined.error()));
    wexa_core::Conversation group = std::move(joined).value();
    conversations.at(id).last_refresh = wexa_proto::now();
    update_members(id, group);
    const std::string by = wexa_proto::account_or_empty(welcomer);
    const std::string me = my_account();
    // Another account of the copy held before, not of the Welcome's tree: the welcomer chose that.
    const auto& before = rich.resync_asks.at(id).held_members;
    const bool others = std::any_of(before.begin(), before.end(), [&](const auto& m) {
        const std::string a = wexa_proto::account_or_empty(m.first);
        return !a.empty() && a != me && a != by;
    });
    if (others) {
        rich.resync_asks.at(id).welcomed_by = by;
        if (auto saved = save(); !saved)
            wexa_base::log::warn(kOutOfStepLog, "re-admitted: save: {}", saved.error().to_string());
        wexa_base::log::info(kOutOfStepLog,
                             "conversation {}: re-admitted by {} at epoch {}; waiting to hear "
                             "from another member",
                             id, by, group.epoch());
    } else {
        back(*this, id);
        wexa_base::log::info(kOutOfStepLog, "conversation {}: back in step, re-admitted at epoch {}", id,
                             group.epoch());
    }
    std::vector<UiEvent> events{UiEvent{UiEvent::Conversation{id}},
                                UiEvent{UiEvent::Members{id, conversations.at(id).members}}};
    auto checked = verify_members(id, group);
    events.insert(events.end(), checked.begin(), checked.end());
    return events;
}

void Inner::heard_after_readmission(std::string_view conversation, std::string_view sender) {
    const std::string id(conversation);
    auto ask = rich.resync_asks.find(id);
    if (ask == rich.resync_asks.end() || ask->second.welcomed_by.empty()) return;
    const std::string from = wexa_proto::account_or_empty(sender);
    if (from.empty() || from == ask->second.welcomed_by) return;
    back(*this, id);
    wexa_base::log::info(kOutOfStepLog, "conversation {}: back in step, {} is heard from", id, from);
    if (auto saved = save(); !saved)
        wexa_base::log::warn(kOutOfStepLog, "back in step: save: {}", saved.error().to_string());
    pending_events.push_back(UiEvent{UiEvent::Conversation{id}});
}

bool Inner::split_after_readmission(std::string_view conversation, std::optional<std::uint64_t> epoch) {
    auto ask = rich.resync_asks.find(std::string(conversation));
    if (ask == rich.resync_asks.end() || ask->second.welcomed_by.empty()) return false;
    if (!epoch || *epoch < ask->second.held_epoch) return false;
    wexa_base::log::warn(kOutOfStepLog,
                         "conversation {}: a message this device cannot read after {} let it "
                         "back in; asking again",
                         conversation, ask->second.welcomed_by);
    // A new key package, as the one of the last ask is spent; the copy held before stays the measure.
    ask->second.key_package.clear();
    ask->second.asked = 0;
    ask->second.welcomed_by.clear();
    return true;
}

}  // namespace wexa_client
