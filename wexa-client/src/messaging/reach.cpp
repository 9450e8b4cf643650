// Whether a send can reach every member account, the texts held back while a contact's keys changed,
// and the way back once the user accepts the change.
#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "wexa-base/src/encoding.hpp"
#include "wexa-base/src/log.hpp"
#include "wexa-client/src/messaging/reach.hpp"
#include "wexa-client/src/records/group_id.hpp"
#include "wexa-client/src/records/payload.hpp"
#include "wexa-client/src/records/ui_event.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-core/src/conversation.hpp"
#include "wexa-core/src/error.hpp"
#include "wexa-proto/src/accounts.hpp"
#include "wexa-proto/src/encoding.hpp"
#include "wexa-proto/src/identity.hpp"
#include "wexa-proto/src/wire.hpp"

namespace wexa_client {

namespace {

constexpr std::string_view kReach = "wexa_client::reach";
constexpr std::uint64_t kRecheckMs = 60'000;
// Per conversation; the oldest go first.
constexpr std::size_t kMaxHeld = 100;

std::string gone_text(std::string_view account) {
    return fmt::format("{} has no device in this conversation any more", account);
}

void add_to(std::vector<UiEvent>& to, std::vector<UiEvent> from) {
    to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

std::set<std::string> listed_ids(const std::vector<wexa_proto::DeviceRecord>& listed) {
    std::set<std::string> out;
    for (const auto& r : listed) out.insert(r.device);
    return out;
}

// Devices that leave a group while their account stays in it: no line in the chat.
Status drop_devices(Inner& in, const std::string& id, const std::vector<std::string>& gone) {
    auto gid = group_id_of(id);
    if (!gid) return fail(Error::NotFound{});
    WEXA_TRY(auto group, in.device.conversation(*gid));
    auto to = in.recipients(group);
    std::erase_if(to,
                  [&](const std::string& d) { return std::find(gone.begin(), gone.end(), d) != gone.end(); });
    WEXA_TRY(auto commit, group.remove(in.device, gone));
    WEXA_TRY_VOID(in.sequenced_commit(group, id, commit, std::move(to)));
    in.update_members(id, group);
    return {};
}

}  // namespace

namespace reach {

void note_listing(Inner& in, const std::string& account,
                  const std::vector<wexa_proto::DeviceRecord>& listed) {
    // Each listed device's attestation decides its key (a new device pinned or waiting, another key
    // waiting as a change); a pin the list leaves out is only marked, as an omission proves nothing.
    std::set<std::string> attested;
    for (const auto& r : listed) {
        if (wexa_proto::account_or_empty(r.device) != account) continue;
        auto checked = in.verify_device(r.device, r.attestation);
        if (checked || checked.error().is<Error::KeysChanged>())
            attested.insert(r.device);
        else
            wexa_base::log::warn(kReach, "device {}: {}", r.device, checked.error().to_string());
    }
    // Touched only when a mark changes: an unchanged list costs no save.
    const auto& known = in.contacts.get();
    auto c = known.find(account);
    if (c == known.end()) return;
    const bool differs =
        std::any_of(c->second.devices.begin(), c->second.devices.end(),
                    [&](const auto& pin) { return pin.second.unlisted != !attested.contains(pin.first); });
    if (differs) in.contacts.find(account)->second.listed(attested);
}

std::set<std::string> accounts_of(const Inner& in, const wexa_core::Conversation& group,
                                  const std::set<std::string>* only) {
    const std::string me = in.my_account();
    std::set<std::string> out;
    for (const auto& d : group.members())
        if (std::string a = wexa_proto::account_or_empty(d);
            !a.empty() && a != me && (!only || only->contains(a)))
            out.insert(std::move(a));
    return out;
}

std::vector<std::string> check(Inner& in, std::string_view conversation, const wexa_core::Conversation& group,
                               const std::set<std::string>& accounts) {
    const std::string id(conversation);
    auto conv = in.conversations.find(id);
    if (conv == in.conversations.end()) return {};
    const std::vector<std::string> members = group.members();
    std::vector<std::string> out;
    for (const auto& account : accounts) {
        auto listed = in.api.devices(account);
        if (!listed) {
            wexa_base::log::debug(kReach, "devices of {}: {}", account, listed.error().to_string());
            continue;
        }
        note_listing(in, account, *listed);
        const std::set<std::string> present = listed_ids(*listed);
        const bool reachable = std::any_of(members.begin(), members.end(), [&](const std::string& d) {
            return present.contains(d) && wexa_proto::account_or_empty(d) == account;
        });
        if (reachable) continue;
        out.push_back(account);
        std::string text = gone_text(account);
        // Told once: later sends to the same devices say nothing more.
        if (conv->second.alert == text) continue;
        conv->second.alert = text;
        in.pending_events.push_back(UiEvent{UiEvent::Alert{id, account, std::move(text)}});
    }
    return out;
}

}  // namespace reach

std::vector<std::string> Inner::unreached(std::string_view conversation,
                                          const wexa_core::Conversation& group) {
    const std::string id(conversation);
    const std::uint64_t now = now_ms();
    if (auto seen = reach_checked.find(id);
        seen != reach_checked.end() && now >= seen->second.first && now - seen->second.first < kRecheckMs)
        return seen->second.second;
    const std::set<std::string> accounts = reach::accounts_of(*this, group);
    if (accounts.size() > reach::kMaxChecked) return {};
    std::vector<std::string> out = reach::check(*this, id, group, accounts);
    reach_checked[id] = {now, out};
    return out;
}

void Inner::hold_text(std::string_view conversation, std::string_view from, wexa_base::ByteView plaintext) {
    auto& held = rich.held[std::string(conversation)];
    if (held.size() >= kMaxHeld) held.erase(held.begin());
    held.push_back(rich::HeldText{std::string(from), wexa_base::b64(plaintext), now_ms()});
}

void Inner::way_back(std::string_view account) {
    // The held texts first, as if they came now: stored, counted unread, their receipts due. A change
    // that came after the one accepted keeps them waiting.
    const auto gate = contacts.find(std::string(account));
    const bool still_blocked = gate != contacts.end() && gate->second.blocked();
    for (auto it = rich.held.begin(); !still_blocked && it != rich.held.end();) {
        const std::string conv = it->first;
        std::vector<rich::HeldText> keep;
        for (auto& h : it->second) {
            if (wexa_proto::account_or_empty(h.from) != account) {
                keep.push_back(std::move(h));
                continue;
            }
            auto bytes = wexa_base::unb64(h.payload);
            if (!bytes) continue;
            auto read = receive_payload(*bytes);
            if (!read || !*read) continue;
            auto* text = std::get_if<Payload::Text>(&(*read)->value);
            if (!text) continue;
            if (auto refused = police_post(conv, account)) {
                add_to(pending_events, std::move(*refused));
                continue;
            }
            auto shown = on_text(conv, h.from, account, std::move(*text));
            if (shown)
                add_to(pending_events, std::move(shown).value());
            else
                wexa_base::log::warn(kReach, "held text in {}: {}", conv, shown.error().to_string());
        }
        it->second = std::move(keep);
        it = it->second.empty() ? rich.held.erase(it) : std::next(it);
    }

    // Then the groups: her listed devices back into the conversations that have none of them, and
    // out of every group the devices the home no longer lists and the user let go, in the same commit
    // as the re-add. Her last device in a group stays until a listed one is in.
    auto listed = api.devices(account);
    if (!listed) {
        wexa_base::log::warn(kReach, "devices of {}: {}", account, listed.error().to_string());
    } else {
        const std::string who(account);
        reach::note_listing(*this, who, *listed);
        const std::set<std::string> present = listed_ids(*listed);
        const auto contact = contacts.find(who);
        const auto let_go = [&](const std::string& d) {
            return !present.contains(d) &&
                   (contact == contacts.end() || !contact->second.devices.contains(d));
        };
        struct Mend {
            std::string id;
            bool lacking = false;
            std::vector<std::string> dead;
        };
        std::vector<Mend> mends;
        for (const auto& [id, c] : conversations) {
            if (!c.active || std::find(c.members.begin(), c.members.end(), who) == c.members.end()) continue;
            auto gid = group_id_of(id);
            if (!gid) continue;
            auto group = device.conversation(*gid);
            if (!group) continue;
            Mend m{id, true, {}};
            for (const auto& d : group->members()) {
                if (wexa_proto::account_or_empty(d) != who) continue;
                if (present.contains(d)) m.lacking = false;
                if (let_go(d)) m.dead.push_back(d);
            }
            if (m.lacking || !m.dead.empty()) mends.push_back(std::move(m));
        }
        for (const auto& m : mends) {
            reach_checked.erase(m.id);
            auto done = m.lacking ? add_members(m.id, {who}, m.dead) : drop_devices(*this, m.id, m.dead);
            if (!done && !done.error().is<Error::Queued>()) {
                wexa_base::log::warn(kReach, "re-adding {} to {}: {}", who, m.id, done.error().to_string());
                continue;
            }
            auto c = conversations.find(m.id);
            if (c == conversations.end()) continue;
            if (c->second.alert == gone_text(who)) c->second.alert.reset();
            pending_events.push_back(UiEvent{UiEvent::Members{m.id, c->second.members}});
        }
    }
    receipts_flush(true);
}

}  // namespace wexa_client
