// The own team profile and presence: setting them, announcing them to the teams and taking in those of
// other members.
#include <algorithm>
#include <charconv>
#include <functional>

#include "wexa-base/src/json.hpp"
#include "wexa-base/src/log.hpp"
#include "wexa-client/src/messaging/announce.hpp"
#include "wexa-client/src/messaging/sync.hpp"
#include "wexa-client/src/records/conversations/workspace.hpp"
#include "wexa-client/src/records/group_id.hpp"
#include "wexa-client/src/records/payload.hpp"
#include "wexa-client/src/state/client.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-client/src/team/lookup.hpp"
#include "wexa-core/src/conversation.hpp"
#include "wexa-core/src/error.hpp"
#include "wexa-proto/src/accounts.hpp"
#include "wexa-proto/src/utf8.hpp"

namespace wexa_client {

namespace {

using team_people::MemberProfile;
using team_people::Presence;

constexpr std::string_view kPeopleLog = "wexa_client::team_people";
constexpr std::uint64_t kPresenceRefresh = 240'000;  // ms
constexpr std::string_view kProfileOnItsWay =
    "your profile in this workspace has not reached this device yet; try again in a moment";
// How long a new device waits for its other devices to send it the own profile before it may start
// from an empty one.
constexpr std::uint64_t kProfileWaitMs = 120'000;

// Beside a team's roster digest in `profile_sent_roster` (as the served devices are): the mark of an
// own profile change not yet sent, and that of the stored own profile waited for.
std::string unsent_key(std::string_view team) {
    return std::string(team) + " unsent";
}
std::string awaited_key(std::string_view team) {
    return std::string(team) + " awaited";
}

// The wait also ends as soon as no other own device is in the team's group to answer: a lost or
// signed-out device would otherwise lock this one out of its profile for good.
bool waiting_for_own(Inner& inner, std::string_view team) {
    if (!announce::profile_awaited(inner, team)) return false;
    auto group = inner.device.conversation(group_id_of(team).value_or(wexa_base::Bytes{}));
    return group && !inner.own_devices_in(*group).empty();
}

// Both profile commands: the stored own profile is read, changed, checked, stamped, stored and sent
// under one hold of the lock, so a change landing in between cannot be lost. A device that joined a
// team beside its other own devices changes nothing until an own device has sent it the stored
// profile, or said there is none, however long that takes: a change made from an empty profile would
// wipe the stored one on every device.
Status store_own_profile(Inner& inner, std::string_view team,
                         const std::function<MemberProfile(const MemberProfile*)>& change) {
    const std::string me = inner.my_account();
    auto& people = inner.teams.people;
    auto& profiles = people.profiles;
    const team_people::Stamped<MemberProfile>* stored = nullptr;
    if (auto t = profiles.find(std::string(team)); t != profiles.end())
        if (auto m = t->second.find(me); m != t->second.end()) stored = &m->second;
    if (!stored && waiting_for_own(inner, team)) return fail(Error::Refused{std::string(kProfileOnItsWay)});
    MemberProfile profile = change(stored ? &stored->v : nullptr);
    if (auto problem = profile.problem()) return fail(Error::Refused{std::move(*problem)});
    auto c = inner.conversations.find(std::string(team));
    if (c == inner.conversations.end() || !c->second.active || c->second.kind != workspace::ConvKind::team)
        return fail(Error::NotFound{});
    const std::uint64_t stamp = std::max(now_ms(), stored ? stored->ts + 1 : std::uint64_t{1});
    profiles[std::string(team)][me] = team_people::Stamped<MemberProfile>{std::move(profile), stamp};
    // Marked before the send: a failed one is sent again by a later round.
    auto& marks = people.profile_sent_roster;
    marks[unsent_key(team)] = "1";
    auto sent = inner.send_profile(team);
    if (sent) marks.erase(unsent_key(team));
    auto saved = inner.save();
    if (!sent) return sent;
    return saved;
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
    if (sender == my_account()) announce::own_profile_heard(*this, conversation);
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
            wexa_base::log::warn(kPeopleLog, "presence: {}", sent.error().to_string());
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

// The mark holds the wait's deadline (Unix ms), where it ends. A mark without a deadline is an old one
// whose wait is over.
bool announce::profile_awaited(const Inner& in, std::string_view team) {
    const auto& marks = in.teams.people.profile_sent_roster;
    auto m = marks.find(awaited_key(team));
    if (m == marks.end()) return false;
    std::uint64_t deadline = 0;
    const auto& text = m->second;
    if (std::from_chars(text.data(), text.data() + text.size(), deadline).ec != std::errc{}) return false;
    return now_ms() < deadline;
}

void announce::await_profile(Inner& in, std::string_view team, const wexa_core::Conversation& group) {
    if (in.own_devices_in(group).empty()) return;
    auto& people = in.teams.people;
    if (auto t = people.profiles.find(std::string(team));
        t != people.profiles.end() && t->second.contains(in.my_account()))
        return;
    people.profile_sent_roster[awaited_key(team)] = std::to_string(now_ms() + kProfileWaitMs);
}

void announce::own_profile_heard(Inner& in, std::string_view team) {
    auto& people = in.teams.people;
    const bool lacked = people.profile_sent_roster.erase(awaited_key(team)) > 0;
    if (!lacked) return;
    // Received, so served: this device announces nothing more for this roster.
    auto gid = group_id_of(team);
    if (!gid) return;
    auto group = in.device.conversation(*gid);
    if (!group) return;
    std::vector<std::string> own = in.own_devices_in(*group);
    own.push_back(in.api.device_id());
    std::sort(own.begin(), own.end());
    sync::note_served(people.profile_sent_roster, std::string(team), workspace::devices_digest(*group), own);
}

bool announce::profile_unsent(const Inner& in, std::string_view team) {
    return in.teams.people.profile_sent_roster.contains(unsent_key(team));
}

announce::OwnProfile announce::own_profile(const Client& c, std::string_view team) {
    Client::Guard inner = c.lock();
    OwnProfile out;
    const auto& profiles = inner->teams.people.profiles;
    auto t = profiles.find(std::string(team));
    const bool held = t != profiles.end() && t->second.contains(inner->my_account());
    out.awaited = !held && waiting_for_own(*inner, team);
    out.unsent = profile_unsent(*inner, team);
    return out;
}

void Inner::people_step() {
    bool changed = false;
    const std::string me = my_account();
    const std::string self = api.device_id();
    auto& people = teams.people;
    auto& sent_roster = people.profile_sent_roster;
    for (const std::string& team : teams_in()) {
        auto gid = group_id_of(team);
        if (!gid) continue;
        auto group = device.conversation(*gid);
        if (!group) continue;
        // A change whose send failed goes out again, roster change or not.
        if (announce::profile_unsent(*this, team)) {
            if (auto s = send_profile(team); !s) {
                wexa_base::log::warn(kPeopleLog, "profile: {}", s.error().to_string());
            } else {
                sent_roster.erase(unsent_key(team));
                changed = true;
            }
        }
        const std::vector<std::string> members = group->members();
        std::vector<std::string> own;
        for (const auto& d : members)
            if (wexa_proto::account_or_empty(d) == me) own.push_back(d);
        const auto served = sync::served_devices(sent_roster, team);
        const bool has = people.profiles.contains(team) && people.profiles.at(team).contains(me);
        // Without a profile to send, new own devices still learn that there is none.
        const bool own_joined = std::any_of(own.begin(), own.end(), [&](const std::string& d) {
            return d != self && (!served || !served->contains(d));
        });
        const auto done = sync::roster_rule(
            sent_roster, team, workspace::devices_digest(members), own, self,
            [&]() -> Status {
                if (has) return send_profile(team);
                if (!own_joined) return {};
                payload::TeamProfile none;
                none.ts = 0;
                return send_app(team, *group, write_payload(Payload{std::move(none)}));
            },
            "profile", has || !waiting_for_own(*this, team), kPeopleLog);
        if (done == sync::Roster::recorded || done == sync::Roster::sent) changed = true;
    }
    if (presence_refresh(*this)) changed = true;
    if (!changed) return;
    if (auto s = save(); !s) wexa_base::log::warn(kPeopleLog, "people: save: {}", s.error().to_string());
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
