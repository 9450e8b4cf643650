// Starting conversations, adding and removing members, and leaving.
#include "wexa-client/src/conversations/conversations.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "wexa-base/src/encoding.hpp"
#include "wexa-base/src/log.hpp"
#include "wexa-client/src/messaging/announce.hpp"
#include "wexa-client/src/messaging/sync.hpp"
#include "wexa-client/src/records/conversations/meta.hpp"
#include "wexa-client/src/records/conversations/workspace.hpp"
#include "wexa-client/src/records/messaging/early.hpp"
#include "wexa-client/src/records/messaging/send.hpp"
#include "wexa-client/src/records/team/log.hpp"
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

// Creates conversations, changes who belongs to them and leaves them. The Client methods reach the
// Inner methods under the lock, and those work on the shared state: the MLS groups in device, the
// conversation records and the contacts. Adding or removing people stages a commit on the group,
// sends it, and only then refreshes the stored member list and saves. A Welcome that fails after
// its commit was merged is kept in rich.lost_welcomes, which welcome_step works through. Settings
// given at the start are sent once the conversation has been saved.
constexpr std::string_view kConversationsLog = "wexa_client::workspace";

// Trims and lowercases, so that " Bob@Home" and "bob@home" compare equal. Only ASCII A to Z change
// and other bytes stay as they are. It does not check the form: callers run parse_account on the
// result.
std::string cleaned(std::string_view account) {
    std::string s(workspace::trim(account));
    for (auto& ch : s)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return s;
}

}  // namespace

// On success the commit is still staged, and the caller has to confirm it. The result of a discard
// is ignored so that the caller gets the error that caused it.
Status send_first_welcome(Inner& in, wexa_core::Conversation& group, const wexa_core::Commit& commit,
                          const std::vector<std::string>& to) {
    if (!commit.welcome) {
        (void)group.discard(in.device);
        return fail(Error::Protocol{"no welcome"});
    }
    auto sent = in.api.send(to, *commit.welcome, wexa_proto::CommitSeq{group.id(), commit.epoch});
    if (!sent) {
        (void)group.discard(in.device);
        return fail(std::move(sent).error());
    }
    return {};
}

