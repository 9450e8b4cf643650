/*
 * Decides whether an account may make a change to a team, and carries that change out on the
 * LogState. authorize() turns away banned actors, then lets Judge return a refusal phrase or
 * nothing; apply() hands the operation to Apply, which checks no permissions. A caller must
 * therefore authorize against the very state it is about to change. Since both work on the same
 * roles, bans, channels and settings, the verdict on an operation depends on those applied before
 * it, and order matters.
 */
#include "wexa-client/src/records/team/log_rules.hpp"

#include <algorithm>
#include <limits>

#include "wexa-base/src/encoding.hpp"
#include "wexa-client/src/records/attachments/image_mime.hpp"
#include "wexa-client/src/records/conversations/workspace.hpp"
#include "wexa-client/src/records/team/log_records.hpp"
#include "wexa-client/src/team/team.hpp"
#include "wexa-core/src/conversation.hpp"

namespace wexa_client::team_log {

namespace {

bool listed(const std::vector<std::string>& list, std::string_view account) {
    return std::find(list.begin(), list.end(), account) != list.end();
}

// The everyone setting still shuts out guests, and an account with no recorded role passes it as a
// member.
bool allows(Allowed rule, const LogState& s, std::string_view account) {
    return rule == Allowed::everyone ? s.role(account) != TeamRole::guest : s.is_admin(account);
}

// Already trimmed, lower-case and user@home: the rules refuse rather than correct.
bool canonical(std::string_view account) {
    auto clean = workspace::clean_account(account);
    return clean && *clean == account;
}

// clean_mention works on the form with the leading @, so it is added first. A handle that cleaning
// would alter is refused, which keeps one spelling per group key.
bool valid_handle(std::string_view handle) {
    const std::string mention = "@" + std::string(handle);
    auto clean = workspace::clean_mention(mention);
    return clean && *clean == mention;
}

using Refusal = std::optional<std::string_view>;

// x is the actor. Judge only reads the state, and its phrases are string literals, so the returned
// views stay valid after it is gone. When several rules are broken, the first check decides the
// phrase.
struct Judge {
    const LogState& s;
    std::string_view x;

    // Refused whatever the state holds, so a log's first operation has to reach apply() without
    // passing authorize().
    Refusal operator()(const Op::Genesis&) const { return "a second genesis"; }

    // Admins may lower themselves, since the outranking and granting checks skip the actor's own
    // account, but they cannot make themselves owner.
    Refusal operator()(const Op::Role& op) const {
        if (!canonical(op.account)) return "an invalid account";
        if (!s.is_admin(x)) return "a role change (admins only)";
        const TeamRole mine = s.role(x);
        // Stepping down this way could leave the team with no owner; a transfer names the
        // successor in the same operation.
        if (x == op.account && mine == TeamRole::owner)
            return "an owner dropping their own role (transfer ownership instead)";
        if (op.role == TeamRole::owner && mine != TeamRole::owner) return "making an owner (owners only)";
        if (x != op.account && !s.outranks(x, op.account))
            return "changing the role of someone at or above their own";
        // A lower rank number is more senior, so an admin can hand out member or guest but not
        // admin.
        if (mine != TeamRole::owner && x != op.account && rank(op.role) <= rank(mine))
            return "granting a role at or above their own";
        return std::nullopt;
    }

    // The new owner needs no recorded role, only a well-formed account that is neither the actor
    // nor banned.
    Refusal operator()(const Op::Transfer& op) const {
        if (!canonical(op.to) || op.to == x) return "an invalid ownership transfer";
        if (s.role(x) != TeamRole::owner) return "an ownership transfer (owners only)";
        if (s.bans.contains(op.to)) return "transferring ownership to a banned account";
        return std::nullopt;
    }

    // Fields left out of the operation are not checked, since Apply leaves them unchanged.
    Refusal operator()(const Op::Set& op) const {
        if (!s.is_admin(x)) return "a workspace settings change (admins only)";
        if (op.name &&
            (workspace::trim(*op.name).empty() || !workspace::plain_text(*op.name, workspace::kMaxTitle)))
            return "an invalid name";
        if (op.topic && !workspace::plain_text(*op.topic, workspace::kMaxTopic))
            return "an invalid description";
        if (!op.settings) return std::nullopt;
        const TeamSettings& t = *op.settings;
        // Default channels must already be registered in this state, so a channel's creation has
        // to come before the settings that name it.
        if (t.default_channels.size() > kMaxDefaultChannels ||
            !std::all_of(t.default_channels.begin(), t.default_channels.end(),
                         [&](const std::string& c) { return s.channels.contains(c); }))
            return "invalid default channels";
        if (t.icon && !icon_ok(*t.icon)) return "an invalid icon";
        // No timer is expressed by leaving the value out; zero is refused.
        if (t.default_ttl && (*t.default_ttl == 0 || *t.default_ttl > kMaxDefaultTtl))
            return "an invalid timer";
        return std::nullopt;
    }

