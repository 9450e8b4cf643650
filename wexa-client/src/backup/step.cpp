// The backup step of the sync round and the intake of rejoin requests.
#include "wexa-client/src/backup/step.hpp"

#include "wexa-base/src/json.hpp"
#include "wexa-base/src/log.hpp"
#include "wexa-client/src/records/group_id.hpp"
#include "wexa-client/src/records/payload.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-proto/src/encoding.hpp"

namespace wexa_client {

namespace {

constexpr std::string_view kBackup = "wexa_client::backup";
constexpr std::string_view kRejoinMagic = "WEXARJ01";
constexpr std::size_t kMaxRejoins = 200;

}  // namespace

namespace sync {

std::optional<bool> backup_due(std::uint64_t now, std::uint64_t last, std::uint64_t& checked) {
    auto since = [now](std::uint64_t t) { return now > t ? now - t : 0; };
    if (since(last) > 2'591'999) return true;
    if (since(checked) >= 86'400) {
        checked = now;
        return false;
    }
    return std::nullopt;
}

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
            auto gid = group_id_of(id);
            if (!gid) return fail(Error::NotFound{});
            auto group = device.conversation(*gid);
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

}  // namespace wexa_client
