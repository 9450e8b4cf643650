// The member tables and codecs of the records of state.hpp.
#include "wexa-client/src/records/backup/state.hpp"

#include "wexa-base/src/json.hpp"

constexpr auto wexa_client::backup::RecoveryPhrase::json_fields() {
    namespace j = wexa_base::json;
    // The words are a list, so their order is kept and two phrases with the same words in another
    // order compare unequal.
    return std::tuple{j::required("words", &RecoveryPhrase::words)};
}
WEXA_JSON_DEFINE(wexa_client::backup::RecoveryPhrase);

constexpr auto wexa_client::backup::StoredKeys::json_fields() {
    namespace j = wexa_base::json;
    // Neither key has a default: a StoredKeys record holds both or is not read at all.
    return std::tuple{j::required("enc", &StoredKeys::enc), j::required("recovery", &StoredKeys::recovery)};
}
WEXA_JSON_DEFINE(wexa_client::backup::StoredKeys);

constexpr auto wexa_client::backup::Rejoin::json_fields() {
    namespace j = wexa_base::json;
    // Only the try counter may be absent, and it then starts at 0. The attestation is a nested
    // record read by its own codec.
    return std::tuple{j::required("conversation", &Rejoin::conversation),
                      j::required("attestation", &Rejoin::attestation), j::required("sig", &Rejoin::sig),
                      j::defaulted("tries", &Rejoin::tries)};
}
WEXA_JSON_DEFINE(wexa_client::backup::Rejoin);

constexpr auto wexa_client::backup::BackupState::json_fields() {
    namespace j = wexa_base::json;
    using B = BackupState;
    // The two optionals are written even when they hold nothing, while the two revoke maps are
    // left out when empty. The remaining members fall back to the struct's initialisers, so a
    // record holding only some of them can still be read.
    return std::tuple{j::optional("phrase", &B::phrase, j::Omit::never),
                      j::optional("keys", &B::keys, j::Omit::never),
                      j::defaulted("last", &B::last),
                      j::defaulted("checked", &B::checked),
                      j::defaulted("bytes", &B::bytes),
                      j::defaulted("digest", &B::digest),
                      j::defaulted("announced", &B::announced),
                      j::defaulted("rejoins", &B::rejoins),
                      j::defaulted("revoke_tries", &B::revoke_tries, j::Omit::if_empty),
                      j::defaulted("revoke_next", &B::revoke_next, j::Omit::if_empty)};
}
WEXA_JSON_DEFINE(wexa_client::backup::BackupState);
