// The encrypted attachment file: geometry, the chunk cipher read back with the primitive itself,
// range reads, tampering and short sources.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <limits>

#include "wexa-base/src/encoding.hpp"
#include "wexa-client/src/attachments/file.hpp"
#include "wexa-crypto/src/aead.hpp"
#include "wexa-crypto/src/hash.hpp"

namespace wexa_client::attachments {
namespace {

namespace fs = std::filesystem;

// Gives each test its own temporary directory and helpers that go between plain bytes, encrypted
// files and the record that opens them. A tampering test encrypts a pattern into "f", overwrites
// that file with write() and looks at the outcome through read_error().
class AttachmentFile : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the X's inside the buffer itself, so the template has to be a writable
        // string and dir_ is taken from it only afterwards.
        std::string tmpl = (fs::temp_directory_path() / "wexa-att-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }

    static wexa_base::Bytes pattern(std::size_t n) {
        wexa_base::Bytes b(n);
        // The shift term moves the sequence on by one after each 512 bytes: index 0 gives 0 and
        // index 512 gives 1, although 512 * 31 is 0 modulo 256.
        for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + (i >> 9));
        return b;
    }
    // Encrypts `plain` into "f" and returns the record that opens it.
    Attachment encrypt(const wexa_base::Bytes& plain, const std::string& name = "f") {
        BytesReader r(plain);
        auto e = encrypt_to_file(r, plain.size(), dir_ / name);
        EXPECT_TRUE(e.ok()) << e.error().to_string();
        Attachment a;
        a.key = wexa_base::b64(e->key);
        a.digest = e->digest;
        a.size = plain.size();
        a.ct = e->ct;
        return a;
    }
    wexa_base::Bytes bytes_of(const std::string& name) {
        std::ifstream in(dir_ / name, std::ios::binary);
        return wexa_base::Bytes(std::istreambuf_iterator<char>(in), {});
    }
    void write(const std::string& name, const wexa_base::Bytes& b) {
        // The temporary stream is flushed and closed at the end of this statement, so a Decryptor
        // opened next sees the full contents. Truncation matters when a shorter file replaces a
        // longer one.
        std::ofstream(dir_ / name, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    }
    // An empty result means the read worked. Errors from open() and read_at() come back alike, so
    // callers don't depend on which step refuses the file.
    std::string read_error(const Attachment& a, std::uint64_t off, std::uint64_t len,
                           const std::string& name = "f") {
        auto d = Decryptor::open(dir_ / name, a);
        if (!d) return d.error().to_string();
        auto r = d->read_at(off, len);
        return r ? std::string() : r.error().to_string();
    }

    fs::path dir_;
};

TEST_F(AttachmentFile, LengthsFollowThePaddingAndChunks) {
    // A file is 27 header bytes, the padded plaintext and 16 tag bytes per chunk of up to 262144.
    // Size 100 is padded to 104, so 27 + 104 + 16 = 147. Size 262145 is padded to 270336 and needs
    // two chunks, so 27 + 270336 + 32 = 270395. Size 0 still takes one padded byte, hence 44.
    struct Row {
        std::uint64_t size, ct;
    } rows[] = {{0, 44},
                {1, 44},
                {2, 45},
                {3, 46},
                {100, 147},
                {1000, 1067},
                {262144, 262187},
                {262145, 270395},
                {1000000, 1015899},
                {104857600, 104864027}};
    for (const auto& r : rows) EXPECT_EQ(encrypted_size(r.size), r.ct) << r.size;
    for (std::uint64_t n : {0, 3, 100}) {
        auto a = encrypt(pattern(n));
        EXPECT_EQ(a.ct, encrypted_size(n));
        EXPECT_EQ(fs::file_size(dir_ / "f"), a.ct);
    }
}

TEST_F(AttachmentFile, ChunksOpenWithThePrimitiveAlone) {
    const auto plain = pattern(262145);
    auto a = encrypt(plain);
    const auto file = bytes_of("f");
    ASSERT_EQ(file.size(), 270395u);
    EXPECT_EQ(std::string(file.begin(), file.begin() + 8), "WEXAAT01");
    EXPECT_EQ(a.digest, wexa_base::hex(wexa_crypto::sha256(file)));
    auto key = wexa_base::unb64(a.key);
    ASSERT_TRUE(key.ok());
    wexa_base::Bytes joined;
    std::size_t at = 27;
    for (std::uint32_t i = 0; i < 2; ++i) {
        // The 24-byte nonce is the 19 random bytes after the magic, the chunk number as four
        // big-endian bytes and a flag that is 1 on the last chunk. Chunk 1 here ends in 0, 0, 0,
        // 1, 1.
        wexa_base::Bytes nonce(file.begin() + 8, file.begin() + 27);
        for (int s = 24; s >= 0; s -= 8) nonce.push_back(static_cast<std::uint8_t>(i >> s));
        nonce.push_back(i == 1 ? 1 : 0);
        // The padded length 270336 leaves 8192 bytes for the second chunk; the 16 is the Poly1305
        // tag.
        const std::size_t len = (i == 0 ? 262144 : 8192) + 16;
        auto open =
            wexa_crypto::xchacha20poly1305::open(*key, nonce, {}, wexa_base::ByteView(file).subspan(at, len));
        ASSERT_TRUE(open.ok()) << i;
        joined.insert(joined.end(), open->begin(), open->end());
        at += len;
    }
    ASSERT_EQ(joined.size(), 270336u);
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), joined.begin()));
    EXPECT_TRUE(std::all_of(joined.begin() + 262145, joined.end(), [](auto b) { return b == 0; }));

    // The same plaintext must get a fresh key and nonce prefix, otherwise equal attachments would
    // give equal files and digests.
    auto again = encrypt(plain, "g");
    EXPECT_NE(again.key, a.key);
    EXPECT_NE(again.digest, a.digest);
    EXPECT_FALSE(std::equal(file.begin() + 8, file.begin() + 27, bytes_of("g").begin() + 8));
}