    Refusal operator()(const Op::Ban& op) const {
        if (!canonical(op.account) || op.account == x) return "an invalid ban";
        if (!s.is_admin(x)) return "a ban (admins only)";
        // Lifting a ban undoes the banner's decision, so it needs the same outranking.
        if (!s.outranks(x, op.account))
            return op.on ? "banning someone at or above their own role"
                         : "unbanning someone at or above their own role";
        return std::nullopt;
    }

    // created must agree with the state: true for a new id, false for a known one. A missing
    // public flag is judged as public, and Apply must use the same default, or a channel could be
    // created under the wrong permission.
    Refusal operator()(const Op::Channel& op) const {
        if (!team::valid_team_id(op.id)) return "an invalid channel";
        const bool known = s.channels.contains(op.id);
        if (known && op.created) return "registering a channel twice";
        if (known && !s.channel_admin(op.id, x))
            return "a channel settings change (channel or workspace admins only)";
        if (!known && !op.created) return "changing an unknown channel";
        if (!known && !s.can_create(x, op.public_.value_or(true)))
            return "creating a channel without permission";
        return std::nullopt;
    }

    // A plain member holding a seat outranks nobody, so she can appoint others and give up her own
    // seat, but cannot remove someone else's.
    Refusal operator()(const Op::ChannelAdmin& op) const {
        if (!canonical(op.account) || !s.channels.contains(op.channel))
            return "an invalid channel admin change";
        if (!s.channel_admin(op.channel, x))
            return "a channel admin change (channel or workspace admins only)";
        if (s.role(op.account) == TeamRole::guest) return "making a guest a channel admin";
        // Taking a seat lowers its holder, as a demotion or a ban does.
        if (!op.on && op.account != x && !s.outranks(x, op.account))
            return "removing a channel admin at or above their own role";
        // A seat someone took stays taken unless one who could have taken it gives it back.
        if (op.on && op.account != x && s.channels.at(op.channel).taken.contains(op.account) &&
            !s.outranks(x, op.account))
            return "giving back a taken channel admin seat to someone at or above their own role";
        return std::nullopt;
    }

    Refusal operator()(const Op::Group& op) const {
        // The size limit applies to the list as sent, before Apply drops duplicates.
        if (!valid_handle(op.handle) || op.members.size() > kMaxGroupMembers) return "an invalid user group";
        if (!std::all_of(op.members.begin(), op.members.end(), canonical))
            return "an invalid user group member";
        if (!s.is_admin(x)) return "a user group change (admins only)";
        // Deleting a group or replacing an existing one does not raise the count, so both stay
        // possible at the limit.
        if (op.members.empty() || s.groups.contains(op.handle)) return std::nullopt;
        if (s.groups.size() >= kMaxGroups) return "too many user groups";
        return std::nullopt;
    }
};

// Changes the state on behalf of actor x and trusts that Judge has already agreed.
struct Apply {
    LogState& s;
    std::string_view x;

