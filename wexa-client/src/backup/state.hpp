// The encrypted server-side backup as this device keeps it, and rejoin requests of restored devices.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "wexa-base/src/json_fields.hpp"
#include "wexa-proto/src/attestation.hpp"

namespace wexa_client::backup {

// Holds what the device keeps about its backup between runs, and the rejoin requests it has yet to
// handle, each record with its JSON table. BackupState is the root: phrase or keys turn backup on,
// and the times, digest and announced set steer the backup step.
struct RecoveryPhrase {
    std::vector<std::string> words;

    static constexpr auto json_fields() {
        namespace j = wexa_base::json;
        return std::tuple{j::required("words", &RecoveryPhrase::words)};
    }
    bool operator==(const RecoveryPhrase&) const = default;
};

// Lets backup go on without the words: backup_forget_phrase keeps these keys and wipes the phrase.
struct StoredKeys {
    std::string enc;       // base64 of 32 bytes
    std::string recovery;  // base64 of 32 bytes

    static constexpr auto json_fields() {
        namespace j = wexa_base::json;
        return std::tuple{j::required("enc", &StoredKeys::enc),
                          j::required("recovery", &StoredKeys::recovery)};
    }
    bool operator==(const StoredKeys&) const = default;
};

// One request of a restored device, both as sent and as queued. The signature covers conversation
// and attestation but not `tries`, which is why the receiver resets that count.
struct Rejoin {
    std::string conversation;
    wexa_proto::SignedAttestation attestation;
    std::string sig;
    std::uint8_t tries = 0;

    static constexpr auto json_fields() {
        namespace j = wexa_base::json;
        return std::tuple{j::required("conversation", &Rejoin::conversation),
                          j::required("attestation", &Rejoin::attestation), j::required("sig", &Rejoin::sig),
                          j::defaulted("tries", &Rejoin::tries)};
    }
    bool operator==(const Rejoin&) const = default;
};

struct BackupState {
    // Backup is off when both this and `keys` are empty; when both are set, active_keys uses
    // `keys`.
    std::optional<RecoveryPhrase> phrase;
    std::optional<StoredKeys> keys;
    // Zero stands for no upload yet: backup_status then reports no time, and backup_due finds the
    // backup long overdue. A restore sets it as well.
    std::uint64_t last = 0;     // Unix seconds of the last upload
    std::uint64_t checked = 0;  // Unix seconds of the last look
    std::uint64_t bytes = 0;
    // Hash of the bundle's JSON alone, without the creation time, so unchanged content gives the
    // same digest and an unforced upload can stop early.
    std::string digest;
    // Conversations told of the current recovery key; once backup is off, those still to be told
    // that it is void.
    std::set<std::string> announced;
    std::vector<Rejoin> rejoins;

    static constexpr auto json_fields() {
        namespace j = wexa_base::json;
        using B = BackupState;
        return std::tuple{j::optional("phrase", &B::phrase, j::Omit::never),
                          j::optional("keys", &B::keys, j::Omit::never),
                          j::defaulted("last", &B::last),
                          j::defaulted("checked", &B::checked),
                          j::defaulted("bytes", &B::bytes),
                          j::defaulted("digest", &B::digest),
                          j::defaulted("announced", &B::announced),
                          j::defaulted("rejoins", &B::rejoins)};
    }
    bool operator==(const BackupState&) const = default;
};

}  // namespace wexa_client::backup
