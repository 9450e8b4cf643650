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

}  // namespace

namespace reach {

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
        const std::set<std::string> present = listed_ids(*listed);
        const bool reachable = std::any_of(members.begin(), members.end(), [&](const std::string& d) {
            return present.contains(d) && wexa_proto::account_or_empty(d) == account;
        });
        if (reachable) continue;
        // Pins of devices the home no longer lists go, so the safety number covers the devices it has;
        // a listed device not met yet is checked now, so a verified contact's new device waits as a key
        // change until the user accepts it.
        if (auto c = in.contacts.find(account); c != in.contacts.end())
            std::erase_if(c->second.devices, [&](const auto& pin) { return !present.contains(pin.first); });
        for (const auto& r : *listed) {
            if (wexa_proto::account_or_empty(r.device) != account) continue;
            if (auto c = in.contacts.find(account);
                c != in.contacts.end() && c->second.devices.contains(r.device))
                continue;
            if (auto checked = in.verify_device(r.device, r.attestation);
                !checked && !checked.error().is<Error::KeysChanged>())
                wexa_base::log::warn(kReach, "device {}: {}", r.device, checked.error().to_string());
        }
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
    // The held texts first, as if they came now: stored, counted unread, their receipts due.
    for (auto it = rich.held.begin(); it != rich.held.end();) {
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

    // Then the account's devices back into the conversations it is in without one the home lists.
    auto listed = api.devices(account);
    if (!listed) {
        wexa_base::log::warn(kReach, "devices of {}: {}", account, listed.error().to_string());
    } else {
        const std::set<std::string> present = listed_ids(*listed);
        std::vector<std::string> lacking;
        for (const auto& [id, c] : conversations) {
            if (!c.active || std::find(c.members.begin(), c.members.end(), account) == c.members.end())
                continue;
            auto gid = group_id_of(id);
            if (!gid) continue;
            auto group = device.conversation(*gid);
            if (!group) continue;
            const auto members = group->members();
            if (std::none_of(members.begin(), members.end(),
                             [&](const auto& d) { return present.contains(d); }))
                lacking.push_back(id);
        }
        for (const auto& id : lacking) {
            reach_checked.erase(id);
            auto added = add_members(id, {std::string(account)});
            if (!added && !added.error().is<Error::Queued>()) {
                wexa_base::log::warn(kReach, "re-adding {} to {}: {}", account, id,
                                     added.error().to_string());
                continue;
            }
            auto c = conversations.find(id);
            if (c == conversations.end()) continue;
            if (c->second.alert == gone_text(account)) c->second.alert.reset();
            pending_events.push_back(UiEvent{UiEvent::Members{id, c->second.members}});
        }
    }
    receipts_flush(true);
}

}  // namespace wexa_client