// Checks the names, claims key packages, builds the group, then writes the record. An error up to
// the confirm returns before any conversation record exists. After the first save, settings that
// cannot be sent are no longer an error: the id is returned and the settings stay on this device
// for now.
Result<std::string> Inner::start_with_id(const std::vector<std::string>& accounts, std::string_view title,
                                         std::optional<wexa_base::Bytes> group_id,
                                         std::optional<workspace::MetaChange> meta) {
    const std::string me = my_account();
    // The user's own account is dropped here even if listed, because it is added to the claims
    // separately below.
    std::vector<std::string> invitees;
    for (const auto& a : accounts)
        if (auto c = cleaned(a); c != me) invitees.push_back(std::move(c));
    // std::unique removes only neighbouring duplicates, so the sort has to come first. "Bob@home"
    // and "bob@home" end up as one invitee and are claimed once.
    std::sort(invitees.begin(), invitees.end());
    invitees.erase(std::unique(invitees.begin(), invitees.end()), invitees.end());
    // A workspace, or a conversation that belongs to one, may start with nobody but the user; any
    // other conversation needs an invitee.
    const bool team_scoped = meta && (meta->team || meta->kind == workspace::ConvKind::team);
    if (invitees.empty() && !team_scoped) return fail(Error::Refused{"add at least one other person"});
    for (const auto& inv : invitees)
        if (!wexa_proto::parse_account(inv))
            return fail(Error::Refused{fmt::format("{} is not user@home", inv)});

    // The two lists are filled in step: new_devices[i] is the device that packages[i] was claimed
    // for. The packages go into the commit and the ids become the recipients of its Welcome.
    std::vector<wexa_base::Bytes> packages;
    std::vector<std::string> new_devices;
    std::vector<std::string> claim_order = invitees;
    // The own account is claimed too, so that the user's other devices join the group from the
    // start.
    claim_order.push_back(me);
    for (const auto& account : claim_order) {
        WEXA_TRY(auto claimed, claim_verified(account));
        for (auto& [device_id, kp] : claimed) {
            // This device is in the group as its creator and must not be added a second time.
            if (device_id == api.device_id()) continue;
            new_devices.push_back(device_id);
            packages.push_back(std::move(kp));
        }
    }
    std::vector<std::string> missing;
    // Reads contacts after the claims: an invitee without an entry, or with an entry that lists no
    // device, is missing. All such names are gathered first, so that one refusal names them
    // together.
    for (const auto& inv : invitees) {
        auto c = contacts.find(inv);
        if (c == contacts.end() || c->second.devices.empty()) missing.push_back(inv);
    }
    if (!missing.empty())
        return fail(
            Error::Refused{fmt::format("not on WEXA yet (or out of keys): {}", fmt::join(missing, ", "))});

    auto made = group_id ? device.create_conversation_with_id(*group_id) : device.create_conversation();
    if (!made) return fail(Error(made.error()));
    wexa_core::Conversation group = std::move(made).value();
    // Without packages the group holds this device alone, and there is no commit to send or
    // confirm.
    if (!packages.empty()) {
        WEXA_TRY(auto commit, group.add(device, packages));
        // The Welcome goes out before the confirm, because a staged commit can still be discarded
        // when the send fails.
        WEXA_TRY_VOID(send_first_welcome(*this, group, commit, new_devices));
        WEXA_TRY_VOID(group.confirm(device));
    }

    const std::string id = wexa_base::hex(group.id());
    // Nobody could have sent in a group made just now: what was kept for its id is not of it.
    if (auto kept = early::take(rich.early, id); !kept.empty())
        wexa_base::log::warn(kConversationsLog, "conversation {}: {} message(s) kept for its id dropped", id,
                             kept.size());
    const std::string trimmed(workspace::trim(title));
    const std::uint64_t now = now_ms();
    ConversationInfo c;
    c.id = id;
    // Read after the confirm, so the newcomers are included. The group lists devices, while the
    // record keeps accounts.
    c.members = wexa_proto::accounts_of(group.members());
    // An untitled conversation is named after the others in it, such as "ann@home, bob@home". This
    // name is stored here only and is not sent as a title change.
    if (trimmed.empty()) {
        std::vector<std::string> others;
        for (const auto& m : c.members)
            if (m != me) others.push_back(m);
        c.title = fmt::format("{}", fmt::join(others, ", "));
    } else {
        c.title = trimmed;
    }
    c.created = now;
    c.last_ts = now;
    c.active = true;
    c.last_refresh = now / 1000;
    // Counts accounts, not devices: two people with five devices between them still have a direct
    // conversation, and a third person makes it a group. A kind given in meta replaces this one
    // when the change is applied below.
    c.kind = c.members.size() >= 3 ? workspace::ConvKind::group : workspace::ConvKind::direct;
    conversations[id] = std::move(c);
    // Enters the founding roster in ws.meta_announced, which ws_step consults before it announces
    // settings again. It needs the group to be stored in device already.
    record_announced(id);
    // Saved before the settings are sent, so that the conversation does not depend on that send.
    WEXA_TRY_VOID(save());

    std::optional<workspace::MetaChange> change = std::move(meta);
    // A title given without other settings is turned into a change, since the other members learn
    // it only through a metadata message.
    if (!change && !trimmed.empty()) change = workspace::MetaChange{.title = trimmed};
    if (!change) return id;
    if (auto sent = send_meta(id, group, *change, false); !sent) {
        // The conversation exists either way: keep the change here and let the periodic step
        // announce it once sending works.
        wexa_base::log::warn(kConversationsLog, "settings announce: {}", sent.error().to_string());
        // Applying the change also stamps its fields in meta_ts, and those stamps make the
        // conversation a candidate in ws_step. Without an actor no system lines are produced.
        apply_meta(id, *change, now_ms(), std::nullopt);
        // Only this device holds it, so it is the one to announce it.
        ws.meta_announced.erase(id);
        ws.meta_announced[sync::served_key(id)] = api.device_id();
        WEXA_TRY_VOID(save());
    }
    return id;
}

