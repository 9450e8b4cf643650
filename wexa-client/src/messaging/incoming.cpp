// Incoming group messages: commits and proposals, the dispatch of application payloads, leavers and
// recovery keys.
#include <algorithm>
#include <iterator>

#include "wexa-base/src/encoding.hpp"
#include "wexa-base/src/json.hpp"
#include "wexa-base/src/log.hpp"
#include "wexa-client/src/messaging/announce.hpp"
#include "wexa-client/src/messaging/sync.hpp"
#include "wexa-client/src/records/conversations/meta.hpp"
#include "wexa-client/src/records/messaging/send.hpp"
#include "wexa-client/src/records/payload.hpp"
#include "wexa-client/src/records/team/log_governance.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-core/src/conversation.hpp"
#include "wexa-core/src/error.hpp"
#include "wexa-core/src/message.hpp"
#include "wexa-proto/src/accounts.hpp"
#include "wexa-proto/src/identity.hpp"

namespace wexa_client {

namespace {

constexpr std::string_view kIncomingLog = "wexa_client";
// Measured in bytes on the whole decrypted payload: 262,144 still passes, 262,145 is dropped
// without an error.
constexpr std::size_t kMaxTaskTree = 262'144;

// The epoch a group message says it is of, in the clear; none when it does not decode.
std::optional<std::uint64_t> epoch_of(wexa_base::ByteView message) {
    auto m = wexa_core::decode_message(message);
    if (!m) return std::nullopt;
    // Both MLS framings carry the epoch outside the encrypted part, so it can be read even when
    // the message itself cannot be opened. Other kinds of message give none.
    if (const auto* p = std::get_if<wexa_mls::PrivateMessage>(&m->body)) return p->epoch;
    if (const auto* p = std::get_if<wexa_mls::PublicMessage>(&m->body)) return p->content.epoch;
    return std::nullopt;
}

}  // namespace

// Opens the stored group, lets it process the message, then branches on the outcome: application
// data goes to on_app, this device's own removal closes the conversation, and whatever else comes
// is treated as a possible roster change. An empty list of events means there is nothing to show;
// it is also the answer for a message that was kept or dropped.
Result<std::vector<UiEvent>> Inner::on_group(std::string_view conversation, wexa_base::ByteView message,
                                             std::string_view from) {
    const std::string id(conversation);
    auto raw = group_id_of(id);
    if (!raw) return fail(Error::NotFound{});
    // A commit may overtake the Welcome that lets this device in: kept until that Welcome comes.
    if (!device.holds(*raw)) {
        hold_early(id, message, from);
        return std::vector<UiEvent>{};
    }
    // The group is held but the client has no entry for it. The message is dropped before
    // receive_with_sender, so the group does not advance for it.
    if (!conversations.contains(id)) return std::vector<UiEvent>{};
    auto opened = device.conversation(*raw);
    if (!opened) return fail(Error(opened.error()));
    wexa_core::Conversation group = std::move(opened).value();
    // Taken before the message is processed, since receiving a commit changes the roster. The
    // policing, the team's lines and the resend below all compare against this list.
    const std::vector<std::string> before = group.members();
    auto received = group.receive_with_sender(device, message);
    if (!received) {
        // After a re-admission, a message this copy cannot read: perhaps the welcomer's group is not
        // the one the others are in, and the ask goes again.
        const bool split = split_after_readmission(id, epoch_of(message));
        // Of the epochs after the commit that lets this device back in: read after its Welcome.
        if (split || awaits_readmission(id)) {
            // Keeping the message counts as success, so the caller sees no error for it. Outside
            // these two states the failure is passed on.
            hold_early(id, message, from);
            return std::vector<UiEvent>{};
        }
        return fail(Error(received.error()));
    }
    auto [event, sender] = std::move(received).value();
    heard_after_readmission(id, sender);

    if (auto* app = std::get_if<wexa_core::Event::Application>(&event.value)) {
        // Only a message of a past epoch can come from a device that is no member now: one removed
        // by a commit it never read. What it says there is no longer this conversation's.
        const std::vector<std::string> now_members = group.members();
        // The binary search needs group.members() to be sorted, as does the set_difference at the
        // end of this method. The entries are device ids, so a removed device is caught even while
        // its account still has others here.
        if (!std::binary_search(now_members.begin(), now_members.end(), sender)) {
            wexa_base::log::debug(
                kIncomingLog, "conversation {}: dropped a message of {}, who is no member now", id, sender);
            return std::vector<UiEvent>{};
        }
        return on_app(id, group, sender, app->data);
    }
    if (std::holds_alternative<wexa_core::Event::Removed>(event.value)) {
        (void)device.delete_conversation(group);
        // The entry stays in the list, inactive and with an alert. This differs from on_leave for
        // the own account, which erases the conversation and its messages.
        auto& c = conversations[id];
        c.active = false;
        c.alert = "you were removed from this conversation";
        rich.held.erase(id);
        std::vector<UiEvent> events{UiEvent{UiEvent::Removed{id}}};
        auto gone = announce::forget_dead_channels(
            *this, c.kind == workspace::ConvKind::team ? id : c.team.value_or(""));
        events.insert(events.end(), gone.begin(), gone.end());
        return events;
    }

    // Must come first: the Members event, the checks and the team lines below read the member list
    // that this refreshes from the group.
    update_members(id, group);
    std::vector<UiEvent> events{UiEvent{UiEvent::Members{id, conversations[id].members}}};
    auto checked = verify_members(id, group);
    events.insert(events.end(), checked.begin(), checked.end());
    // With a governing log, police_commit judges the change from the sender and the roster before
    // it. The plain team lines are written only when there is no such log.
    if (auto gov = governing(id)) {
        auto policed = police_commit(id, group, *gov, sender, before);
        events.insert(events.end(), policed.begin(), policed.end());
    } else if (auto t = conversations.find(id);
               t != conversations.end() && t->second.kind == workspace::ConvKind::team) {
        // A team without a log: every member may add and remove, and its lines say who did.
        const std::string by = wexa_proto::account_or_empty(sender);
        // Compares accounts, not devices, so a member who merely adds a second device gives no
        // line: with a1 before and a1, a2 after, account a is in both lists. Both lists have to be
        // sorted for the searches below.
        const auto was = wexa_proto::accounts_of(before), is = t->second.members;
        const auto left = teams.log.left.find(id);
        // Accounts that went by their own doing: the committer, and those recorded as having left
        // this team. They are kept out of the removed list, so no line says that the committer
        // took them out.
        const auto gone = [&](const std::string& a) {
            return a == by || (left != teams.log.left.end() && left->second.contains(a));
        };
        std::vector<std::string> in, out;
        for (const auto& a : is)
            if (!std::binary_search(was.begin(), was.end(), a)) in.push_back(a);
        for (const auto& a : was)
            if (!gone(a) && !std::binary_search(is.begin(), is.end(), a)) out.push_back(a);
        announce::roster_lines(*this, id, by, in, out);
    }
    // A leaver whose removal failed earlier is retried by the acting device.
    remove_leavers(id, group);
    // Last, from storage: the group above is not used after this send.
    std::vector<std::string> added;
    // Read again here because remove_leavers may have committed a removal of its own. The
    // difference is by device: from a1, b1 to a1, b1, b2 it gives b2, so a new device of a present
    // account is also sent what was undelivered.
    const std::vector<std::string> after = group.members();
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(added));
    resend_undelivered(id, added);
    return events;
}

