// The state file built in one buffer and sealed where it lies, and the plaintext decrypted in the buffer
// the file was read into.
#include <cerrno>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "state_fixture.hpp"
#include "wexa-base/src/json.hpp"

namespace {

using namespace wexa_client;
using namespace wexa_client::testing;
using wexa_base::Bytes;

// Repeated all through the test plaintext, so one search for it finds any part that sealing left
// unencrypted.
const std::string kMarker = "plaintext-marker:";

Bytes read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Big enough for a buffer on huge pages.
std::string big_plaintext() {
    // Each piece ends with the length so far, so the text doesn't repeat itself:
    // "plaintext-marker:0" is 18 bytes, hence the next piece is "plaintext-marker:18".
    std::string text;
    while (text.size() < (std::size_t{5} << 20)) text += kMarker + std::to_string(text.size());
    return text;
}

// Lays out an image ready to seal: the plaintext goes after what the constructor put in, then zero
// bytes hold the place of the tag. The size passed is that of the finished file.
vault::Image image_of(const std::string& plain) {
    vault::Image image(vault::kMinFileSize + plain.size());
    image.bytes += plain;
    image.bytes.append(vault::kTagSize, '\0');
    return image;
}

// Makes one chosen call fail as the system would, with errno set and -1 returned, while the others
// reach the real FileOps.
struct FailAt : vault::FileOps {
    enum class Call { none, open, write, rename } fail = Call::none;
    int open(const char* p, int f, mode_t m) override {
        return fail == Call::open ? (errno = EIO, -1) : FileOps::open(p, f, m);
    }
    ssize_t write(int fd, const void* d, std::size_t n) override {
        return fail == Call::write ? (errno = ENOSPC, -1) : FileOps::write(fd, d, n);
    }
    int rename(const char* a, const char* b) override {
        return fail == Call::rename ? (errno = EXDEV, -1) : FileOps::rename(a, b);
    }
};

// Whatever the outcome, the image holds no plaintext afterwards; on success the file is the image.
TEST(StateImage, SealedInPlaceAndWrittenAsItIs) {
    const std::string plain = big_plaintext();
    using Call = FailAt::Call;
    for (Call call : {Call::none, Call::open, Call::write, Call::rename}) {
        SCOPED_TRACE(static_cast<int>(call));
        TempDir dir;
        // Written with the default file operations, so each failing run has an earlier state to
        // fall back on.
        ASSERT_TRUE(vault::Vault(dir.path, kVaultKey).save(wexa_base::to_bytes("old")));
        FailAt ops;
        ops.fail = call;
        // The vault keeps working through this pointer, so ops is declared first and outlives it.
        vault::Vault v(dir.path, kVaultKey, &ops);
        vault::Image image = image_of(plain);
        // Must be read before the save, which overwrites these bytes with the sealed ones.
        ASSERT_EQ(wexa_base::as_text(image.plaintext()), plain);
        auto saved = v.save(image);
        EXPECT_EQ(saved.ok(), call == Call::none);
        EXPECT_EQ(image.bytes.find(kMarker), std::string::npos);

        // ops.fail is still set, so loading has to work even while that call fails.
        auto loaded = v.load();
        ASSERT_TRUE(loaded && *loaded);
        if (call != Call::none) {
            // A failed save must leave the earlier file readable, even when only the final rename
            // failed.
            EXPECT_EQ(wexa_base::as_text((*loaded)->view()), "old");
            continue;
        }
        EXPECT_EQ(read_file(v.path()), wexa_base::to_bytes(image.bytes));
        EXPECT_EQ(wexa_base::as_text((*loaded)->view()), plain);
        EXPECT_EQ(v.file_size(), plain.size() + vault::kMinFileSize);
    }

    TempDir dir;
    // Lacks the tag room that image_of appends, so one byte is too little to seal: the save must
    // fail before any file appears.
    vault::Image short_image;
    short_image.bytes += "x";
    auto saved = vault::Vault(dir.path, kVaultKey).save(short_image);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().to_string(), "storage: encrypt");
    EXPECT_FALSE(fs::exists(dir.path / vault::kFileName));
}

TEST(StateImage, PlaintextOwnsItsBuffer) {
    TempDir dir;
    vault::Vault v(dir.path, kVaultKey);
    ASSERT_TRUE(v.save(wexa_base::to_bytes("abc")));
    auto a = v.load().value().value();
    auto b = v.load().value().value();
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.size(), 3u);
    // Changing one loaded copy must not show in the other, though both came from the same file.
    b[1] = 'X';
    EXPECT_NE(a, b);
    EXPECT_EQ(wexa_base::as_text(b.view()), "aXc");
    vault::Plaintext moved = std::move(b);
    EXPECT_EQ(wexa_base::as_text(moved.view()), "aXc");
    // Reading b after the move is deliberate: the buffer must have gone to the new owner, not been
    // copied.
    EXPECT_TRUE(b.empty());
}

// The head is laid out before the members are written: a device id that needs escapes still lands the
// head exactly before them, and a state that grows between saves reuses and grows the kept buffer.
TEST(StateImage, EncodedImageIsTheSavedPlaintext) {
    TempDir dir;
    Inner in = make_inner(dir.path, "we\"ird\\id\x01");
    for (int round = 0; round < 3; ++round) {
        // Adds 0, 2000, then 4000 messages, so the rounds encode 0, 2000 and 6000 in total.
        for (int i = 0; i < 2000 * round; ++i) {
            Message m;
            m.id = "m" + std::to_string(round) + "-" + std::to_string(i);
            m.from = "b@example.org";
            m.body = std::string(100, static_cast<char>('a' + round));
            m.ts = static_cast<std::uint64_t>(i);
            in.messages["c"].push_back(m);
        }
        auto image = encode_image(in);
        ASSERT_TRUE(image);
        // A view into the image, which therefore has to stay alive and unchanged until the last
        // comparison of the round.
        const wexa_base::ByteView plain = image->plaintext();
        auto again = encode_state(in);
        ASSERT_TRUE(again);
        ASSERT_EQ(Bytes(plain.begin(), plain.end()), Bytes(again->begin(), again->end()));
        // Nothing in the state changes between encoding and this save, so the vault's plaintext
        // can be compared byte for byte below.
        ASSERT_TRUE(in.compact());

        auto decoded = decode_state(plain);
        ASSERT_TRUE(decoded) << decoded.error().to_string();
        EXPECT_EQ(decoded->saved.device_id, "we\"ird\\id\x01");
        EXPECT_EQ(decoded->saved.auth_secret, wexa_proto::b64(in.api.key().secret()));
        EXPECT_EQ(decoded->saved.messages, in.messages);
        EXPECT_EQ(Bytes(decoded->snapshot.begin(), decoded->snapshot.end()),
                  in.device.export_state().value());

        auto loaded = in.vault.load();
        ASSERT_TRUE(loaded && *loaded);
        EXPECT_EQ(Bytes((*loaded)->begin(), (*loaded)->end()), Bytes(plain.begin(), plain.end()));
    }
}

}  // namespace
