// The backup step of the sync round and the intake of rejoin requests.
#include "wexa-client/src/backup/step.hpp"

#include "wexa-base/src/json.hpp"
#include "wexa-base/src/log.hpp"
#include "wexa-client/src/backup/backup.hpp"
#include "wexa-client/src/records/group_id.hpp"
#include "wexa-client/src/records/payload.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-core/src/conversation.hpp"
#include "wexa-core/src/error.hpp"
#include "wexa-proto/src/encoding.hpp"

namespace wexa_client {

namespace {

// Runs the backup part of a sync round: queued rejoins first, then the key announcement, then an
// upload if one is due. The logic in `sync` reaches the client through the functions of
// BackupServices, which services_of binds to Inner. Incoming rejoin requests are only queued by
// on_other; their signatures and membership are checked when the next step works through the
// queue.
constexpr std::string_view kBackupStepLog = "wexa_client::backup";
using backup::kRejoinMagic;
constexpr std::size_t kMaxRejoins = 200;

}  // namespace

namespace sync {

// With now = 3,000,000, last = 1,000,000 and checked = 2,900,000 the upload is 2,000,000 s old,
// which is not overdue, but the look is 100,000 s old: `checked` becomes 3,000,000 and the answer
// is false. A call a minute later returns nothing.
std::optional<bool> backup_due(std::uint64_t now, std::uint64_t last, std::uint64_t& checked) {
    // A time ahead of `now`, as after a clock change, counts as age 0; the plain unsigned
    // subtraction would wrap to a huge age and force an upload.
    auto since = [now](std::uint64_t t) { return now > t ? now - t : 0; };
    // True from 2,592,000 s (30 days) on. `checked` stays as it is and `last` moves only once an
    // upload is accepted, so a failed forced upload is due again in the next round.
    if (since(last) > 2'591'999) return true;
    if (since(checked) >= 86'400) {
        // Moved before the attempt, so an unforced upload that fails waits a day for its next
        // turn.
        checked = now;
        return false;
    }
    return std::nullopt;
}

void announce(backup::BackupState& state,
              wexa_base::TrackedMap<std::map<std::string, ConversationInfo>>& conversations,
              const std::string& my_account, const BackupServices& services) {
    if (auto pk = services.recovery_pk()) {
        // The ids are collected first and each conversation is looked up again after its send, so
        // no iterator into the map is held while sending.
        std::vector<std::string> todo;
        for (const auto& [id, c] : conversations)
            if (c.active && !state.announced.contains(id)) todo.push_back(id);
        const auto payload = write_payload(Payload{payload::Recovery{1, *pk}});
        for (const auto& id : todo) {
            if (services.has_group && !services.has_group(id)) continue;
            if (auto sent = services.send(id, payload); !sent) {
                wexa_base::log::warn(kBackupStepLog, "backup: announcing recovery key: {}",
                                     sent.error().to_string());
                // The id stays out of `announced`, so the next step tries this conversation again.
                continue;
            }
            // Kept in this device's own record too, since try_rejoin looks the key up here when
            // another device of the same account asks to come back.
            if (auto c = conversations.find(id); c != conversations.end())
                c->second.recovery[my_account] = *pk;
            state.announced.insert(id);
        }
        if (auto saved = services.save(); !saved)
            wexa_base::log::warn(kBackupStepLog, "backup: save: {}", saved.error().to_string());
    }
}

std::vector<UiEvent> backup_step(
    backup::BackupState& state, wexa_base::TrackedMap<std::map<std::string, ConversationInfo>>& conversations,
    const std::string& my_account, std::uint64_t now, const BackupServices& services) {
    std::vector<UiEvent> events;
    // Runs before the check for phrase and keys: admitting other devices does not depend on this
    // device having a backup.
    if (!state.rejoins.empty()) events = services.rejoin_step();
    if (!state.phrase && !state.keys) {
        if (!state.announced.empty() && services.revoke) services.revoke();
        return events;
    }

    announce(state, conversations, my_account, services);

    if (auto force = backup_due(now, state.last, state.checked)) {
        if (auto up = services.upload(*force); !up)
            wexa_base::log::warn(kBackupStepLog, "backup: {}", up.error().to_string());
    }
    return events;
}

}  // namespace sync

namespace {

// The functions hold a plain pointer to `inner`, so the result must not outlive it; both callers
// pass it as a temporary for a single call.
sync::BackupServices services_of(Inner& inner) {
    Inner* self = &inner;
    return sync::BackupServices{
        .rejoin_step = [self] { return self->rejoin_step(); },
        .recovery_pk = [self]() -> std::optional<std::string> {
            auto keys = self->active_keys();
            if (!keys) return std::nullopt;
            return keys->public_b64();
        },
        .send = [self](const std::string& id, wexa_base::ByteView payload) -> Status {
            auto gid = group_id_of(id);
            if (!gid) return fail(Error::NotFound{});
            auto group = self->device.conversation(*gid);
            if (!group) return fail(Error::NotFound{});
            return self->send_app(id, *group, payload);
        },
        .save = [self] { return self->save(); },
        .upload = [self](bool force) -> Status {
            // No previous keys: a scheduled upload does not change the recovery key, so it carries
            // no rotation signature.
            WEXA_TRY_VOID(self->upload(force, nullptr));
            return {};
        },
        .has_group =
            [self](const std::string& id) {
                auto gid = group_id_of(id);
                return gid && self->device.conversation(*gid).ok();
            },
        .revoke = [self] { self->revoke_recovery(); },
    };
}

}  // namespace

std::vector<UiEvent> Inner::backup_step() {
    return sync::backup_step(backup, conversations, my_account(), wexa_proto::now(), services_of(*this));
}

// Lets backup_enable tell the conversations about a new key at once instead of at the next step.
void Inner::announce_recovery() {
    sync::announce(backup, conversations, my_account(), services_of(*this));
}

// Takes bytes that begin with the rejoin magic and queues the request behind it. Whatever is too
// short, unreadable or for a conversation not active here is dropped without a word.
void Inner::on_other(wexa_base::ByteView bytes) {
    if (bytes.size() < kRejoinMagic.size()) return;
    if (std::string_view(reinterpret_cast<const char*>(bytes.data()), kRejoinMagic.size()) != kRejoinMagic)
        return;
    auto rest = bytes.subspan(kRejoinMagic.size());
    auto rejoin = wexa_base::json::read<backup::Rejoin>(wexa_base::as_text(rest));
    // With 200 requests waiting a new one is dropped; those already queued keep their place.
    if (!rejoin || backup.rejoins.size() >= kMaxRejoins) return;
    auto c = conversations.find(rejoin->conversation);
    if (c == conversations.end() || !c->second.active) return;
    // The count arrives in the sender's JSON, so it is reset to give the request its full number
    // of tries here.
    rejoin->tries = 0;
    backup.rejoins.push_back(std::move(rejoin).value());
}

}  // namespace wexa_client