// Adds the accounts' devices and drops the devices in gone with a single commit. Error::Queued is
// not a plain failure: the commit is merged and the member list saved, and only the Welcome is
// still owed. Repeating the call would find those devices in the group already.
Status Inner::add_members(std::string_view conversation, const std::vector<std::string>& accounts,
                          const std::vector<std::string>& gone) {
    auto gid = group_id_of(conversation);
    if (!gid) return fail(Error::NotFound{});
    WEXA_TRY(auto group, device.conversation(*gid));
    const auto old_members = group.members();
    // The device roster from before the commit. It filters the claimed packages, and afterwards
    // tells which devices are new.
    const std::set<std::string> old(old_members.begin(), old_members.end());
    std::vector<std::string> wanted;
    for (const auto& a : accounts) {
        std::string account = cleaned(a);
        if (!wexa_proto::parse_account(account))
            return fail(Error::Refused{fmt::format("{} is not user@home", account)});
        wanted.push_back(std::move(account));
    }
    // The add rules other members police, checked before a key package is claimed, so an addition
    // they would undo is never made.
    if (auto view = channel_view(conversation)) {
        const team_log::LogState& state = *view->second;
        const std::string me = my_account();
        std::set<std::string> in_team;
        // If there is no record of the workspace conversation, in_team stays empty and the
        // membership test below turns every account down.
        if (auto t = conversations.find(view->first); t != conversations.end())
            in_team.insert(t->second.members.begin(), t->second.members.end());
        WEXA_TRY_VOID(
            permit(state.role(me) != team_log::TeamRole::guest, "guests cannot add people to a channel"));
        for (const auto& account : wanted) {
            WEXA_TRY_VOID(
                permit(in_team.contains(account), fmt::format("{} is not in this workspace", account)));
            WEXA_TRY_VOID(permit(!state.bans.contains(account),
                                 fmt::format("{} is banned from this workspace", account)));
            // The caller's rank matters only when the account is a guest; for other accounts the
            // first half of the test already passes.
            WEXA_TRY_VOID(permit(
                state.role(account) != team_log::TeamRole::guest || state.channel_admin(conversation, me),
                fmt::format("only channel or workspace admins add the guest {}", account)));
        }
    }
    std::vector<wexa_base::Bytes> packages;
    // Unlike in start_with_id the names are not made unique, so the same device can turn up twice.
    // insert().second is false the second time, and that package is left out.
    std::set<std::string> taken;
    for (const auto& account : wanted) {
        WEXA_TRY(auto claimed, claim_verified(account));
        for (auto& [device_id, kp] : claimed)
            if (!old.count(device_id) && taken.insert(device_id).second) packages.push_back(std::move(kp));
    }
    if (packages.empty()) return fail(Error::Refused{"nobody new to add (not on WEXA yet, or out of keys)"});
    // Read before the commit changes the roster, so these are the devices that have to follow it.
    // Those in gone are struck out, because this same commit removes them.
    auto to = recipients(group);
    std::erase_if(to,
                  [&](const std::string& d) { return std::find(gone.begin(), gone.end(), d) != gone.end(); });
    WEXA_TRY(auto commit, group.replace(device, packages, gone));
    WEXA_TRY_VOID(sequenced_commit(group, conversation, commit, std::move(to)));
    // Compares rosters instead of trusting the claimed list, so the Welcome goes to devices that
    // really are in the group. With a/1 and b/1 before and a/1, b/1 and c/1 now, only c/1 is
    // added.
    std::vector<std::string> added;
    for (const auto& m : group.members())
        if (!old.count(m)) added.push_back(m);
    for (const auto& d : added) note_back(conversation, wexa_proto::account_or_empty(d));
    // This Welcome carries no commit tag, unlike that of a new group: sequenced_commit has already
    // handled the commit itself.
    if (commit.welcome) {
        auto sent = api.send(added, *commit.welcome);
        if (!sent) {
            // The commit is merged: without this Welcome the new devices could never join, so it is
            // kept and retried by the sync round.
            rich.lost_welcomes.push_back(rich::LostWelcome{std::string(conversation), added,
                                                           wexa_proto::b64(*commit.welcome), now_ms(), 1});
            // The roster did change, so it is stored together with the kept Welcome before the
            // error is returned.
            update_members(conversation, group);
            WEXA_TRY_VOID(save());
            return fail(Error::Queued{sent.error().to_string()});
        }
    }
    update_members(conversation, group);
    // Only logged on failure: the new members are in the group whether or not the settings reached
    // them.
    if (auto greeted = announce::greet_newcomers(*this, conversation, group); !greeted)
        wexa_base::log::warn(kConversationsLog, "settings announce: {}", greeted.error().to_string());
    resend_undelivered(conversation, added);
    return save();
}

