// The backup step of the sync round: rejoins, the recovery-key announcement and the upload schedule.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "wexa-base/src/bytes.hpp"
#include "wexa-base/src/tracked_map.hpp"
#include "wexa-client/src/records/backup/state.hpp"
#include "wexa-client/src/records/conversation.hpp"
#include "wexa-client/src/records/error.hpp"
#include "wexa-client/src/records/ui_event.hpp"

namespace wexa_client::sync {

// The backup schedule: `last` is the last upload, `checked` the last daily look (Unix seconds).
// Returns the force flag of the upload to attempt, or nothing; moves `checked` for a daily look.
std::optional<bool> backup_due(std::uint64_t now, std::uint64_t last, std::uint64_t& checked);

// What the backup step needs of the backup feature and of sending.
struct BackupServices {
    std::function<std::vector<UiEvent>()> rejoin_step;
    // Base64 of the recovery signing key's public half, when backup keys are in force.
    std::function<std::optional<std::string>()> recovery_pk;
    // Sends a payload to a conversation's group; fails when the group does not open or the send fails.
    std::function<Status(const std::string& conversation, wexa_base::ByteView payload)> send;
    std::function<Status()> save;
    std::function<Status(bool force)> upload;
    // Whether this device holds the conversation's group; a conversation without one is skipped
    // silently. Empty: every conversation has one.
    std::function<bool(const std::string& conversation)> has_group;
    // While backup is off: tells the conversations in `announced` that the old key is void.
    std::function<void()> revoke;
};

// Tells the active conversations not yet in `announced` the recovery public key, then saves.
void announce(backup::BackupState& state,
              wexa_base::TrackedMap<std::map<std::string, ConversationInfo>>& conversations,
              const std::string& my_account, const BackupServices& services);

// Rejoins, the recovery-key announcement to conversations not yet told, and the upload schedule.
std::vector<UiEvent> backup_step(
    backup::BackupState& state, wexa_base::TrackedMap<std::map<std::string, ConversationInfo>>& conversations,
    const std::string& my_account, std::uint64_t now, const BackupServices& services);

}  // namespace wexa_client::sync
