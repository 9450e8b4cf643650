// The recovery phrase, the keys derived from it, the backup blob and the rejoin statement.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wexa-base/src/bytes.hpp"
#include "wexa-base/src/json_fields.hpp"
#include "wexa-client/src/records/backup/state.hpp"
#include "wexa-client/src/records/devices/bundle.hpp"
#include "wexa-client/src/records/error.hpp"
#include "wexa-crypto/src/ed25519.hpp"
#include "wexa-crypto/src/secret.hpp"
#include "wexa-proto/src/attestation.hpp"

namespace wexa_client::backup {

inline constexpr std::size_t kPhraseWords = 24;
inline constexpr std::string_view kQrPrefix = "wexa-recovery:v1:";
inline constexpr std::string_view kBlobMagic = "WEXABK01";
inline constexpr std::string_view kRejoinMagic = "WEXARJ01";
inline constexpr std::size_t kBlobOverhead = 48;

// Up to 8 words of the English word list that begin with `prefix` (trimmed, ASCII lower-cased), in
// list order; none for an empty prefix.
std::vector<std::string> word_suggestions(std::string_view prefix);

// A new phrase of 24 words over 32 random bytes.
RecoveryPhrase generate();
// The 24 normalised words of a typed, pasted or scanned phrase, or the refusal naming what is wrong.
Result<std::vector<std::string>> parse_phrase(std::string_view text);

// The two keys of the backup scheme; wiped when released, never written out but as StoredKeys.
struct Keys {
    wexa_crypto::SecretBuffer enc;       // 32 bytes
    wexa_crypto::SecretBuffer recovery;  // the 32-byte Ed25519 seed
    wexa_crypto::ed25519::PublicKey pub{};

    // None when either text is no base64 of exactly 32 bytes.
    static std::optional<Keys> from_stored(const StoredKeys& stored);
    StoredKeys stored() const;
    // Base64 of the recovery public key: the "x-wexa-recovery-key" value and the announced `pk`.
    std::string public_b64() const;
    // Base64 of the recovery key's signature over `message`.
    std::string sign_b64(wexa_base::ByteView message) const;
};

// "bad recovery phrase" unless the words are a valid mnemonic of the English list.
Result<Keys> keys(const RecoveryPhrase& phrase);

// The plain-text sheet of the phrase for `account`, twelve lines each ending in a line feed.
std::string sheet(const RecoveryPhrase& phrase, std::string_view account);
// "mailto:" with the recipient, the subject naming the account and the sheet as the body.
std::string mailto(const RecoveryPhrase& phrase, std::string_view to, std::string_view account);
// Letters, digits, "@", "_", "~", "-" and "." stay; every other byte becomes %XX.
std::string pct(std::string_view text);

// The plaintext of a backup blob.
struct Plain {
    std::uint8_t v = 1;
    std::string account;
    std::uint64_t created = 0;
    link::Bundle bundle;

    WEXA_JSON_OUT_OF_LINE(Plain);

    bool operator==(const Plain&) const = default;
};

// "WEXABK01", a fresh 24-byte nonce, then the XChaCha20-Poly1305 ciphertext bound to the account.
Result<wexa_base::Bytes> seal(wexa_base::ByteView enc, std::string_view account, wexa_base::ByteView plain);
Result<wexa_crypto::SecretBuffer> open(wexa_base::ByteView enc, std::string_view account,
                                       wexa_base::ByteView blob);

// What a rejoin request's signature covers.
wexa_base::Bytes rejoin_message(std::string_view conversation, const wexa_proto::SignedAttestation& att);

// The answer of backup_status and backup_now.
struct BackupStatus {
    bool enabled = false;
    bool phrase_on_device = false;
    std::optional<std::uint64_t> last_backup;
    std::uint64_t bytes = 0;

    WEXA_JSON_OUT_OF_LINE(BackupStatus);
    bool operator==(const BackupStatus&) const = default;
};

struct RestoreSummary {
    std::uint64_t conversations = 0;
    std::uint64_t messages = 0;
    std::uint64_t rejoin_requested = 0;
    std::uint64_t backup_created = 0;

    WEXA_JSON_OUT_OF_LINE(RestoreSummary);
    bool operator==(const RestoreSummary&) const = default;
};

// Unicode white space off both ends.
std::string_view trim_space(std::string_view s);

// Whether `to` (already trimmed) may be handed to the mail program: empty, or at most 254 bytes with
// an at sign and no white space or "<>,;?&".
bool mail_address_ok(std::string_view to);

}  // namespace wexa_client::backup