// Tries each kept Welcome again and keeps only those whose send fails. An entry is dropped without
// a send when its conversation or group is gone, when none of its devices is a member any longer,
// or when its bytes do not decode. It reports no events.
std::vector<UiEvent> Inner::welcome_step() {
    if (rich.lost_welcomes.empty()) return {};
    std::vector<rich::LostWelcome> keep;
    for (auto& w : rich.lost_welcomes) {
        auto gid = group_id_of(w.conversation);
        if (!gid || !conversations.count(w.conversation)) continue;
        auto group = device.conversation(*gid);
        if (!group) continue;
        const auto members = group->members();
        std::vector<std::string> to;
        // Devices removed in the meantime are skipped: of c/1 and c/2, with c/2 removed, only c/1
        // is tried. The binary search needs the roster in sorted order.
        for (const auto& d : w.to)
            if (std::binary_search(members.begin(), members.end(), d)) to.push_back(d);
        auto bytes = wexa_proto::unb64(w.welcome);
        if (to.empty() || !bytes) continue;
        auto sent = api.send(to, *bytes);
        if (sent) continue;
        wexa_base::log::warn(kConversationsLog, "welcome retry: {}", sent.error().to_string());
        // The narrowed list replaces the old one for the next round. The tries are counted, but
        // this step sets no limit on them.
        w.to = std::move(to);
        ++w.tries;
        keep.push_back(std::move(w));
    }
    rich.lost_welcomes = std::move(keep);
    if (auto s = save(); !s)
        wexa_base::log::warn(kConversationsLog, "welcome retry: save: {}", s.error().to_string());
    return {};
}

// Checks whether the user may remove people here and leaves the commit to remove_members_once. The
// admin rule applies only where channel_gov finds a governing log.
Status Inner::remove_members(std::string_view conversation, const std::vector<std::string>& accounts) {
    if (accounts.empty()) return fail(Error::Refused{"choose someone to remove"});
    if (auto gov = channel_gov(conversation))
        WEXA_TRY_VOID(permit(gov->second.channel_admin(conversation, my_account()),
                             "only channel or workspace admins remove people from this channel"));
    // A workspace with a log has its own way of removing people. One without a log passes on to
    // the ordinary removal.
    if (auto c = conversations.find(std::string(conversation));
        c != conversations.end() && c->second.kind == workspace::ConvKind::team && log_state(conversation))
        return fail(Error::Refused{"use remove_from_team for a workspace"});
    WEXA_TRY_VOID(remove_members_once(conversation, accounts));
    audit_own_membership(conversation, {}, accounts);
    // remove_members_once has saved already; this second save takes in what the audit may have
    // changed.
    return save();
}

