// Whether a send can reach every member account, the texts held back while a contact's keys changed,
// and the way back once the user accepts the change.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "wexa-base/src/encoding.hpp"
#include "wexa-base/src/log.hpp"
#include "wexa-base/src/runtime.hpp"
#include "wexa-client/src/messaging/reach.hpp"
#include "wexa-client/src/net/api.hpp"
#include "wexa-client/src/net/net.hpp"
#include "wexa-client/src/net/poll_wake.hpp"
#include "wexa-client/src/records/group_id.hpp"
#include "wexa-client/src/records/payload.hpp"
#include "wexa-client/src/records/ui_event.hpp"
#include "wexa-client/src/state/client.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-core/src/conversation.hpp"
#include "wexa-core/src/error.hpp"
#include "wexa-proto/src/accounts.hpp"
#include "wexa-proto/src/encoding.hpp"
#include "wexa-proto/src/identity.hpp"
#include "wexa-proto/src/wire.hpp"

namespace wexa_client {

namespace {

// Finds member accounts that none of their listed devices can represent in a group, and repairs
// those groups once a contact is accepted again. Sends record a due check in the shared state, and
// a single background job takes all due checks, asks for device lists without the client lock,
// then applies the answers under it to the cache, the waiting messages and the pending events. A
// separate path replays held texts and then re-adds or removes the contact's devices. The
// `reach_*` fields carry a check from wanted to checking to checked, and must be touched only
// under the client lock.
constexpr std::string_view kReach = "wexa_client::reach";
// How long the answer of a full check is reused before a send asks for a new one.
constexpr std::uint64_t kRecheckMs = 60'000;
// Per conversation; the oldest go first.
constexpr std::size_t kMaxHeld = 100;

// Also serves as the mark of an alert already told: `apply` compares the stored alert with this
// text, and `way_back` clears the alert only when it matches. Both must build it here.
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
    // The leaving devices are taken out of the recipients, so the commit goes to those that stay.
    auto to = in.recipients(group);
    std::erase_if(to,
                  [&](const std::string& d) { return std::find(gone.begin(), gone.end(), d) != gone.end(); });
    WEXA_TRY(auto commit, group.remove(in.device, gone));
    WEXA_TRY_VOID(in.sequenced_commit(group, id, commit, std::move(to)));
    // Reached only when the commit went through; a failure above returns first and leaves the
    // member list as it was.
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
        // A record whose id belongs to another account is skipped, so one account's list cannot
        // touch another's pins.
        if (wexa_proto::account_or_empty(r.device) != account) continue;
        auto checked = in.verify_device(r.device, r.attestation);
        // A changed key still counts as listed: the device is there and only its key is in
        // question. A record failing in any other way counts as left out, and its pin gets the
        // unlisted mark.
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

// Several devices of one account give one entry. Ids from which no account can be read are
// skipped, as is this account itself.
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

void want(Inner& in, std::string_view conversation, const std::set<std::string>* only) {
    const std::string id(conversation);
    // Read before the next line creates the entry; afterwards a first request could not be told
    // from a repeated one.
    const bool wanted = in.reach_wanted.contains(id);
    // Creates an empty entry if there is none, which makes a check due even when no message waits
    // for it.
    in.reach_wanted[id];
    // A wanted conversation with no entry in `reach_only` is due a full check, and a narrower wish
    // must not shrink it. Wishes for {A} and then {B} give {A, B}; a full one erases the set, and
    // a later {C} leaves the check full.
    if (!only) {
        in.reach_only.erase(id);
    } else if (!wanted || in.reach_only.contains(id)) {
        in.reach_only[id].insert(only->begin(), only->end());
    }
}

Lists fetch(const net::Api& api, const std::set<std::string>& accounts) {
    // Shared with the helper jobs: one that starts only after every list came finds nothing left.
    struct Shared {
        std::vector<std::string> list;
        std::vector<std::optional<Result<std::vector<wexa_proto::DeviceRecord>>>> got;
        std::atomic<std::size_t> next{0};
        std::mutex mu;
        std::condition_variable cv;
        std::size_t finished = 0;
    };
    auto sh = std::make_shared<Shared>();
    sh->list.assign(accounts.begin(), accounts.end());
    sh->got.resize(sh->list.size());
    const std::size_t n = sh->list.size();
    auto work = [sh, &api, n] {
        // The atomic counter hands each index to one worker. A helper that starts late gets an
        // index of `n` or more and ends without touching `api`, which may be gone by then.
        for (std::size_t i = sh->next++; i < n; i = sh->next++) {
            auto listed = api.devices(sh->list[i]);
            // The request above runs without the mutex, so the lists come in side by side; only
            // storing the result is serialized.
            std::lock_guard l(sh->mu);
            sh->got[i] = std::move(listed);
            ++sh->finished;
            sh->cv.notify_all();
        }
    };
    // The calling thread is a worker too, hence the start at 1: 3 accounts take 2 helpers, and 20
    // accounts take 15, which makes 16 requests at once.
    for (std::size_t w = 1; w < std::min(n, kParallel); ++w) wexa_base::rt::jobs().submit(work);
    // Working here as well means the lists get fetched even if no helper gets to run.
    work();
    {
        wexa_base::rt::BlockingScope waiting;
        std::unique_lock l(sh->mu);
        // Counts results, not helpers, so a helper still queued holds nothing up. With no accounts
        // it passes at once.
        sh->cv.wait(l, [&] { return sh->finished >= n; });
    }
    Lists out;
    // Every slot is filled once `finished` reaches `n`, so the optional can be read without a
    // test.
    for (std::size_t i = 0; i < n; ++i) out.emplace(sh->list[i], std::move(*sh->got[i]));
    return out;
}

std::vector<std::string> apply(Inner& in, std::string_view conversation,
                               const std::vector<std::string>& members, const std::set<std::string>& accounts,
                               const Lists& lists) {
    const std::string id(conversation);
    auto conv = in.conversations.find(id);
    // The lock was free while the lists were fetched, so the conversation may have been removed
    // meanwhile.
    if (conv == in.conversations.end()) return {};
    std::vector<std::string> out;
    for (const auto& account : accounts) {
        auto asked = lists.find(account);
        if (asked == lists.end()) continue;
        const auto& listed = asked->second;
        // A failed request says nothing about the account, so it is neither reported as
        // unreachable nor are its pins changed.
        if (!listed) {
            wexa_base::log::debug(kReach, "devices of {}: {}", account, listed.error().to_string());
            continue;
        }
        note_listing(in, account, *listed);
        const std::set<std::string> present = listed_ids(*listed);
        // One device that is both listed and in the group is enough. With d1 and d2 in the group
        // and d2 and d3 listed, d2 makes the account reachable; with only d3 listed, it is not.
        const bool reachable = std::any_of(members.begin(), members.end(), [&](const std::string& d) {
            return present.contains(d) && wexa_proto::account_or_empty(d) == account;
        });
        if (reachable) continue;
        // Added before the alert test, so the result names the account even when the user has been
        // told already.
        out.push_back(account);
        std::string text = gone_text(account);
        // Told once: later sends to the same devices say nothing more.
        if (conv->second.alert == text) continue;
        conv->second.alert = text;
        in.pending_events.push_back(UiEvent{UiEvent::Alert{id, account, std::move(text)}});
    }
    return out;
}

namespace {

// One conversation's check as the job took it from the state.
struct Ask {
    std::string conversation;
    // The group's devices when the check was taken; the lists are later compared with these, not
    // with the group as it is by then.
    std::vector<std::string> members;
    std::set<std::string> accounts;
    bool narrowed = false;
};

// Turns every due check into an `Ask` that can be worked on without the lock. A conversation whose
// group cannot be loaded gives none, and its entry is cleared with the rest.
std::vector<Ask> take(Inner& in) {
    std::vector<Ask> asks;
    for (const auto& [id, waiting] : in.reach_wanted) {
        auto gid = group_id_of(id);
        if (!gid) continue;
        auto group = in.device.conversation(*gid);
        if (!group) continue;
        Ask a;
        a.conversation = id;
        a.members = group->members();
        auto only = in.reach_only.find(id);
        a.narrowed = only != in.reach_only.end();
        a.accounts = reach::accounts_of(in, *group, a.narrowed ? &only->second : nullptr);
        // From here until `settle`, `unreached` sees a check under way and adds later messages to
        // this set instead of asking for another check.
        in.reach_checking[id].insert(waiting.begin(), waiting.end());
        asks.push_back(std::move(a));
    }
    in.reach_wanted.clear();
    in.reach_only.clear();
    return asks;
}

// The results in one step: the cache, the messages that waited with their events, one save, and the
// waiting poll cut so the events reach the page now.
void settle(Inner& in, const std::vector<Ask>& asks, const Lists& lists) {
    const std::uint64_t now = now_ms();
    // Compared at the end to tell whether this step added any event worth waking the poll for.
    const std::size_t told = in.pending_events.size();
    bool changed = false;
    for (const auto& a : asks) {
        std::vector<std::string> out = reach::apply(in, a.conversation, a.members, a.accounts, lists);
        // A narrowed check looked at some accounts only, so it must not be cached: `unreached`
        // hands out the cached answer as that of the whole conversation.
        if (!a.narrowed) in.reach_checked[a.conversation] = {now, out};
        // Taking the entry out ends the check under way, and yields the messages that joined
        // during the requests too.
        auto waiting = in.reach_checking.extract(a.conversation);
        if (waiting.empty()) continue;
        for (const auto& mid : waiting.mapped()) {
            const std::size_t at = in.message_position(a.conversation, mid);
            // The message may have been removed while the lists were on their way.
            if (at == MessageIndex::npos) continue;
            Message& m = in.messages[a.conversation][at];
            if (m.undelivered == out) continue;
            m.undelivered = out;
            in.message_changed(a.conversation, at);
            changed = true;
            // The copy is decorated for display; the stored message stays as it is.
            Message shown = m;
            in.decorate(shown);
            in.pending_events.push_back(UiEvent{UiEvent::Message{a.conversation, std::move(shown)}});
        }
    }
    if (changed)
        if (auto saved = in.save(); !saved)
            wexa_base::log::warn(kReach, "reach: save: {}", saved.error().to_string());
    if (in.pending_events.size() > told) net::PollWake::ring(in.api.device_id(), now);
}

// The home keys the lists' attestations name and this device lacks, fetched before the lock is taken
// for the results: only the pinning runs under it, and a slow home keeps no command waiting.
void home_keys_first(const Client& client, const Lists& lists) {
    // Grouped by home, so each home is asked once however many devices and keys name it.
    std::map<std::string, std::set<std::string>> named;  // home to key ids
    for (const auto& [account, listed] : lists) {
        if (!listed) continue;
        for (const auto& r : *listed)
            if (auto home = r.attestation.unverified_home()) named[*home].insert(r.attestation.kid);
    }
    if (named.empty()) return;
    std::vector<std::string> homes;
    net::Endpoints endpoints;
    {
        Client::Guard inner = client.lock();
        for (const auto& [home, kids] : named)
            if (std::any_of(kids.begin(), kids.end(),
                            [&](const std::string& kid) { return !inner->knows_home_key(home, kid); }))
                homes.push_back(home);
        if (homes.empty()) return;
        // Copied, because the requests below run after the guard is released.
        endpoints = inner->endpoints;
    }
    for (const auto& home : homes) {
        auto fetched = net::home_keys(client.api().client(), endpoints, home);
        if (!fetched) wexa_base::log::debug(kReach, "keys of {}: {}", home, fetched.error().to_string());
        // Locked anew for each home, so the lock is never held across a request. A failed fetch is
        // handed on as an empty value.
        Client::Guard inner = client.lock();
        inner->keep_home_keys(home, fetched ? std::optional(std::move(fetched).value()) : std::nullopt);
    }
}

// Told each time a check job ends, for whoever waits for one.
struct Ended {
    std::mutex mu;
    std::condition_variable cv;
    // A count rather than a flag: a waiter compares it with the value it saw earlier, so a job
    // that ended in between is not missed.
    std::uint64_t count = 0;
};

Ended& ended() {
    static Ended e;
    return e;
}

void run(const Client& client) {
    for (;;) {
        std::vector<Ask> asks;
        {
            Client::Guard inner = client.lock();
            asks = take(*inner);
            // Cleared under the same lock that found nothing due. If the lock were released in
            // between, a check wanted just then would see a job running, start none, and be left
            // lying.
            if (asks.empty()) inner->reach_running = false;
        }
        if (asks.empty()) {
            // Told after the flag is cleared and the client lock released, so a woken waiter finds
            // the new state.
            Ended& e = ended();
            {
                std::lock_guard l(e.mu);
                ++e.count;
            }
            e.cv.notify_all();
            return;
        }
        std::set<std::string> accounts;
        // An account that sits in several of the conversations is asked for once.
        for (const auto& a : asks) accounts.insert(a.accounts.begin(), a.accounts.end());
        const Lists lists = reach::fetch(client.api(), accounts);
        home_keys_first(client, lists);
        Client::Guard inner = client.lock();
        // Then the loop looks again: checks that became due during the requests are taken by this
        // same job.
        settle(*inner, asks, lists);
    }
}

}  // namespace

// The deadline is fixed once, so repeated wake-ups do not extend it. A check that is due but never
// started by `kick` keeps this waiting until `bound` runs out, and the result is false.
bool settled(const Client& client, std::chrono::milliseconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    Ended& e = ended();
    for (;;) {
        std::uint64_t seen;
        {
            std::lock_guard l(e.mu);
            // Read before the state is looked at. The other way round, a job ending between the
            // two would go unnoticed and the wait could last to the deadline.
            seen = e.count;
        }
        {
            Client::Guard inner = client.lock();
            if (!inner->reach_running && inner->reach_wanted.empty()) return true;
        }
        std::unique_lock l(e.mu);
        // The count is shared by all clients in the process, so the job that ended may be another
        // client's; the loop therefore tests the state again.
        if (!e.cv.wait_until(l, until, [&] { return e.count != seen; })) return false;
    }
}

void kick(const Client& client) {
    {
        Client::Guard inner = client.lock();
        if (inner->reach_wanted.empty() || inner->reach_running) return;
        // Set before the job is submitted and under the lock, so two calls at once cannot start
        // two jobs.
        inner->reach_running = true;
    }
    // The job holds its own `Client` copy and does not depend on the caller's reference.
    Client self = client;
    wexa_base::rt::jobs().submit([self] { run(self); });
}

}  // namespace reach

// Never asks the network itself: it returns a recent answer, or an empty list after making a check
// due. An empty list can thus mean "not known yet"; the job later updates the message named here.
std::vector<std::string> Inner::unreached(std::string_view conversation, const wexa_core::Conversation& group,
                                          std::string_view message) {
    const std::string id(conversation);
    const std::uint64_t now = now_ms();
    // The first comparison keeps the unsigned subtraction from wrapping when the clock was set
    // back. An answer from 100000 is used at 159999 and is too old at 160000.
    if (auto seen = reach_checked.find(id);
        seen != reach_checked.end() && now >= seen->second.first && now - seen->second.first < kRecheckMs)
        return seen->second.second;
    if (reach::accounts_of(*this, group).size() > reach::kMaxChecked) return {};
    // A check under way answers this message too.
    if (auto under_way = reach_checking.find(id); under_way != reach_checking.end()) {
        if (!message.empty()) under_way->second.insert(std::string(message));
        return {};
    }
    reach::want(*this, id);
    if (!message.empty()) reach_wanted[id].insert(std::string(message));
    return {};
}

void Inner::hold_text(std::string_view conversation, std::string_view from, wexa_base::ByteView plaintext) {
    auto& held = rich.held[std::string(conversation)];
    // At 100 held texts the oldest goes before the new one is added, so the count stays at 100.
    if (held.size() >= kMaxHeld) held.erase(held.begin());
    held.push_back(rich::HeldText{std::string(from), wexa_base::b64(plaintext), now_ms()});
}

void Inner::way_back(std::string_view account) {
    // The held texts first, as if they came now: stored, counted unread, their receipts due. A change
    // that came after the one accepted keeps them waiting.
    const auto gate = contacts.find(std::string(account));
    // Skips only the replay of held texts; the repair of the groups further down still runs.
    const bool still_blocked = gate != contacts.end() && gate->second.blocked();
    for (auto it = rich.held.begin(); !still_blocked && it != rich.held.end();) {
        const std::string conv = it->first;
        // Held for a conversation this device is no longer in: nothing to show them in.
        if (auto c = conversations.find(conv); c == conversations.end() || !c->second.active) {
            it = rich.held.erase(it);
            continue;
        }
        // Collects the texts of other accounts in their order; they wait for their own sender to
        // be accepted.
        std::vector<rich::HeldText> keep;
        for (auto& h : it->second) {
            if (wexa_proto::account_or_empty(h.from) != account) {
                keep.push_back(std::move(h));
                continue;
            }
            auto bytes = wexa_base::unb64(h.payload);
            // A payload that cannot be decoded, or is no text, is dropped here, since only what
            // goes into `keep` stays held.
            if (!bytes) continue;
            auto read = receive_payload(*bytes);
            if (!read || !*read) continue;
            auto* text = std::get_if<Payload::Text>(&(*read)->value);
            if (!text) continue;
            // The posting rules are applied at replay time; a refused text is dropped and only the
            // refusal's events are shown.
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
        // Emptied entries are removed, so the map lists only conversations with texts still
        // waiting.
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
        // Both must hold: missing from the list and no longer pinned. A device that is unlisted
        // but still pinned stays in the group.
        const auto let_go = [&](const std::string& d) {
            return !present.contains(d) &&
                   (contact == contacts.end() || !contact->second.devices.contains(d));
        };
        struct Mend {
            std::string id;
            bool lacking = false;
            std::vector<std::string> dead;
        };
        // Gathered first and worked off afterwards, because the commits update conversation state
        // and must not run while `conversations` is being walked.
        std::vector<Mend> mends;
        for (const auto& [id, c] : conversations) {
            if (!c.active || std::find(c.members.begin(), c.members.end(), who) == c.members.end()) continue;
            auto gid = group_id_of(id);
            if (!gid) continue;
            auto group = device.conversation(*gid);
            if (!group) continue;
            // Starts as lacking until a listed device is found in the group. If a2 is listed and
            // the group has only an unpinned a1, a2 comes in and a1 goes out in one commit; if it
            // has both, only a1 is removed.
            Mend m{id, true, {}};
            for (const auto& d : group->members()) {
                if (wexa_proto::account_or_empty(d) != who) continue;
                if (present.contains(d)) m.lacking = false;
                if (let_go(d)) m.dead.push_back(d);
            }
            if (m.lacking || !m.dead.empty()) mends.push_back(std::move(m));
        }
        for (const auto& m : mends) {
            // The cached answer describes the group before this repair, so the next send has to
            // check again.
            reach_checked.erase(m.id);
            auto done = m.lacking ? add_members(m.id, {who}, m.dead) : drop_devices(*this, m.id, m.dead);
            // A queued change counts as done here: the alert is cleared and the members are shown,
            // as after a finished one.
            if (!done && !done.error().is<Error::Queued>()) {
                wexa_base::log::warn(kReach, "re-adding {} to {}: {}", who, m.id, done.error().to_string());
                continue;
            }
            auto c = conversations.find(m.id);
            if (c == conversations.end()) continue;
            // An alert about another account is left standing.
            if (c->second.alert == gone_text(who)) c->second.alert.reset();
            pending_events.push_back(UiEvent{UiEvent::Members{m.id, c->second.members}});
        }
    }
    // Runs even when the device list could not be fetched, as the replayed texts may have left
    // receipts due.
    receipts_flush(true);
}

}  // namespace wexa_client
