/*
 * Tests sealing and opening of drops from the outside, with sizes, offsets and error texts written
 * out as numbers and strings so that a change of the format shows up here. Most tests seal a
 * message with the shared key, alter or cut the envelope and compare the error text from open().
 * Plaintexts that seal() would never produce are built by hand and sealed with HPKE directly. The
 * offsets follow from the layout: 5 header bytes, 2 for the key length, 1120 for the encapsulated
 * key, so the ciphertext starts at 1127.
 */
#include <gtest/gtest.h>

#include "wexa-crypto/src/hpke.hpp"
#include "wexa-drop/src/drop.hpp"

namespace wexa_drop {
namespace {

namespace hpke = wexa_crypto::hpke;
using wexa_base::Bytes;
using wexa_base::ByteView;

// Spelled out here and not taken from Error, so that a changed text fails the tests.
constexpr std::string_view kFormat = "not a WEXA drop or unsupported version";
constexpr std::string_view kOpen = "cannot open: wrong key or tampered envelope";
constexpr hpke::Suite kSuite{hpke::KemId::XWing, hpke::KdfId::HkdfSha256,
                             wexa_crypto::AeadId::ChaCha20Poly1305};
constexpr std::uint64_t kT = 1'800'000'000;

// The two key pairs are made once for the whole suite and shared by its tests, which must leave
// them unchanged. other_ stands for a recipient the drop was not meant for.
class DropTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        key_ = new DropKey(DropKey::generate().value());
        other_ = new DropKey(DropKey::generate().value());
    }
    static void TearDownTestSuite() {
        delete key_;
        delete other_;
    }
    // Folds success and failure into one string, so a table row can hold either outcome.
    static std::string error_of(const Result<Bytes>& r) { return r.ok() ? "ok" : r.error().to_string(); }
    static Bytes sealed(ByteView message, std::uint64_t expires = kT) {
        return seal(key_->public_key(), message, expires).value();
    }
    // A plaintext sealed the way a foreign sealer could, with the drop's suite, info and data.
    static Bytes foreign(const Bytes& plaintext) {
        auto s = hpke::seal_base(kSuite, key_->public_key(), wexa_base::as_bytes(kInfo), kHeader, plaintext)
                     .value();
        Bytes out(kHeader.begin(), kHeader.end());
        // The length 1120 as two bytes, high one first: 0x0460.
        out.push_back(0x04);
        out.push_back(0x60);
        wexa_base::append(out, s.enc);
        wexa_base::append(out, s.ct);
        return out;
    }
    // size counts the 12 bytes in front as well and must be at least 12 plus the message length,
    // otherwise resize() cuts the message off. It need not be a bucket.
    static Bytes plaintext(std::uint64_t expires, ByteView message, std::size_t size) {
        Bytes p;
        wexa_base::put_u64be(p, expires);
        wexa_base::put_u32be(p, static_cast<std::uint32_t>(message.size()));
        wexa_base::append(p, message);
        p.resize(size, 0);
        return p;
    }
    static DropKey* key_;
    static DropKey* other_;
};
DropKey* DropTest::key_ = nullptr;
DropKey* DropTest::other_ = nullptr;

TEST_F(DropTest, BucketsAndEnvelopeLayout) {
    struct Row {
        std::size_t message;
        std::size_t envelope;
    };
    // Both edges of each bucket. An envelope is 1127 bytes of prefix, the bucket and a 16-byte
    // tag: 1012 + 12 fills 1024 and gives 2167, one byte more moves to 4096 and gives 5239.
    const Row rows[] = {{0, 2167},      {1012, 2167},   {1013, 5239},   {4084, 5239},    {4085, 17527},
                        {16372, 17527}, {16373, 66679}, {65524, 66679}, {65525, 263287}, {262132, 263287}};
    for (const auto& row : rows) {
        Bytes message(row.message, 0xA5);
        Bytes e = sealed(message);
        EXPECT_EQ(e.size(), row.envelope) << row.message;
        EXPECT_EQ(Bytes(e.begin(), e.begin() + 7), (Bytes{'W', 'E', 'X', 'D', 0x01, 0x04, 0x60}));
        auto back = open(*key_, e, kT);
        ASSERT_TRUE(back.ok()) << back.error().to_string();
        EXPECT_EQ(*back, message);
    }
    EXPECT_EQ(kMaxEnvelope, 263287u);
    // One byte over the maximum of 262144 - 12.
    auto big = seal(key_->public_key(), Bytes(262133, 0), kT);
    ASSERT_FALSE(big.ok());
    EXPECT_EQ(big.error().to_string(), "message is larger than the biggest bucket (262132 bytes)");
}