// Turns accounts into devices and removes them in one commit. Repeated names collapse in the set,
// and it is enough that one of the accounts is in the group.
Status Inner::remove_members_once(std::string_view conversation, const std::vector<std::string>& accounts) {
    WEXA_TRY_VOID(check_writable(conversation));
    const std::string me = my_account();
    std::set<std::string> targets;
    for (const auto& a : accounts) {
        auto c = workspace::clean_account(a);
        if (!c) return fail(Error::Refused{fmt::format("{} is not user@home", workspace::trim(a))});
        // Removing oneself is refused because leave also deletes the local group and messages.
        if (*c == me) return fail(Error::Refused{"to remove yourself, leave the conversation"});
        targets.insert(std::move(*c));
    }
    if (targets.empty()) return fail(Error::Refused{"name at least one member to remove"});
    auto gid = group_id_of(conversation);
    if (!gid) return fail(Error::NotFound{});
    WEXA_TRY(auto group, device.conversation(*gid));
    std::vector<std::string> gone;
    // Takes every device of a target: for bob@home both bob@home/phone and bob@home/laptop go, so
    // nobody stays in through a second device.
    for (const auto& m : group.members())
        if (auto a = wexa_proto::account_of(m); a && targets.count(*a)) gone.push_back(m);
    if (gone.empty()) return fail(Error::Refused{"none of them is in this conversation"});
    // Has to be read before group.remove changes the roster. Nothing strikes the removed devices
    // from it here, unlike in add_members.
    auto to = recipients(group);
    WEXA_TRY(auto commit, group.remove(device, gone));
    WEXA_TRY_VOID(sequenced_commit(group, conversation, commit, std::move(to)));
    update_members(conversation, group);
    push_system(conversation, fmt::format("You removed {}", fmt::join(targets, ", ")), now_ms());
    return save();
}

// Leaves locally whether or not anyone could be told. The Leave message has to be sent before the
// group is deleted, because it is sent through that group.
Status Inner::leave(std::string_view conversation) {
    auto gid = group_id_of(conversation);
    if (!gid) return fail(Error::NotFound{});
    bool told = false;
    if (auto group = device.conversation(*gid)) {
        if (group->active())
            told =
                send_app(conversation, *group, write_payload(Payload{payload::Leave{}}), Carries::withdrawal)
                    .ok();
        (void)device.delete_conversation(*group);
    }
    // With the group missing, inactive or the send failed, no Leave went out, and conv_forget is
    // sent through send_own instead.
    if (!told) {
        json::Value data = json::Value::object();
        data.set("conversation", std::string(conversation));
        send_own("conv_forget", data);
    }
    conversations.erase(std::string(conversation));
    drop_messages(conversation);
    return save();
}

// The lock is held until the inner call returns, so claims and sends run under it too.
Result<std::string> Client::start_with_id(const std::vector<std::string>& accounts, std::string_view title,
                                          std::optional<wexa_base::Bytes> group_id,
                                          std::optional<workspace::MetaChange> meta) const {
    auto g = lock();
    return g->start_with_id(accounts, title, std::move(group_id), std::move(meta));
}

Result<std::string> Client::start_with(const std::vector<std::string>& accounts, std::string_view title,
                                       std::optional<workspace::MetaChange> meta) const {
    return start_with_id(accounts, title, std::nullopt, std::move(meta));
}

Result<std::string> Client::start_conversation(const std::vector<std::string>& accounts,
                                               std::string_view title) const {
    return start_with(accounts, title, std::nullopt);
}

// Name and topic are checked before anything is claimed or sent. The change names no team, so
// start_with_id still asks for at least one other person.
Result<std::string> Client::create_channel(const std::vector<std::string>& accounts, std::string_view name,
                                           std::string_view topic) const {
    WEXA_TRY(auto title, workspace::clean_title(workspace::trim(name)));
    WEXA_TRY(auto cleaned_topic, workspace::clean_topic(workspace::trim(topic)));
    workspace::MetaChange meta;
    meta.title = title;
    // An empty topic stays unset, so that it is neither sent nor stamped as a change.
    if (!cleaned_topic.empty()) meta.topic = std::move(cleaned_topic);
    meta.kind = workspace::ConvKind::channel;
    return start_with(accounts, title, std::move(meta));
}

Status Client::add_members(std::string_view conversation, const std::vector<std::string>& accounts) const {
    return lock()->add_members(conversation, accounts);
}

Status Client::remove_members(std::string_view conversation, const std::vector<std::string>& accounts) const {
    // Repeats the inner check so that an empty list is refused without waiting for the lock.
    if (accounts.empty()) return fail(Error::Refused{"choose someone to remove"});
    return lock()->remove_members(conversation, accounts);
}

Status Client::leave(std::string_view conversation) const {
    return lock()->leave(conversation);
}

}  // namespace wexa_client
