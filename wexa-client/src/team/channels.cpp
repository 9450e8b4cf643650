// Team channels: creating one, the team of a channel, asking to join a public
// one, and making one public or private.
#include <fmt/format.h>

#include "wexa-base/src/log.hpp"
#include "wexa-client/src/records/conversations/meta.hpp"
#include "wexa-client/src/records/conversations/workspace.hpp"
#include "wexa-client/src/records/group_id.hpp"
#include "wexa-client/src/records/team/log.hpp"
#include "wexa-client/src/records/team/log_bound.hpp"
#include "wexa-client/src/state/client.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-client/src/team/steps.hpp"
#include "wexa-client/src/team/team.hpp"
#include "wexa-core/src/conversation.hpp"
#include "wexa-core/src/error.hpp"
#include "wexa-crypto/src/random.hpp"

namespace wexa_client {

namespace {

// Creates channels inside a team, looks up a channel's team, asks to join a public channel and
// switches a channel between public and private. Where the team has a log, its rules are checked
// first and the change is appended to it; the conversation's own metadata and the team directory
// carry the same facts beside it. Methods that call other client operations do so outside their
// own lock, so they work in separate locked stretches.
constexpr std::string_view kLog = "wexa_client::team";
constexpr std::string_view kNotPublic = "that is not a public channel of this workspace";
constexpr std::string_view kPrivate = "that channel is private: a member has to add you";
constexpr std::string_view kArchived = "that channel is archived";

// A failed send is logged and not returned, because both callers have already made their channel
// change by then.
void send_dir_logged(Inner& inner, std::string_view team) {
    if (auto s = inner.send_team_dir(team, {}, {}); !s)
        wexa_base::log::warn(kLog, "team directory: {}", s.error().to_string());
}

}  // namespace

// Works in three stages: check the rules under the lock, create the group without it, then take
// the lock again to record the channel. A refusal in the first stage leaves no group behind.
Result<std::string> Client::channel_in(std::string_view team, std::string_view name, std::string_view topic,
                                       const std::vector<std::string>& accounts, bool public_,
                                       bool as_default) const {
    WEXA_TRY(std::string title, workspace::clean_title(name));
    WEXA_TRY(std::string about, workspace::clean_topic(topic));
    WEXA_TRY(std::vector<std::string> people, team::clean_accounts(accounts));
    std::optional<std::uint64_t> ttl;
    {
        auto inner = lock();
        WEXA_TRY(const ConversationInfo* t, inner->check_team(team));
        team::ready_log(*inner, team);
        // Each invited person must already be in the team, so one outsider refuses the whole call.
        for (const auto& a : people)
            if (std::find(t->members.begin(), t->members.end(), a) == t->members.end())
                return fail(Error::Refused{fmt::format("{} is not in this workspace; invite them first", a)});
        if (const auto* s = inner->log_state(team)) {
            const std::string me = inner->my_account();
            WEXA_TRY_VOID(inner->permit(s->can_create(me, public_),
                                        public_ ? "only admins may create public channels here"
                                                : "only admins may create private channels here"));
            // Admins skip this check; for others, a single guest in the list is enough to refuse
            // the channel.
            if (!s->is_admin(me))
                for (const auto& a : people)
                    if (s->role(a) == team_log::TeamRole::guest)
                        WEXA_TRY_VOID(inner->permit(
                            false, fmt::format("{} is a guest: only admins add guests to channels", a)));
            // Judged before the group exists: a channel the log refused would be one no rule governs.
            const std::size_t length = inner->teams.log.logs.at(std::string(team)).chain.size();
            team_log::Op::Channel made;
            // The channel's id is drawn only later, so this trial operation carries a filler with
            // the same length of 32 characters.
            made.id = std::string(32, '0');
            made.created = true;
            made.public_ = public_;
            if (auto refused = team_log::refusal_at(*s, length, me, team_log::Op{std::move(made)}))
                WEXA_TRY_VOID(inner->permit(false, "not allowed: " + std::string(*refused)));
            // Copied out while the lock is held, because the value is needed at the end, after
            // this guard and the log state pointer are gone.
            ttl = s->settings.default_ttl;
        }
    }
    workspace::MetaChange meta;
    meta.title = title;
    // An empty topic leaves the field unset instead of setting it to empty text.
    if (!about.empty()) meta.topic = about;
    meta.team = std::string(team);
    meta.public_ = public_;
    meta.kind = workspace::ConvKind::channel;
    // Channel ids are 32 hex characters like team ids, so the drawn group id has 16 bytes.
    WEXA_TRY(const std::string channel,
             start_with_id(people, title, wexa_crypto::random(16), std::move(meta)));
    {
        // The log entry has to wait until here because it names the channel by the id that
        // start_with_id returned.
        auto inner = lock();
        if (inner->log_state(team)) {
            team_log::Op::Channel op;
            op.id = channel;
            op.created = true;
            op.public_ = public_;
            WEXA_TRY_VOID(inner->append(team, team_log::Op{std::move(op)}));
        }
        if (public_) {
            auto t = inner->conversations.find(std::string(team));
            auto c = inner->conversations.find(channel);
            // Only a public channel asked for as a default is entered in the local directory here.
            // Its title, topic and member count come from the conversation just created, not from
            // the arguments.
            if (as_default && t != inner->conversations.end() && c != inner->conversations.end()) {
                team::DirEntry e;
                e.id = channel;
                e.name = c->second.title;
                e.topic = c->second.topic;
                e.members = static_cast<std::uint32_t>(c->second.members.size());
                e.public_ = true;
                e.default_ = true;
                e.ts = now_ms();
                t->second.team_dir.insert_or_assign(channel, std::move(e));
            }
            send_dir_logged(*inner, team);
        }
        WEXA_TRY_VOID(inner->save());
    }
    // Done after the locked block has ended, and only when the team's log sets a default time. If
    // it fails, the error is returned although the channel already exists and is saved.
    if (ttl) WEXA_TRY_VOID(set_disappearing(channel, ttl));
    return channel;
}

// Gives the team only when its log lists the channel. A conversation without a team, a team
// without a log and a channel the log does not know all get the same refusal; an unknown
// conversation is not found.
Result<std::string> Client::channel_team(std::string_view channel) const {
    auto inner = lock();
    auto c = inner->conversations.find(std::string(channel));
    if (c == inner->conversations.end()) return fail(Error::NotFound{});
    const auto& team = c->second.team;
    const auto* s = team && inner->is_team(*team) ? inner->log_state(*team) : nullptr;
    if (!s || !s->channels.contains(std::string(channel)))
        return fail(Error::Refused{"that is not a channel of a workspace with roles"});
    return *team;
}

// Sends a request into the team's group and notes it as pending; membership does not change here.
Status Client::join_team_channel(std::string_view team, std::string_view channel) const {
    auto inner = lock();
    WEXA_TRY(const ConversationInfo* t, inner->check_team(team));
    const std::string id(channel);
    // Being in the channel already counts as success and sends nothing. An inactive conversation
    // goes on, so someone who is no longer in it can ask again.
    if (auto c = inner->conversations.find(id); c != inner->conversations.end() && c->second.active)
        return {};
    WEXA_TRY_VOID(inner->permit(inner->my_role(team) != team_log::TeamRole::guest,
                                "guests join channels only when someone adds them"));
    auto e = t->team_dir.find(id);
    if (e == t->team_dir.end()) return fail(Error::Refused{std::string(kNotPublic)});
    // With a log, both sources must agree: a channel the log calls public is still refused if the
    // directory entry below says private or archived. Without one, the directory decides alone.
    if (const auto* s = inner->log_state(team)) {
        auto r = s->channels.find(id);
        if (r == s->channels.end()) return fail(Error::Refused{std::string(kNotPublic)});
        if (!r->second.public_) return fail(Error::Refused{std::string(kPrivate)});
        if (r->second.archived) return fail(Error::Refused{std::string(kArchived)});
    }
    if (!e->second.public_) return fail(Error::Refused{std::string(kPrivate)});
    if (e->second.archived) return fail(Error::Refused{std::string(kArchived)});
    const std::uint64_t now = now_ms();
    auto gid = group_id_of(team);
    if (!gid) return fail(Error::NotFound{});
    WEXA_TRY(wexa_core::Conversation group, inner->device.conversation(*gid));
    const wexa_base::Bytes bytes = write_payload(Payload{payload::TeamJoin{1, id, now}});
    WEXA_TRY_VOID(inner->send_app(team, group, bytes));
    // Kept by channel id and only after the send worked, so asking again replaces the earlier
    // time.
    inner->teams.pending.insert_or_assign(id, team::Pending{std::string(team), now});
    return inner->save();
}

// The log goes first: if it refuses the change, neither the channel's metadata nor the directory
// is touched. The lock is taken only after log_op has returned.
Status Client::set_channel_public(std::string_view channel, bool public_) const {
    WEXA_TRY(const std::string team, channel_team(channel));
    team_log::Op::Channel op;
    op.id = std::string(channel);
    op.public_ = public_;
    WEXA_TRY_VOID(log_op(team, team_log::Op{std::move(op)}));
    auto inner = lock();
    workspace::MetaChange change;
    change.public_ = public_;
    WEXA_TRY_VOID(inner->change_meta(channel, change));
    send_dir_logged(*inner, team);
    return {};
}

}  // namespace wexa_client
