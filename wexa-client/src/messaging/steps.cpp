// The periodic steps of the sync round whose bodies belong to the round (backup schedule, team-log and
// bookmark re-sends), the rejoin intake, and the steps of features this build does not have yet.
#include <algorithm>

#include "wexa-base/src/encoding.hpp"
#include "wexa-base/src/log.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-client/src/records/payload.hpp"
#include "wexa-client/src/messaging/sync.hpp"
#include "wexa-client/src/conversations/workspace.hpp"
#include "wexa-proto/src/encoding.hpp"

namespace wexa_client {

namespace {

constexpr std::string_view kBackup = "wexa_client::backup";
constexpr std::string_view kSync = "wexa_client::sync";
constexpr std::string_view kRejoinMagic = "WEXARJ01";
constexpr std::size_t kMaxRejoins = 200;

std::optional<wexa_core::Conversation> open_group(wexa_core::Device& device, std::string_view id) {
    auto raw = wexa_base::unhex(id);
    if (!raw || (id.size() % 2) != 0) return std::nullopt;
    auto group = device.conversation(*raw);
    if (!group) return std::nullopt;
    return std::move(group).value();
}

bool has_chain(const wexa_base::json::Value& log) {
    const auto* chain = log.find("chain");
    return chain != nullptr && chain->is_array() && !chain->as_array().empty();
}

}  // namespace

namespace sync {

std::string inbox_path(std::uint64_t wait) {
    return "/v1/inbox?wait=" + std::to_string(std::min(wait, kMaxWait));
}

Result<Inbox> inbox(const net::Api& api, std::uint64_t wait) {
    return api.signed_get<Inbox>(inbox_path(wait), net::kInboxAnswerLimit);
}

Roster roster_rule(std::map<std::string, std::string>& record, const std::string& key,
                   const std::string& digest, const std::vector<std::string>& members, std::string_view me,
                   const std::function<Status()>& send, std::string_view area) {
    auto it = record.find(key);
    if (it != record.end() && it->second == digest) return Roster::unchanged;
    if (members.empty() || members.front() != me) {
        record[key] = digest;
        return Roster::recorded;
    }
    if (auto sent = send(); !sent) {
        wexa_base::log::warn(kSync, "{}: {}", area, sent.error().to_string());
        return Roster::failed;
    }
    record[key] = digest;
    return Roster::sent;
}

std::optional<bool> backup_due(std::uint64_t now, std::uint64_t last, std::uint64_t& checked) {
    auto since = [now](std::uint64_t t) { return now > t ? now - t : 0; };
    if (since(last) > 2'591'999) return true;
    if (since(checked) >= 86'400) {
        checked = now;
        return false;
    }
    return std::nullopt;
}

}  // namespace sync

namespace sync {

std::vector<UiEvent> backup_step(backup::BackupState& state,
                                 std::map<std::string, ConversationInfo>& conversations,
                                 const std::string& my_account, std::uint64_t now,
                                 const BackupServices& services) {
    std::vector<UiEvent> events;
    if (!state.rejoins.empty()) events = services.rejoin_step();
    if (!state.phrase && !state.keys) return events;

    if (auto pk = services.recovery_pk()) {
        std::vector<std::string> todo;
        for (const auto& [id, c] : conversations)
            if (c.active && !state.announced.contains(id)) todo.push_back(id);
        const auto payload = write_payload(Payload{payload::Recovery{1, *pk}});
        for (const auto& id : todo) {
            if (auto sent = services.send(id, payload); !sent) {
                wexa_base::log::warn(kBackup, "backup: announcing recovery key: {}",
                                     sent.error().to_string());
                continue;
            }
            if (auto c = conversations.find(id); c != conversations.end())
                c->second.recovery[my_account] = *pk;
            state.announced.insert(id);
        }
        if (auto saved = services.save(); !saved)
            wexa_base::log::warn(kBackup, "backup: save: {}", saved.error().to_string());
    }

    if (auto force = backup_due(now, state.last, state.checked)) {
        if (auto up = services.upload(*force); !up)
            wexa_base::log::warn(kBackup, "backup: {}", up.error().to_string());
    }
    return events;
}

}  // namespace sync

std::vector<UiEvent> Inner::backup_step() {
    sync::BackupServices services{
        .rejoin_step = [] { return std::vector<UiEvent>{}; },
        // Backup keys come with the backup feature; until then nothing is announced.
        .recovery_pk = []() -> std::optional<std::string> { return std::nullopt; },
        .send = [this](const std::string& id, wexa_base::ByteView payload) -> Status {
            auto group = open_group(device, id);
            if (!group) return fail(Error::NotFound{});
            return send_app(id, *group, payload);
        },
        .save = [this] { return save(); },
        .upload = [](bool) -> Status {
            return fail(Error::Refused{"backups cannot be made on this device yet"});
        },
    };
    return sync::backup_step(backup, conversations, my_account(), wexa_proto::now(), services);
}

std::vector<UiEvent> Inner::log_step() {
    std::vector<UiEvent> events;
    auto& store = teams.log;
    // Undoing refused changes comes with team-log recovery; a due entry in `recover` waits for it.

    std::vector<std::string> teams_with_chain;
    for (const auto& [team, log] : store.logs)
        if (has_chain(log)) teams_with_chain.push_back(team);
    for (const auto& team : teams_with_chain) {
        auto c = conversations.find(team);
        if (c == conversations.end() || !c->second.active) continue;
        auto group = open_group(device, team);
        if (!group) continue;
        sync::roster_rule(
            store.log_sent_roster, team, workspace::devices_digest(*group), group->members(), api.device_id(),
            []() -> Status {
                return fail(Error::Refused{"the team log cannot be sent from this device yet"});
            },
            "team log");
    }
    return events;
}

void Inner::find_step() {
    auto& find = teams.find;
    std::vector<std::string> candidates;
    for (const auto& [id, marks] : find.bookmarks)
        if (!marks.empty()) candidates.push_back(id);
    bool changed = false;
    for (const auto& id : candidates) {
        auto c = conversations.find(id);
        if (c == conversations.end() || !c->second.active) continue;
        auto group = open_group(device, id);
        if (!group) continue;
        auto r = sync::roster_rule(
            find.sent_roster, id, workspace::devices_digest(*group), group->members(), api.device_id(),
            []() -> Status { return fail(Error::Refused{"bookmarks cannot be sent from this device yet"}); },
            "bookmarks");
        changed = changed || r == sync::Roster::recorded || r == sync::Roster::sent;
    }
    if (changed)
        if (auto saved = save(); !saved)
            wexa_base::log::warn("wexa_client::findings", "bookmarks: save: {}", saved.error().to_string());
}

void Inner::on_other(wexa_base::ByteView bytes) {
    if (bytes.size() < kRejoinMagic.size()) return;
    if (std::string_view(reinterpret_cast<const char*>(bytes.data()), kRejoinMagic.size()) != kRejoinMagic)
        return;
    auto rest = bytes.subspan(kRejoinMagic.size());
    auto rejoin = wexa_base::json::read<backup::Rejoin>(wexa_base::as_text(rest));
    if (!rejoin || backup.rejoins.size() >= kMaxRejoins) return;
    auto c = conversations.find(rejoin->conversation);
    if (c == conversations.end() || !c->second.active) return;
    backup.rejoins.push_back(std::move(rejoin).value());
}

// Steps of features this build does not have yet: they do nothing and report nothing.
std::vector<UiEvent> Inner::kt_round(bool) {
    return {};
}
std::vector<UiEvent> Inner::rich_step() {
    return {};
}
std::vector<UiEvent> Inner::link_step() {
    return {};
}
std::vector<UiEvent> Inner::team_step() {
    return {};
}
void Inner::people_step() {}
std::vector<UiEvent> Inner::later_step() {
    return {};
}
void Inner::receipts_flush(bool) {}
std::vector<UiEvent> Inner::team_events(const std::vector<UiEvent>&) const {
    return {};
}

}  // namespace wexa_client
