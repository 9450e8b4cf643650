// Byte layouts of the backup statements (signed with the recovery key) and the sealed-capability hash.
#pragma once

#include <string_view>

#include "wexa-base/src/bytes.hpp"
#include "wexa-crypto/src/hash.hpp"

namespace wexa_proto {

// "WEXA-BACKUP-<kind>-v1", then each value behind its 32-bit big-endian length. No zero byte after the label.
wexa_base::Bytes backup_msg(std::string_view kind, wexa_base::ByteView first, wexa_base::ByteView second);
// The second value is the SHA-256 of the blob.
wexa_base::Bytes backup_put_message(std::string_view account, wexa_base::ByteView blob);
wexa_base::Bytes backup_delete_message(std::string_view account, wexa_base::ByteView value);
wexa_base::Bytes backup_rotate_message(std::string_view account, wexa_base::ByteView value);

// SHA-256 of "WEXA-SEALED-CAP-v1", a zero byte and the capability.
wexa_crypto::Sha256Digest sealed_cap_hash(wexa_base::ByteView capability);

}  // namespace wexa_proto