TEST_F(AttachmentFile, RangesAreClampedToThePlaintext) {
    const auto plain = pattern(600000);
    auto a = encrypt(plain);
    auto d = Decryptor::open(dir_ / "f", a);
    ASSERT_TRUE(d.ok());
    // Offset 262143 is the last byte of chunk 0, so these two bytes come from two separately
    // decrypted chunks.
    auto across = d->read_at(262143, 2);
    ASSERT_TRUE(across.ok());
    EXPECT_EQ(*across, (wexa_base::Bytes{plain[262143], plain[262144]}));
    EXPECT_TRUE(d->read_at(600000, 10)->empty());
    EXPECT_TRUE(d->read_at(5, 0)->empty());
    // Added to the offset, this length would wrap around to 599986, so the clamp has to compare it
    // with what is left after the offset.
    auto rest = d->read_at(599990, std::numeric_limits<std::uint64_t>::max() - 3);
    EXPECT_EQ(*rest, wexa_base::Bytes(plain.end() - 10, plain.end()));
    EXPECT_EQ(*d->read_at(0, 600000), plain);

    PlainReader r(std::move(*d));
    // The buffer is larger than a chunk, yet a read returns at most one chunk, so callers must
    // loop until they get 0.
    wexa_base::Bytes all, buf(1 << 20);
    for (;;) {
        auto n = r.read(buf);
        ASSERT_TRUE(n.ok());
        if (*n == 0) break;
        EXPECT_LE(*n, 262144u);
        all.insert(all.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    EXPECT_EQ(all, plain);
}

TEST_F(AttachmentFile, AlteredFilesFailOnlyWhereTheyWereAltered) {
    const std::string bad = "security: attachment does not decrypt (wrong key or altered file)";
    const auto plain = pattern(3 * 262144);
    auto a = encrypt(plain);
    const auto file = bytes_of("f");

    auto flipped = file;
    // Chunk 1 starts after the header and one sealed chunk of 262144 + 16 bytes. Chunks 0 and 2
    // still open, as reading does not check the digest of the whole file.
    flipped[27 + 262160 + 100] ^= 1;  // chunk 1
    write("f", flipped);
    EXPECT_EQ(read_error(a, 0, 10), "");
    EXPECT_EQ(read_error(a, 262144 + 5, 10), bad);
    // Four of these bytes lie in the intact chunk 0, but the read fails as a whole instead of
    // returning a part.
    EXPECT_EQ(read_error(a, 262140, 10), bad);
    EXPECT_EQ(read_error(a, 2 * 262144, 10), "");

    auto prefix = file;
    // Byte 10 lies in the nonce prefix, which goes into the nonce of each chunk, so the first and
    // the last chunk both fail.
    prefix[10] ^= 1;
    write("f", prefix);
    EXPECT_EQ(read_error(a, 0, 1), bad);
    EXPECT_EQ(read_error(a, 2 * 262144, 1), bad);

    auto swapped = file;
    // Both chunks are unaltered and of equal length; they fail because the nonce binds a chunk to
    // its position.
    std::swap_ranges(swapped.begin() + 27, swapped.begin() + 27 + 262160, swapped.begin() + 27 + 262160);
    write("f", swapped);
    EXPECT_EQ(read_error(a, 0, 1), bad);
    EXPECT_EQ(read_error(a, 2 * 262144, 1), "");

    write("f", wexa_base::Bytes(file.begin(), file.begin() + 27 + 2 * 262160));
    EXPECT_EQ(read_error(a, 0, 1), "");
    EXPECT_EQ(read_error(a, 2 * 262144, 1), bad);

    write("f", file);
    Attachment wrong = a;
    wrong.key = wexa_base::b64(wexa_base::Bytes(32, 1));
    // A wrong key of the right length passes open() and shows up at the first read, when the tag
    // does not match.
    auto d = Decryptor::open(dir_ / "f", wrong);
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d->read_at(0, 1).error().to_string(), bad);
    wrong.key = "not base64!";
    EXPECT_EQ(read_error(wrong, 0, 1), "security: bad encoding: base64");
    wrong.key = wexa_base::b64(wexa_base::Bytes(31, 1));
    EXPECT_EQ(read_error(wrong, 0, 1), bad);
    write("f", wexa_base::to_bytes("WEXAAT02" + std::string(30, 'x')));
    EXPECT_EQ(read_error(a, 0, 1), bad);
}

TEST_F(AttachmentFile, TheSourceMustHoldTheWholeSize) {
    const auto plain = pattern(1000);
    // The source ends one byte before the promised size. A longer source is accepted below, where
    // just the promised 500 bytes count.
    BytesReader short_source(wexa_base::Bytes(plain.begin(), plain.begin() + 999));
    auto e = encrypt_to_file(short_source, 1000, dir_ / "f");
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().to_string(), "the file got shorter while reading it");
    BytesReader long_source(plain);
    auto ok = encrypt_to_file(long_source, 500, dir_ / "g");
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok->ct, encrypted_size(500));
    EXPECT_EQ(fs::file_size(dir_ / "g"), ok->ct);
}

}  // namespace
}  // namespace wexa_client::attachments