TEST_F(DropTest, KeyChecks) {
    const Bytes pk = key_->public_key();
    // One below and one above the required 1216, and empty.
    for (std::size_t n : {std::size_t{1215}, std::size_t{1217}, std::size_t{0}}) {
        Bytes bad(pk.begin(), pk.end());
        bad.resize(n, 0);
        EXPECT_EQ(error_of(seal(bad, {}, kT)), kFormat) << n;
        auto rebuilt = DropKey::from_parts(key_->secret(), bad);
        ASSERT_FALSE(rebuilt.ok());
        EXPECT_EQ(rebuilt.error().to_string(), kFormat);
    }
    auto empty = DropKey::from_parts({}, pk);
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error().to_string(), kFormat);

    // The secret round-trips; one of a length the KEM does not take fails to open, never crashes.
    auto same = DropKey::from_parts(key_->secret(), pk).value();
    EXPECT_TRUE(open(same, sealed(wexa_base::as_bytes("hi")), kT).ok());
    Bytes e = sealed(wexa_base::as_bytes("hi"));
    // from_parts() accepts these and leaves the opener empty, so the failure appears in open().
    for (std::size_t n : {std::size_t{1}, std::size_t{31}, std::size_t{33}, std::size_t{2400}}) {
        Bytes secret(n, 3);
        auto odd = DropKey::from_parts(secret, pk).value();
        EXPECT_EQ(error_of(open(odd, e, kT)), kOpen) << n;
    }
    EXPECT_EQ(drop_id().size(), 32u);
    EXPECT_NE(drop_id(), drop_id());
}

TEST_F(DropTest, MalformedEnvelopesFailBeforeDecryption) {
    const Bytes good = sealed(wexa_base::as_bytes("hello"));
    auto changed = [&](std::size_t at, std::uint8_t v) {
        Bytes e = good;
        e[at] = v;
        return e;
    };
    // The changes to bytes 5 and 6 turn the key length into 1376, 1121 and 1119. The last cut, at
    // 1126, is one byte short of the full prefix.
    const Bytes rows[] = {
        changed(4, 0x02),
        changed(0, 'X'),
        changed(3, 'd'),
        changed(5, 0x04 ^ 1),
        changed(6, 0x61),
        changed(6, 0x5F),
        Bytes{},
        Bytes(good.begin(), good.begin() + 6),
        Bytes(good.begin(), good.begin() + 1126),
    };
    for (const auto& e : rows) EXPECT_EQ(error_of(open(*key_, e, kT)), kFormat) << e.size();
    // A key that could never open anything shows these come first.
    auto junk = DropKey::from_parts(Bytes(5, 1), key_->public_key()).value();
    for (const auto& e : rows) EXPECT_EQ(error_of(open(junk, e, kT)), kFormat);
}

TEST_F(DropTest, WrongKeyTamperingAndCutsFailToOpen) {
    const Bytes good = sealed(wexa_base::as_bytes("hello"));
    EXPECT_EQ(error_of(open(*other_, good, kT)), kOpen);
    // First, middle and last byte of the encapsulated key, then the first byte, an inner byte and
    // the last byte of the ciphertext. A changed encapsulated key still yields a secret, but the
    // wrong one, so the tag check fails.
    for (std::size_t at : {std::size_t{7}, std::size_t{600}, std::size_t{1126}, std::size_t{1127},
                           std::size_t{1500}, good.size() - 1}) {
        Bytes e = good;
        e[at] ^= 0x01;
        EXPECT_EQ(error_of(open(*key_, e, kT)), kOpen) << at;
    }
    // All cuts keep the 1127-byte prefix and so pass the format check. They leave no ciphertext,
    // one byte, 16 bytes (as long as a tag alone), and larger pieces.
    for (std::size_t cut :
         {std::size_t{1127}, std::size_t{1128}, std::size_t{1143}, std::size_t{2000}, good.size() - 1}) {
        Bytes e(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut));
        EXPECT_EQ(error_of(open(*key_, e, kT)), kOpen) << cut;
    }
}

