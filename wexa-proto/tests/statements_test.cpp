/*
 * Checks the exact bytes of the backup statements and the sealed-cap hash by building each
 * expected value by hand. A backup statement is a versioned label followed by two fields, each
 * behind a four-byte big-endian length.
 */
#include "wexa-proto/src/statements.hpp"

#include <gtest/gtest.h>

namespace wexa_proto {
namespace {

wexa_base::Bytes concat(std::initializer_list<wexa_base::ByteView> parts) {
    wexa_base::Bytes out;
    for (auto p : parts) wexa_base::append(out, p);
    return out;
}

TEST(StatementsTest, BackupStatementLayouts) {
    const auto empty_sha = wexa_crypto::sha256({});
    const wexa_base::Bytes len3 = {0, 0, 0, 3}, len32 = {0, 0, 0, 32}, len0 = {0, 0, 0, 0},
                           len2 = {0, 0, 0, 2};
    const auto ann = wexa_base::as_bytes("ann");

    const auto put = backup_put_message("ann", {});
    // 18 label bytes, 4 + 3 for the account and 4 + 32 for the hash make 61; the data enters as
    // its SHA-256, so empty data still fills 32 bytes.
    EXPECT_EQ(put.size(), 61u);
    EXPECT_EQ(put, concat({wexa_base::as_bytes("WEXA-BACKUP-PUT-v1"), len3, ann, len32, empty_sha}));

    const std::pair<wexa_base::Bytes, wexa_base::Bytes> cases[] = {
        {backup_delete_message("ann", {}),
         concat({wexa_base::as_bytes("WEXA-BACKUP-DELETE-v1"), len3, ann, len0})},
        {backup_rotate_message("ann", {}),
         concat({wexa_base::as_bytes("WEXA-BACKUP-ROTATE-v1"), len3, ann, len0})},
        {backup_rotate_message("ann", wexa_base::as_bytes("k=")),
         concat({wexa_base::as_bytes("WEXA-BACKUP-ROTATE-v1"), len3, ann, len2, wexa_base::as_bytes("k=")})},
        {backup_msg("X", {}, {}), concat({wexa_base::as_bytes("WEXA-BACKUP-X-v1"), len0, len0})},
    };
    for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
    // Account and second field are equal here, so only the label tells a delete from a rotate.
    EXPECT_NE(backup_delete_message("ann", ann), backup_rotate_message("ann", ann));
}

TEST(StatementsTest, SealedCapHashCoversLabelAndZeroByte) {
    // The explicit count of 19 keeps the trailing zero byte; without it the constructor would stop
    // there and give 18.
    const std::string prefix("WEXA-SEALED-CAP-v1\0", 19);
    EXPECT_EQ(sealed_cap_hash({}), wexa_crypto::sha256(wexa_base::as_bytes(prefix)));
    EXPECT_EQ(sealed_cap_hash(wexa_base::as_bytes("cap")),
              wexa_crypto::sha256(wexa_base::as_bytes(prefix + "cap")));
}

}  // namespace
}  // namespace wexa_proto
