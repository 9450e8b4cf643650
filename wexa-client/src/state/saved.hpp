// The saved form of the client state: a 4-byte big-endian length n, n bytes of JSON with the persistent
// fields, then the MLS snapshot to the end. The JSON keys appear in a fixed order; the feature states
// `rich`, `ws` and `teams` read leniently, everything else strictly.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "wexa-base/src/bytes.hpp"
#include "wexa-base/src/json_fields.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-client/src/state/journal.hpp"

namespace wexa_client {

inline constexpr std::uint32_t kStateVersion = 1;
// The length field holds 32 bits.
inline constexpr std::uint64_t kMaxStateJson = 0xFFFFFFFFu;

// The message lists of the state file, read as their default codec reads them but each list sized once
// from its text, so that no message is moved while a list grows (saved.cpp).
struct MessageLists {
    static void write(wexa_base::json::Writer& w, const Messages& lists);
    static wexa_base::json::Status read(const wexa_base::json::Value& v, Messages& out);
    static bool parse(wexa_base::json::Scanner& s, Messages& out);
};

struct Saved {
    std::uint32_t v = 0;
    std::string device_id;
    std::string auth_secret;  // base64 of the request key's 32-byte seed
    std::string mls_key;      // base64 of the MLS signature key
    wexa_proto::SignedAttestation attestation;
    std::map<std::string, wexa_proto::HomeKeys> home_keys;
    std::map<std::string, Contact> contacts;
    Conversations conversations;
    Messages messages;
    std::string endpoints_api;
    std::map<std::string, std::string> endpoints_homes;
    kt::KtState kt;
    sealed::SealedState sealed;
    link::LinkState link;
    backup::BackupState backup;
    rich::RichState rich;
    workspace::WsState ws;
    team::TeamState teams;

    static constexpr auto json_fields() {
        namespace j = wexa_base::json;
        using S = Saved;
        return std::tuple{j::required("v", &S::v),
                          j::required("device_id", &S::device_id),
                          j::required("auth_secret", &S::auth_secret),
                          j::required("mls_key", &S::mls_key),
                          j::required("attestation", &S::attestation),
                          j::required("home_keys", &S::home_keys),
                          j::required("contacts", &S::contacts),
                          j::required("conversations", &S::conversations),
                          j::required<MessageLists>("messages", &S::messages),
                          j::defaulted("endpoints_api", &S::endpoints_api),
                          j::defaulted("endpoints_homes", &S::endpoints_homes),
                          j::defaulted("kt", &S::kt),
                          j::defaulted("sealed", &S::sealed),
                          j::defaulted("link", &S::link),
                          j::defaulted("backup", &S::backup),
                          j::lenient("rich", &S::rich),
                          j::lenient("ws", &S::ws),
                          j::lenient("teams", &S::teams)};
    }
    static constexpr bool json_array_form = false;
};

// The state file's bytes before sealing, built in one buffer the vault seals in place. JSON of
// `max_json` bytes or more is refused ("state too large").
Result<vault::Image> encode_image(const Inner& inner, std::uint64_t max_json = kMaxStateJson);
// The same from a saved state read back and its MLS storage snapshot.
Result<vault::Image> encode_image(const Saved& saved, wexa_base::ByteView mls,
                                  std::uint64_t max_json = kMaxStateJson);
// The plaintext of the state file alone (a copy out of encode_image's).
Result<wexa_crypto::SecretBuffer> encode_state(const Inner& inner, std::uint64_t max_json = kMaxStateJson);
// encode_image, then the vault's save; nothing reaches the disk when encoding fails.
Status save_state(const Inner& inner, std::uint64_t max_json = kMaxStateJson);

struct Decoded {
    Saved saved;
    wexa_base::ByteView snapshot;  // points into the plaintext
};
Result<Decoded> decode_state(wexa_base::ByteView plaintext);

// The stored state of a vault as the next open finds it: the state file with its journal replayed.
// Takes no lock, so it is for reading only.
struct Loaded {
    Saved saved;
    wexa_crypto::SecretBuffer snapshot;
    // The state file's nonce and size, and what its journal held (its records replayed and dropped).
    wexa_base::Bytes generation;
    std::uint64_t snapshot_size = 0;
    std::optional<journal::Found> journal;
};
// Nothing when there is no state file. A damaged journal (but for a torn last record) is a storage
// error, as a damaged state file is.
Result<std::optional<Loaded>> read_state(const vault::Vault& vault);
// Under the directory's lock, once the state is restored: the torn last record cut off with a warning,
// the journal an interrupted compaction left taken up, and the state's saves continuing that journal.
// Without a journal the next save writes the whole state and starts one.
Status resume_journal(Inner& inner, const Loaded& loaded);

struct Restored {
    Inner inner;
    std::string api_base;
};
// The inner record from a decoded state. The saved secret is wiped whatever happens.
Result<Restored> restore_state(Saved&& saved, wexa_base::ByteView snapshot, vault::Vault vault,
                               const net::Tables& tables = net::builtin_tables());

}  // namespace wexa_client