TEST_F(DropTest, Expiry) {
    const Bytes e = sealed(wexa_base::as_bytes("x"), kT);
    EXPECT_TRUE(open(*key_, e, kT).ok());
    // No unsigned expiry is below 0, so passing 0 as the time turns the expiry check off.
    EXPECT_TRUE(open(*key_, e, 0).ok());
    EXPECT_EQ(error_of(open(*key_, e, kT + 1)), "drop expired");
    // An expiry of 0 doesn't mean "no expiry": the drop is out of date from time 1 on.
    const Bytes zero = sealed(wexa_base::as_bytes("x"), 0);
    EXPECT_TRUE(open(*key_, zero, 0).ok());
    EXPECT_EQ(error_of(open(*key_, zero, 1)), "drop expired");
}

TEST_F(DropTest, ForeignPlaintexts) {
    const Bytes msg = wexa_base::to_bytes("abc");
    struct Row {
        Bytes plain;
        std::string error;  // "ok": opens to msg
    };
    Bytes dirty = plaintext(kT, msg, 1024);
    // The message ends at byte 15, so byte 1000 lies in the padding.
    dirty[1000] = 1;
    Bytes long_n = plaintext(kT, msg, 1024);
    // Bytes 8 to 11 hold the length; only 1012 bytes follow the 12 in front.
    long_n[11] = 0xFF;  // n = 1279: past the end
    long_n[10] = 0x04;
    // The 11-byte row is one short of expiry and length together. The last row is well formed, so
    // only its date can refuse it.
    const Row rows[] = {
        {dirty, std::string(kFormat)},
        {long_n, std::string(kFormat)},
        {Bytes(11, 0), std::string(kFormat)},
        {plaintext(kT, msg, 15), "ok"},   // exactly the message, no padding
        {plaintext(kT, msg, 700), "ok"},  // a length that is no bucket
        {plaintext(kT - 1, msg, 1024), "drop expired"},
    };
    for (const auto& row : rows) {
        auto r = open(*key_, foreign(row.plain), kT);
        EXPECT_EQ(error_of(r), row.error) << row.plain.size();
        if (r.ok()) {
            EXPECT_EQ(*r, msg);
        }
    }
}

TEST_F(DropTest, SuiteInfoAndAdditionalData) {
    EXPECT_EQ(kInfo.size(), 54u);
    const Bytes e = sealed(wexa_base::as_bytes("suite"));
    ByteView v(e);
    auto enc = v.subspan(7, 1120);
    auto ct = v.subspan(1127);
    auto info = wexa_base::as_bytes("WEXA drop v1 / X-Wing / HKDF-SHA256 / ChaCha20Poly1305");
    // Goes past open() and uses literal info and offsets, which pins the wire format itself. The
    // result is the whole padded bucket, not the 5-byte message.
    auto direct = hpke::open_base(kSuite, enc, key_->secret_view(), info, v.subspan(0, 5), ct);
    ASSERT_TRUE(direct.ok());
    EXPECT_EQ(direct->size(), 1024u);
    // Only the 5 header bytes are additional data; with the length field added the tag no longer
    // matches.
    EXPECT_FALSE(hpke::open_base(kSuite, enc, key_->secret_view(), info, v.subspan(0, 7), ct).ok());
}

// Each sealing makes a new encapsulated key, so equal messages can't be recognized by equal
// envelopes.
TEST_F(DropTest, SealingTwiceDiffers) {
    const Bytes a = sealed(wexa_base::as_bytes("same"));
    const Bytes b = sealed(wexa_base::as_bytes("same"));
    EXPECT_EQ(a.size(), b.size());
    EXPECT_NE(a, b);
}

}  // namespace
}  // namespace wexa_drop
