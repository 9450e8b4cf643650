// Channel joins members ask for: the chosen device adds the member at once, the others queue a
// fallback job; the round's team step runs due jobs and retires pending joins.
#include <algorithm>

#include "wexa-base/src/log.hpp"
#include "wexa-client/src/records/conversations/workspace.hpp"
#include "wexa-client/src/records/group_id.hpp"
#include "wexa-client/src/records/ui_event.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-client/src/team/lookup.hpp"
#include "wexa-client/src/team/steps.hpp"
#include "wexa-client/src/team/team.hpp"
#include "wexa-core/src/conversation.hpp"
#include "wexa-core/src/error.hpp"
#include "wexa-crypto/src/random.hpp"
#include "wexa-proto/src/accounts.hpp"

namespace wexa_client {

namespace {

// Lets team members into public channels they ask to join. on_team_join notes the account's own
// request as pending; for another member's, one chosen device adds the member at once and the
// others queue a delayed job in case that fails. answer_join checks the request again and does the
// adding. team_step runs the directory step, then the due jobs, then clears pending entries, and
// saves if something changed.
constexpr std::string_view kJoinsLog = "wexa_client::team";
constexpr std::size_t kMaxJobs = 500;
constexpr std::uint64_t kFallback = 20'000;         // ms, plus up to kSpread
constexpr std::uint64_t kSpread = 10'000;           // ms
constexpr std::uint64_t kRetry = 1'000;             // ms after a conflict
// The first attempt has tries 0. Conflicts at 0 to 4 queue another with tries 1 to 5, and a
// conflict at 5 is given up, so a request gets at most six attempts.
constexpr std::uint8_t kMaxRetriedTries = 4;        // a conflict re-queues while tries <= this
constexpr std::uint64_t kPendingLife = 86'400'000;  // ms

// A channel of the team an account may be added to: public, open, registered, and without the account.
const ConversationInfo* joinable(const Inner& inner, std::string_view team, std::string_view channel,
                                 std::string_view account) {
    // The returned pointer refers into the conversations map. The channel id comes from the
    // request, so its team is compared too: it could name a channel of another team.
    const ConversationInfo* c = team::record_of(inner.conversations, channel, workspace::ConvKind::channel);
    if (!c || c->team != team || !c->public_ || c->archived || !inner.registered(team, channel))
        return nullptr;
    if (team::listed(c->members, account)) return nullptr;
    return c;
}

// Guests and banned accounts join no channel by asking.
bool barred(const Inner& inner, std::string_view team, std::string_view account) {
    // A team without a log bars nobody here.
    const team_log::LogState* s = inner.log_state(team);
    return s && (s->role(account) == team_log::TeamRole::guest || s->bans.contains(std::string(account)));
}

std::uint64_t random_u64() {
    auto b = wexa_crypto::random_array<8>();
    std::uint64_t r = 0;
    for (auto x : b) r = (r << 8) | x;
    return r;
}

}  // namespace

std::vector<UiEvent> Inner::on_team_join(std::string_view team, std::string_view, std::string_view sender,
                                         std::string_view channel, std::uint64_t ts) {
    const ConversationInfo* t = team::record_of(conversations, team, workspace::ConvKind::team);
    if (!t || !team::listed(t->members, sender) || !team::valid_team_id(channel)) return {};
    const std::uint64_t now = now_ms();
    // The account's own request is only remembered, unless this device is already in the channel.
    if (sender == my_account()) {
        auto c = conversations.find(std::string(channel));
        if (c != conversations.end() && c->second.active) return {};
        // A stamp ahead of this clock is cut to now, so a pending entry cannot outlive its 24
        // hours.
        teams.pending[std::string(channel)] = team::Pending{std::string(team), std::min(ts, now)};
        return {UiEvent{UiEvent::Team{std::string(team)}}};
    }
    if (barred(*this, team, sender) || !joinable(*this, team, channel, sender)) return {};
    auto channel_gid = group_id_of(channel);
    auto team_gid = group_id_of(team);
    if (!channel_gid || !team_gid) return {};
    auto channel_group = device.conversation(*channel_gid);
    if (!channel_group) return {};
    std::optional<std::string> chosen;
    // Picks the first device in the team group's list that is also in the channel group. Devices
    // with the same lists reach the same choice without a message. The binary search needs the
    // channel's list to be sorted.
    if (auto team_group = device.conversation(*team_gid)) {
        const std::vector<std::string> in_channel = channel_group->members();
        for (const auto& d : team_group->members())
            if (std::binary_search(in_channel.begin(), in_channel.end(), d)) {
                chosen = d;
                break;
            }
    }
    team::JoinJob job{std::string(team), std::string(channel), std::string(sender), 0, 0};
    if (chosen && *chosen == api.device_id()) return answer_join(job);
    // The random part, 0 to 9,999 ms, spreads the devices out, so that one can add the member
    // before the others try. This path is also taken when no device was chosen.
    job.due = now + kFallback + random_u64() % kSpread;
    queue_join(std::move(job));
    return {};
}

void Inner::queue_join(team::JoinJob job) {
    // Keeps one job per channel and account, the newest. Removing the old one before the size
    // check lets a job be replaced even when the queue is full; a new one is then dropped.
    std::erase_if(teams.jobs, [&](const team::JoinJob& j) {
        return j.channel == job.channel && j.account == job.account;
    });
    if (teams.jobs.size() >= kMaxJobs) return;
    teams.jobs.push_back(std::move(job));
}

// If another device has added the member meanwhile, joinable finds the account listed and the job
// ends quietly.
std::vector<UiEvent> Inner::answer_join(const team::JoinJob& job) {
    const ConversationInfo* t = team::record_of(conversations, job.team, workspace::ConvKind::team);
    if (!t || !team::listed(t->members, job.account)) return {};
    // A fallback runs 20-30 s after the request: the account may have become a guest or been banned.
    if (barred(*this, job.team, job.account) || !joinable(*this, job.team, job.channel, job.account))
        return {};
    auto added = team_add(job.channel, {job.account});
    if (!added) {
        if (added.error().is<Error::Conflict>() && job.tries <= kMaxRetriedTries) {
            team::JoinJob again = job;
            again.due = now_ms() + kRetry;
            again.tries = static_cast<std::uint8_t>(job.tries + 1);
            queue_join(std::move(again));
            return {};
        }
        wexa_base::log::warn(kJoinsLog, "team: adding a member who asked to join: {}",
                             added.error().to_string());
        return {};
    }
    if (*added == 0) return {};
    // Looked up after team_add, so the event carries the member list as it stands now.
    auto c = conversations.find(job.channel);
    std::vector<std::string> members =
        c == conversations.end() ? std::vector<std::string>{} : c->second.members;
    return {UiEvent{UiEvent::Members{job.channel, std::move(members)}}, UiEvent{UiEvent::Team{job.team}}};
}

std::vector<UiEvent> Inner::team_step() {
    std::vector<UiEvent> events;
    bool changed = team::directory_step(*this);
    const std::uint64_t now = now_ms();
    std::vector<team::JoinJob> due;
    std::vector<team::JoinJob> later;
    // Due jobs are moved out before they run, because answer_join may put a retry into teams.jobs
    // while the loop is going.
    for (auto& j : teams.jobs) (j.due <= now ? due : later).push_back(std::move(j));
    teams.jobs = std::move(later);
    for (const auto& j : due) {
        // Set even if the job yields no event, since the stored queue has changed.
        changed = true;
        auto more = answer_join(j);
        events.insert(events.end(), std::make_move_iterator(more.begin()),
                      std::make_move_iterator(more.end()));
    }
    const std::size_t before = teams.pending.size();
    for (auto p = teams.pending.begin(); p != teams.pending.end();) {
        auto c = conversations.find(p->first);
        const bool joined = c != conversations.end() && c->second.active;
        // A stamp later than now counts as age 0; the unsigned subtraction would otherwise wrap to
        // a huge age and drop the entry.
        const std::uint64_t age = now > p->second.ts ? now - p->second.ts : 0;
        const bool gone = !team::record_of(conversations, p->second.team, workspace::ConvKind::team);
        // An entry ends when this device is in the channel, after 24 hours, or when the team's
        // record is gone. Each case reports the team.
        if (joined || age >= kPendingLife || gone) {
            events.push_back(UiEvent{UiEvent::Team{p->second.team}});
            p = teams.pending.erase(p);
        } else {
            ++p;
        }
    }
    // The loop above only removes entries, so a different size means some ended. A failed save is
    // logged and the events are still returned.
    if (changed || teams.pending.size() != before)
        if (auto s = save(); !s) wexa_base::log::warn(kJoinsLog, "team: save: {}", s.error().to_string());
    return events;
}

}  // namespace wexa_client