// Turns a decrypted payload into one handler call. Handlers get the account for rules about a
// person and the device id where the sending device matters. A payload that receive_payload reads
// as nothing gives no events, while one it fails on returns its error.
Result<std::vector<UiEvent>> Inner::on_app(std::string_view conversation, wexa_core::Conversation& group,
                                           std::string_view from, wexa_base::ByteView plaintext) {
    auto sender = wexa_proto::account_of(from);
    if (!sender) return fail(Error(sender.error()));
    const std::string account = std::move(sender).value();
    WEXA_TRY(std::optional<Payload> read, receive_payload(plaintext));
    if (!read) return std::vector<UiEvent>{};
    Payload p = std::move(*read);

    // This gate stands before all handlers. From a contact whose keys changed only a text is kept
    // and a leave acted on; reactions, edits, settings and the rest are dropped and not kept for
    // later.
    if (auto c = contacts.find(account); c != contacts.end() && c->second.blocked()) {
        // Kept, with no delivery receipt, until the user accepts the change.
        if (std::holds_alternative<Payload::Text>(p.value)) {
            // Kept as the whole undecoded payload, so nothing the text carries besides its body is
            // lost.
            hold_text(conversation, from, plaintext);
            return std::vector<UiEvent>{UiEvent{UiEvent::Alert{
                std::string(conversation), account,
                fmt::format("message from {} hidden: their keys changed; compare safety numbers", account)}}};
        }
        // Leaving is no content: the leaver's devices still go, so a hidden leaver is not kept in.
        if (std::holds_alternative<Payload::Leave>(p.value)) {
            (void)on_leave(conversation, group, account);
        }
        return std::vector<UiEvent>{};
    }

    // Whether this device holds the conversation's shared metadata, and its timer.
    auto lacks_meta = [&](std::string_view id) {
        // A conversation not in the list counts as lacking. One timestamp among the metadata
        // fields is enough to count as having it.
        auto c = conversations.find(std::string(id));
        return c == conversations.end() ||
               std::none_of(workspace::kMetaFields.begin(), workspace::kMetaFields.end(),
                            [&](std::string_view f) { return c->second.meta_ts.contains(std::string(f)); });
    };
    // A timer without the time it was set does not count, so a later settings payload can still be
    // the one that marks the roster as served.
    auto has_timer = [&](std::string_view id) {
        auto c = conversations.find(std::string(id));
        return c != conversations.end() && c->second.ttl && c->second.ttl_set_at != 0;
    };

    // p is a local copy and v a mutable reference into it, so handlers may move its contents out.
    // The branch is picked at compile time for each payload type, and a type with no branch of its
    // own ends in the last else.
    return std::visit(
        [&](auto& v) -> Result<std::vector<UiEvent>> {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, Payload::Text>) {
                // Runs before on_text, so a text the conversation's rules refuse is never applied;
                // the result of the refusal is returned in its place.
                if (auto refused = police_post(conversation, account)) return std::move(*refused);
                return on_text(conversation, from, account, std::move(v));
            } else if constexpr (std::is_same_v<T, Payload::Meta>) {
                // Noted before on_meta, which may fill the metadata in. Only the step from lacking
                // to having it marks the roster as served; a later update leaves that mark alone.
                const bool lacked = lacks_meta(conversation);
                auto events = on_meta(conversation, from, account, v);
                // Received, so served: a newcomer announces nothing more for this roster.
                if (lacked && !lacks_meta(conversation))
                    sync::note_served(ws.meta_announced, std::string(conversation), group.members());
                // Has to follow on_meta: a kept directory can be taken in only once the metadata
                // has made the conversation a team.
                auto dirs = announce::replay_dirs(*this, conversation);
                events.insert(events.end(), dirs.begin(), dirs.end());
                return events;
            } else if constexpr (std::is_same_v<T, Payload::Leave>) {
                return on_leave(conversation, group, account);
            } else if constexpr (std::is_same_v<T, Payload::Recovery>) {
                // An empty key: the sender turned backup off, and its old key re-admits nobody.
                if (v.pk.empty()) {
                    if (auto c = conversations.find(std::string(conversation)); c != conversations.end())
                        c->second.recovery.erase(std::string(account));
                    return std::vector<UiEvent>{};
                }
                // A key that is not base64 or not exactly 32 bytes is ignored, and the one stored
                // earlier stays. A valid one is stored in its base64 form and replaces the
                // account's previous key.
                auto pk = wexa_base::unb64(v.pk);
                if (!pk || pk->size() != 32) return std::vector<UiEvent>{};
                if (auto c = conversations.find(std::string(conversation)); c != conversations.end())
                    c->second.recovery[account] = v.pk;
                return std::vector<UiEvent>{};
            } else if constexpr (std::is_same_v<T, Payload::Call>) {
                return on_call_signal(conversation, group, from, v.s);
            } else if constexpr (std::is_same_v<T, Payload::CallRec>) {
                return on_call_rec(conversation, group, from, v.call, v.on);
            } else if constexpr (std::is_same_v<T, Payload::Settings>) {
                // Same pattern as for the metadata: the state before on_settings shows whether
                // this payload brought the first timer.
                const bool lacked = !has_timer(conversation);
                auto events = on_settings(conversation, from, account, v.ttl, v.ts);
                if (lacked && has_timer(conversation))
                    sync::note_served(rich.ttl_announced, std::string(conversation), group.members());
                return events;
            } else if constexpr (std::is_same_v<T, Payload::OwnSync>) {
                return on_own_sync(conversation, account, v.what, std::move(v.data), v.ts, from);
            } else if constexpr (std::is_same_v<T, Payload::Reaction>) {
                return on_reaction(conversation, account, v.id, v.emoji, v.ts);
            } else if constexpr (std::is_same_v<T, Payload::MsgEdit>) {
                return on_edit(conversation, account, v.id, v.body, v.ts);
            } else if constexpr (std::is_same_v<T, Payload::MsgDelete>) {
                return on_delete(conversation, account, v.id, v.ts);
            } else if constexpr (std::is_same_v<T, Payload::Pin>) {
                return on_pin(conversation, from, account, v.id, v.on, v.ts);
            } else if constexpr (std::is_same_v<T, Payload::Receipt>) {
                return on_receipt(conversation, account, v.kind, v.ids, v.ts);
            } else if constexpr (std::is_same_v<T, Payload::Profile>) {
                return on_profile(account, v.avatar, v.ts);
            } else if constexpr (std::is_same_v<T, Payload::TaskTree>) {
                if (plaintext.size() > kMaxTaskTree) return std::vector<UiEvent>{};
                return on_task_tree(conversation, from, account, v.ts, v.host, std::move(v.tasks));
            } else if constexpr (std::is_same_v<T, Payload::TaskReply>) {
                return on_task_reply(conversation, from, account, v.id, v.key, v.note, v.ts);
            } else if constexpr (std::is_same_v<T, Payload::TeamLog>) {
                return on_team_log(conversation, from, v.recs, v.want);
            } else if constexpr (std::is_same_v<T, Payload::Bookmarks>) {
                return on_bookmarks(conversation, account, v.items);
            } else if constexpr (std::is_same_v<T, Payload::TeamProfile>) {
                auto profile = wexa_base::json::from_value<team_people::MemberProfile>(v.profile);
                // Two cases meet here. A null profile from the own account means that there is
                // none, which ends the wait for it; a null from somebody else, or a profile that
                // does not parse, is ignored.
                if (!profile) {
                    // Another own device has no profile here: nothing is on its way.
                    if (v.profile.is_null() && account == my_account())
                        announce::own_profile_heard(*this, conversation);
                    return std::vector<UiEvent>{};
                }
                return on_team_profile(conversation, account, *profile, v.ts);
            } else if constexpr (std::is_same_v<T, Payload::Presence>) {
                return on_presence(conversation, account, v.state, v.ts);
            } else if constexpr (std::is_same_v<T, Payload::TeamDir>) {
                return on_team_dir(conversation, from, account, v.channels, v.added, v.removed);
            } else if constexpr (std::is_same_v<T, Payload::TeamJoin>) {
                return on_team_join(conversation, from, account, v.channel, v.ts);
            } else if constexpr (std::is_same_v<T, Payload::TeamAsk>) {
                return on_team_ask(conversation, account, v.team, v.note, v.ts);
            } else if constexpr (std::is_same_v<T, Payload::TeamAskFwd>) {
                return on_team_ask_fwd(conversation, account, v.account, v.note, v.ts);
            } else if constexpr (std::is_same_v<T, Payload::TeamAskReply>) {
                return on_team_ask_reply(conversation, account, v.team, v.name, v.approved);
            } else if constexpr (std::is_same_v<T, Payload::TeamAskDone>) {
                return on_team_ask_done(conversation, account, v.account, v.approved);
            } else {
                // Kinds whose feature this build does not have yet: nothing is applied.
                return std::vector<UiEvent>{};
            }
        },
        p.value);
}

