/*
 * Lays out the exact bytes of the backup statements and hashes sealed capabilities. The put,
 * delete and rotate variants differ in their kind label and second value and share backup_msg for
 * the layout, so a change there alters every statement.
 */
#include "wexa-proto/src/statements.hpp"

#include <cstdint>

namespace wexa_proto {

wexa_base::Bytes backup_msg(std::string_view kind, wexa_base::ByteView first, wexa_base::ByteView second) {
    wexa_base::Bytes out;
    // 12 bytes for the prefix, 3 for "-v1" and 8 for the two lengths.
    out.reserve(12 + kind.size() + 3 + 8 + first.size() + second.size());
    wexa_base::append(out, std::string_view("WEXA-BACKUP-"));
    wexa_base::append(out, kind);
    wexa_base::append(out, std::string_view("-v1"));
    // The length marks where each value ends, so "ab" with "c" and "a" with "bc" give different
    // bytes.
    wexa_base::put_u32be(out, static_cast<std::uint32_t>(first.size()));
    wexa_base::append(out, first);
    wexa_base::put_u32be(out, static_cast<std::uint32_t>(second.size()));
    wexa_base::append(out, second);
    return out;
}

wexa_base::Bytes backup_put_message(std::string_view account, wexa_base::ByteView blob) {
    return backup_msg("PUT", wexa_base::as_bytes(account), wexa_crypto::sha256(blob));
}

wexa_base::Bytes backup_delete_message(std::string_view account, wexa_base::ByteView value) {
    return backup_msg("DELETE", wexa_base::as_bytes(account), value);
}

wexa_base::Bytes backup_rotate_message(std::string_view account, wexa_base::ByteView value) {
    return backup_msg("ROTATE", wexa_base::as_bytes(account), value);
}

wexa_crypto::Sha256Digest sealed_cap_hash(wexa_base::ByteView capability) {
    // 18 characters plus the zero byte, which the explicit length keeps in the view.
    static constexpr std::string_view kLabel{"WEXA-SEALED-CAP-v1\0", 19};
    return wexa_crypto::Sha256().update(wexa_base::as_bytes(kLabel)).update(capability).finish();
}

}  // namespace wexa_proto
