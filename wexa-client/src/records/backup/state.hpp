// The encrypted server-side backup as this device keeps it, and rejoin requests of restored devices.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "wexa-base/src/json_fields.hpp"
#include "wexa-proto/src/attestation.hpp"

namespace wexa_client::backup {

struct RecoveryPhrase {
    std::vector<std::string> words;

    WEXA_JSON_OUT_OF_LINE(RecoveryPhrase);
    bool operator==(const RecoveryPhrase&) const = default;
};

struct StoredKeys {
    std::string enc;       // base64 of 32 bytes
    std::string recovery;  // base64 of 32 bytes

    WEXA_JSON_OUT_OF_LINE(StoredKeys);
    bool operator==(const StoredKeys&) const = default;
};

struct Rejoin {
    std::string conversation;
    wexa_proto::SignedAttestation attestation;
    std::string sig;
    std::uint8_t tries = 0;

    WEXA_JSON_OUT_OF_LINE(Rejoin);
    bool operator==(const Rejoin&) const = default;
};

struct BackupState {
    std::optional<RecoveryPhrase> phrase;
    std::optional<StoredKeys> keys;
    std::uint64_t last = 0;     // Unix seconds of the last upload
    std::uint64_t checked = 0;  // Unix seconds of the last look
    std::uint64_t bytes = 0;
    std::string digest;
    std::set<std::string> announced;
    std::vector<Rejoin> rejoins;
    // Failed tries of telling a conversation that the old recovery key is void, and when (Unix
    // seconds) it is tried next, so that a restart keeps both.
    std::map<std::string, std::uint32_t> revoke_tries;
    std::map<std::string, std::uint64_t> revoke_next;

    WEXA_JSON_OUT_OF_LINE(BackupState);
    bool operator==(const BackupState&) const = default;
};

}  // namespace wexa_client::backup
