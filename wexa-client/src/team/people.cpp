// The own team profile and presence: setting them, announcing them to the teams and taking in those of
// other members.
#include <algorithm>
#include <functional>

#include "wexa-base/src/json.hpp"
#include "wexa-base/src/log.hpp"
#include "wexa-client/src/records/conversations/workspace.hpp"
#include "wexa-client/src/records/group_id.hpp"
#include "wexa-client/src/state/client.hpp"
#include "wexa-client/src/team/lookup.hpp"
#include "wexa-core/src/conversation.hpp"
#include "wexa-proto/src/accounts.hpp"
#include "wexa-proto/src/utf8.hpp"

namespace wexa_client {

namespace {

using team_people::MemberProfile;
using team_people::Presence;

constexpr std::string_view kLog = "wexa_client::team_people";
constexpr std::uint64_t kPresenceRefresh = 240'000;  // ms

// Both profile commands: the stored own profile is read, changed, checked, stamped, stored and sent
// under one hold of the lock, so a change landing in between cannot be lost.
Status store_own_profile(Inner& inner, std::string_view team,
                         const std::function<MemberProfile(const MemberProfile*)>& change) {
    const std::string me = inner.my_account();
    auto& profiles = inner.teams.people.profiles;
    const team_people::Stamped<MemberProfile>* stored = nullptr;
    if (auto t = profiles.find(std::string(team)); t != profiles.end())
        if (auto m = t->second.find(me); m != t->second.end()) stored = &m->second;
    MemberProfile profile = change(stored ? &stored->v : nullptr);
    if (auto problem = profile.problem()) return fail(Error::Refused{std::move(*problem)});
    auto c = inner.conversations.find(std::string(team));
    if (c == inner.conversations.end() || !c->second.active || c->second.kind != workspace::ConvKind::team)
        return fail(Error::NotFound{});
    const std::uint64_t stamp = std::max(now_ms(), stored ? stored->ts + 1 : std::uint64_t{1});
    profiles[std::string(team)][me] = team_people::Stamped<MemberProfile>{std::move(profile), stamp};
    WEXA_TRY_VOID(inner.send_profile(team));
    return inner.save();
}

// The people step's presence half: announces again once the last announcement is old enough.
bool presence_refresh(Inner& inner) {
    auto& people = inner.teams.people;
    const std::uint64_t now = now_ms();
    const std::uint64_t age = now >= people.presence_sent ? now - people.presence_sent : 0;
    if (!people.share_presence || people.my_presence == Presence::offline || age < kPresenceRefresh)
        return false;
    inner.send_presence(people.my_presence);
    return true;
}

}  // namespace

std::vector<std::string> Inner::teams_in() const {
    std::vector<std::string> out;
    for (const auto& [id, c] : conversations)
        if (c.active && c.kind == workspace::ConvKind::team) out.push_back(id);
    return out;
}

Status Inner::send_profile(std::string_view team) {
    const auto& profiles = teams.people.profiles;
    auto t = profiles.find(std::string(team));
    if (t == profiles.end()) return {};
    auto mine = t->second.find(my_account());
    if (mine == t->second.end()) return {};
    payload::TeamProfile p;
    p.profile = json::to_value(mine->second.v);
    p.ts = mine->second.ts;
    const wexa_base::Bytes bytes = write_payload(Payload{std::move(p)});
    auto gid = group_id_of(team);
    if (!gid) return fail(Error::NotFound{});
    WEXA_TRY(wexa_core::Conversation group, device.conversation(*gid));
    return send_app(team, group, bytes);
}

std::vector<UiEvent> Inner::on_team_profile(std::string_view conversation, std::string_view sender,
                                            const MemberProfile& profile, std::uint64_t ts) {
    const ConversationInfo* c = team::record_of(conversations, conversation, workspace::ConvKind::team, true);
    if (!c || !team::listed(c->members, sender) || profile.problem()) return {};
    const std::uint64_t stamp = std::min(ts, now_ms());
    auto& entries = teams.people.profiles[std::string(conversation)];
    auto old = entries.find(std::string(sender));
    if (old != entries.end() && old->second.ts >= stamp) return {};
    entries[std::string(sender)] = team_people::Stamped<MemberProfile>{profile, stamp};
    return {UiEvent{UiEvent::Team{std::string(conversation)}}};
}

void Inner::send_presence(Presence state) {
    const std::uint64_t ts = now_ms();
    payload::Presence p;
    p.state = state;
    p.ts = ts;
    const wexa_base::Bytes bytes = write_payload(Payload{p});
    const std::string me = my_account();
    for (const std::string& team : teams_in()) {
        auto gid = group_id_of(team);
        if (!gid) continue;
        auto group = device.conversation(*gid);
        if (!group) continue;
        if (auto sent = send_app(team, *group, bytes); !sent) {
            wexa_base::log::warn(kLog, "presence: {}", sent.error().to_string());
            continue;
        }
        teams.people.presence[team][me] = team_people::Stamped<Presence>{state, ts};
    }
    teams.people.presence_sent = ts;
}

std::vector<UiEvent> Inner::on_presence(std::string_view conversation, std::string_view sender,
                                        Presence state, std::uint64_t ts) {
    const ConversationInfo* c = team::record_of(conversations, conversation, workspace::ConvKind::team, true);
    if (!c || !team::listed(c->members, sender)) return {};
    const std::uint64_t stamp = std::min(ts, now_ms());
    auto& entries = teams.people.presence[std::string(conversation)];
    auto old = entries.find(std::string(sender));
    if (old != entries.end() && old->second.ts >= stamp) return {};
    const bool changed = old == entries.end() || old->second.v != state;
    entries[std::string(sender)] = team_people::Stamped<Presence>{state, stamp};
    if (!changed) return {};
    return {UiEvent{UiEvent::Team{std::string(conversation)}}};
}

void Inner::people_step() {
    bool changed = false;
    const std::string me = my_account();
    const std::string self = api.device_id();
    auto& sent_roster = teams.people.profile_sent_roster;
    for (const std::string& team : teams_in()) {
        auto gid = group_id_of(team);
        if (!gid) continue;
        auto group = device.conversation(*gid);
        if (!group) continue;
        const std::vector<std::string> members = group->members();
        std::string digest = workspace::devices_digest(members);
        if (auto s = sent_roster.find(team); s != sent_roster.end() && s->second == digest) continue;
        auto first = std::find_if(members.begin(), members.end(), [&](const std::string& d) {
            return wexa_proto::account_or_empty(d) == me;
        });
        // Another own device that comes first announces; this one only notes the roster.
        if (first != members.end() && *first == self) {
            if (auto s = send_profile(team); !s) {
                wexa_base::log::warn(kLog, "profile: {}", s.error().to_string());
                continue;
            }
        }
        sent_roster[team] = std::move(digest);
        changed = true;
    }
    if (presence_refresh(*this)) changed = true;
    if (!changed) return;
    if (auto s = save(); !s) wexa_base::log::warn(kLog, "people: save: {}", s.error().to_string());
}

Status Client::set_team_profile(std::string_view team, MemberProfile profile) const {
    Guard inner = lock();
    return store_own_profile(*inner, team, [&](const MemberProfile*) { return std::move(profile); });
}

Status Client::set_team_status(std::string_view team, std::string_view emoji, std::string_view text,
                               std::optional<std::uint64_t> until) const {
    Guard inner = lock();
    return store_own_profile(*inner, team, [&](const MemberProfile* stored) {
        MemberProfile p = stored ? *stored : MemberProfile{};
        p.status_emoji = std::string(wexa_proto::utf8::trim(emoji));
        p.status_text = std::string(wexa_proto::utf8::trim(text));
        const bool any = !p.status_emoji.empty() || !p.status_text.empty();
        p.status_until = any ? until : std::nullopt;
        return p;
    });
}

Status Client::set_presence(Presence state) const {
    Guard inner = lock();
    auto& people = inner->teams.people;
    const Presence old = std::exchange(people.my_presence, state);
    if (state != old && people.share_presence) inner->send_presence(state);
    return inner->save();
}

bool Client::presence_sharing() const {
    Guard inner = lock();
    return inner->teams.people.share_presence;
}

Status Client::set_presence_sharing(bool on) const {
    Guard inner = lock();
    auto& people = inner->teams.people;
    if (people.share_presence == on) return {};
    people.share_presence = on;
    inner->send_presence(on ? people.my_presence : Presence::offline);
    return inner->save();
}

}  // namespace wexa_client