    void operator()(const Op::Genesis& op) const {
        s.name = op.name;
        s.topic = op.topic;
        s.roles[std::string(x)] = TeamRole::owner;
    }
    void operator()(const Op::Role& op) const {
        // Member is stored as no entry, matching the default in role(), so the map holds just the
        // exceptions.
        if (op.role == TeamRole::member) {
            s.roles.erase(op.account);
            return;
        }
        s.roles[op.account] = op.role;
        // A guest may hold no channel seat, so demotion strips them all. Seats removed by another
        // account are marked as taken, which limits who may give them back; stepping down oneself
        // leaves no mark.
        if (op.role == TeamRole::guest)
            for (auto& [id, rules] : s.channels)
                if (std::erase(rules.admins, op.account) > 0 && op.account != x)
                    rules.taken.insert(op.account);
    }
    // Only the actor is lowered, to admin; other owners keep their role.
    void operator()(const Op::Transfer& op) const {
        s.roles[op.to] = TeamRole::owner;
        s.roles[std::string(x)] = TeamRole::admin;
        s.bans.erase(op.to);
    }
    void operator()(const Op::Set& op) const {
        if (op.name) s.name = *op.name;
        if (op.topic) s.topic = *op.topic;
        // Settings are replaced whole, not merged, so the operation must carry the values that
        // should stay.
        if (op.settings) s.settings = *op.settings;
    }
    // The account's role and channel seats stay recorded; the ban takes effect through the check
    // in authorize(). Lifting it brings back the rights those records give.
    void operator()(const Op::Ban& op) const {
        if (op.on)
            s.bans.insert(op.account);
        else
            s.bans.erase(op.account);
    }
    void operator()(const Op::Channel& op) const {
        // The creator becomes the first channel admin, which lets a plain member manage the
        // channel she made.
        if (op.created) {
            ChannelRules rules;
            rules.public_ = op.public_.value_or(true);
            rules.posting = op.posting.value_or(Allowed::everyone);
            rules.admins = {std::string(x)};
            rules.creator = std::string(x);
            s.channels[op.id] = std::move(rules);
            return;
        }
        auto it = s.channels.find(op.id);
        if (it == s.channels.end()) return;
        if (op.public_) it->second.public_ = *op.public_;
        if (op.archived) it->second.archived = *op.archived;
        if (op.posting) it->second.posting = *op.posting;
    }
    void operator()(const Op::ChannelAdmin& op) const {
        auto it = s.channels.find(op.channel);
        if (it == s.channels.end()) return;
        // Removing the account before adding it keeps it from being listed twice. The result also
        // tells whether a seat was really held: taking away one that did not exist leaves no taken
        // mark, and neither does giving up one's own.
        const bool held = std::erase(it->second.admins, op.account) > 0;
        if (op.on) {
            it->second.admins.push_back(op.account);
            it->second.taken.erase(op.account);
        } else if (held && op.account != x) {
            it->second.taken.insert(op.account);
        }
    }
    // An empty list deletes the group. Otherwise members are sorted first, because unique drops
    // only neighbouring duplicates: b, a, b is stored as a, b.
    void operator()(const Op::Group& op) const {
        if (op.members.empty()) {
            s.groups.erase(op.handle);
            return;
        }
        std::vector<std::string> members = op.members;
        std::sort(members.begin(), members.end());
        members.erase(std::unique(members.begin(), members.end()), members.end());
        s.groups[op.handle] = std::move(members);
    }
};

}  // namespace

// Unrecorded accounts read as member, so this does not show whether someone is in the team.
TeamRole LogState::role(std::string_view account) const {
    auto it = roles.find(std::string(account));
    return it == roles.end() ? TeamRole::member : it->second;
}

bool LogState::is_admin(std::string_view account) const {
    TeamRole r = role(account);
    return r == TeamRole::owner || r == TeamRole::admin;
}

// Owners outrank other owners and even themselves, so callers that must exclude the actor compare
// the accounts separately, as Judge does.
bool LogState::outranks(std::string_view a, std::string_view b) const {
    TeamRole ra = role(a);
    if (ra == TeamRole::owner) return true;
    TeamRole rb = role(b);
    return ra == TeamRole::admin && (rb == TeamRole::member || rb == TeamRole::guest);
}

bool LogState::can_create(std::string_view account, bool public_) const {
    return allows(public_ ? settings.create_public : settings.create_private, *this, account);
}

bool LogState::can_invite(std::string_view account) const {
    return allows(settings.invite, *this, account);
}

// Team admins need no seat and pass even for an unknown channel; Judge checks that the channel
// exists on its own.
bool LogState::channel_admin(std::string_view channel, std::string_view account) const {
    if (is_admin(account)) return true;
    auto it = channels.find(std::string(channel));
    return it != channels.end() && listed(it->second.admins, account);
}

// Unknown and open channels accept anyone, guests included. In a restricted one a listed channel
// admin may post without being a team admin.
bool LogState::can_post(std::string_view channel, std::string_view account) const {
    auto it = channels.find(std::string(channel));
    if (it == channels.end() || it->second.posting == Allowed::everyone) return true;
    return is_admin(account) || listed(it->second.admins, account);
}

// No value means allowed; otherwise the phrase says what was attempted.
std::optional<std::string_view> authorize(const LogState& state, std::string_view actor, const Op& op) {
    // A banned account governs nothing, whatever role the log still gives her.
    if (state.bans.contains(std::string(actor))) return "a change by a banned account";
    return std::visit(Judge{state, actor}, op.value);
}

// The number of changes applied for this account while it was neither owner nor admin.
std::uint32_t LogState::share(std::string_view account) const {
    auto it = shares.by.find(account);
    return it == shares.by.end() ? 0 : it->second;
}

void apply(LogState& state, std::string_view actor, const Op& op) {
    // Counted before the operation runs, because it may change the actor's own role. A genesis on
    // an empty state thus counts one share for its author, who becomes owner only afterwards,
    // while an admin stepping down adds none.
    if (!state.is_admin(actor)) {
        auto& n = state.shares.by[std::string(actor)];
        // Stops at the maximum, since wrapping round to zero would wipe out the count.
        if (n < std::numeric_limits<std::uint32_t>::max()) ++n;
    }
    std::visit(Apply{state, actor}, op.value);
}

// The length bound is that of padded base64, four characters for each started group of three
// bytes: a limit of 10 bytes would allow 16 characters. Padding makes that bound slightly loose,
// so the decoded size is checked again, and the type is judged from the bytes themselves.
bool icon_ok(std::string_view b64) {
    // Cheaper than decoding a text that can only be too long.
    if (b64.size() > (kMaxIconBytes + 2) / 3 * 4) return false;
    auto bytes = wexa_base::unb64(b64);
    if (!bytes || bytes->size() < 3 || bytes->size() > kMaxIconBytes) return false;
    return attachments::image_mime(*bytes).has_value();
}

}  // namespace wexa_client::team_log