// For the own account the local group, the conversation, its messages and its pending leavers all
// go, whichever own device said it. For somebody else the account is queued and its devices are
// removed by a commit, which may have to come from another member's device.
std::vector<UiEvent> Inner::on_leave(std::string_view conversation, wexa_core::Conversation& group,
                                     std::string_view account) {
    const std::string id(conversation);
    if (account == my_account()) {
        (void)device.delete_conversation(group);
        conversations.erase(id);
        drop_messages(id);
        rich.leavers.erase(id);
        return {UiEvent{UiEvent::Removed{id}}};
    }
    note_left(id, account);
    // Recorded before the attempt, so that a removal that fails, or that is another device's turn,
    // is still pending when on_group handles the next roster change.
    rich.leavers[id].insert(std::string(account));
    remove_leavers(id, group);
    // Read after remove_leavers, so the event shows the smaller roster when this device's commit
    // went out.
    auto c = conversations.find(id);
    if (c == conversations.end()) return {};
    return {UiEvent{UiEvent::Members{id, c->second.members}}};
}

// Each remaining device runs this, but only the first device that is not leaving commits, so that
// they do not send competing commits for one epoch. With members a1, b1, b2, c1 and b leaving, the
// others are a1 and c1: a1 commits and c1 waits. This relies on the devices seeing the members in
// the same order.
void Inner::remove_leavers(std::string_view conversation, wexa_core::Conversation& group) {
    const std::string id(conversation);
    auto pending = rich.leavers.find(id);
    if (pending == rich.leavers.end()) return;
    std::vector<std::string> leavers, others;
    for (const auto& d : group.members())
        (pending->second.contains(wexa_proto::account_or_empty(d)) ? leavers : others).push_back(d);
    // No device of a leaver is in the group any longer, for instance because another member's
    // commit removed them, so the pending entry is done with.
    if (leavers.empty()) {
        rich.leavers.erase(pending);
        return;
    }
    // Not this device's turn. The entry stays, so the device can take over if it later becomes the
    // first of those remaining. With nobody else left there is no one to commit.
    if (others.empty() || others.front() != api.device_id()) return;
    // Taken from the roster as it stands before the removal is staged.
    std::vector<std::string> to = recipients(group);
    auto commit = group.remove(device, leavers);
    if (!commit) {
        wexa_base::log::warn(kIncomingLog, "remove leaver: {}", Error(commit.error()).to_string());
        return;
    }
    // sequenced_commit merges the staged removal only after the server took it and discards it
    // when the send fails. Returning here leaves the leavers pending for the next try.
    if (auto sent = sequenced_commit(group, id, *commit, std::move(to)); !sent) {
        wexa_base::log::warn(kIncomingLog, "remove leaver: {}", sent.error().to_string());
        return;
    }
    // The group has merged the removal by now, so the conversation's member list can follow it and
    // the pending entry can go.
    update_members(id, group);
    rich.leavers.erase(id);
}

}  // namespace wexa_client
