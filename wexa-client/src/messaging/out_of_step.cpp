// Groups whose copy on this device may be older than what it last sent from, and the way back: this
// device's own refresh, or, when the group took a commit this device lost, an ask to be re-admitted.
#include <fmt/format.h>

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
#include "wexa-proto/src/encoding.hpp"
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
    std::vector<std::string> to = in.recipients(group);
    if (to.empty()) return fail(Error::Refused{"no other member device to ask"});
    auto& asks = in.rich.resync_asks;
    auto ask = asks.find(std::string(id));
    if (ask == asks.end() || !ask_package(ask->second, in.api.device_id())) {
        auto kp = in.device.key_package();
        if (!kp) return fail(Error(kp.error()));
        ask = asks.insert_or_assign(std::string(id), resync::Ask{wexa_proto::b64(*kp), 0}).first;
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
    if (ask == rich.resync_asks.end()) return false;
    auto mine = ask_package(ask->second, api.device_id());
    return mine &&
           std::equal(mine->ref.begin(), mine->ref.end(), key_package_ref.begin(), key_package_ref.end());
}

Result<std::vector<UiEvent>> Inner::rejoined(std::string_view conversation, wexa_core::Joining joining) {
    const std::string id(conversation);
    auto joined = device.join(std::move(joining));
    if (!joined) return fail(Error(joined.error()));
    wexa_core::Conversation group = std::move(joined).value();
    back(*this, id);
    conversations.at(id).last_refresh = wexa_proto::now();
    update_members(id, group);
    wexa_base::log::info(kOutOfStepLog, "conversation {}: back in step, re-admitted at epoch {}", id,
                         group.epoch());
    std::vector<UiEvent> events{UiEvent{UiEvent::Conversation{id}},
                                UiEvent{UiEvent::Members{id, conversations.at(id).members}}};
    auto checked = verify_members(id, group);
    events.insert(events.end(), checked.begin(), checked.end());
    return events;
}

}  // namespace wexa_client
