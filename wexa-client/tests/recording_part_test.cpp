// The recording part file: its geometry read back with the primitive itself, the limit, every kind of
// damage, and what is left on disk.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>

#include "wexa-client/src/recording/part_file.hpp"
#include "wexa-crypto/src/aead.hpp"

namespace wexa_client::recording {
namespace {

namespace fs = std::filesystem;
using wexa_base::Bytes;

// Appends each write, so the bytes end up in the order they were decrypted. Neither method can
// report an error, so an error from decrypt_to comes from reading or opening the part file, not
// from the sink.
class MemSink final : public Sink {
  public:
    Bytes bytes;
    wexa_base::Status write_all(wexa_base::ByteView b) override {
        bytes.insert(bytes.end(), b.begin(), b.end());
        return {};
    }
    wexa_base::Status flush() override { return {}; }
};

class RecordingPart : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the six X characters in place, so it needs a writable buffer, and dir_
        // may only be taken from it afterwards.
        std::string tmpl = (fs::temp_directory_path() / "wexa-rec-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Since i * 31 repeats every 256 bytes, i >> 9 is added to tell neighbouring 512-byte blocks
    // apart: byte 0 is 0, but byte 512 is 1. The whole pattern repeats after 131072 bytes, so full
    // segments of one pattern hold equal plaintext. The seed tells chunks apart.
    static Bytes pattern(std::size_t n, std::uint8_t seed = 0) {
        Bytes b(n);
        for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + (i >> 9) + seed);
        return b;
    }
    // Uses EXPECT rather than ASSERT because ASSERT can only return from a void function. finish()
    // is called on an rvalue, so the writer is used up and the RecFile stands for the recording
    // from then on.
    RecFile record(const std::vector<Bytes>& chunks, const std::string& name = "r") {
        auto w = RecWriter::create(part_path(dir_, name));
        EXPECT_TRUE(w.ok()) << w.error().to_string();
        for (const auto& c : chunks) EXPECT_TRUE(w->write(c).ok());
        auto f = std::move(*w).finish();
        EXPECT_TRUE(f.ok()) << f.error().to_string();
        return std::move(f).value();
    }
    Bytes bytes_of(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }
    // Truncates first, so a shorter replacement leaves no old tail. The temporary stream closes at
    // the end of the statement, which flushes the bytes before a caller decrypts the file.
    void put(const fs::path& p, const Bytes& b) {
        std::ofstream(p, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    }
    // Turns success into an empty string, so one comparison can check either a clean decryption or
    // an exact error text.
    std::string decrypt_error(const RecFile& f) {
        MemSink s;
        auto r = f.decrypt_to(s);
        return r ? std::string() : r.error().to_string();
    }

    fs::path dir_;
};

// Opens segment `i` of a part file with the primitive: nonce = prefix ‖ BE32 i ‖ last.
Bytes open_segment(const RecFile& f, const Bytes& file, std::size_t off, std::size_t len, std::uint32_t i,
                   bool last) {
    // The header is 27 bytes: 8 of magic, then a 19-byte prefix. With 4 index bytes and 1 flag
    // byte that makes the 24-byte nonce XChaCha20-Poly1305 needs. A wrong index or last flag makes
    // the tag check fail, so a successful open proves both.
    Bytes nonce(file.begin() + 8, file.begin() + kHeaderSize);
    for (int s = 24; s >= 0; s -= 8) nonce.push_back(static_cast<std::uint8_t>(i >> s));
    nonce.push_back(last ? 1 : 0);
    auto plain =
        wexa_crypto::xchacha20poly1305::open(f.key(), nonce, {}, wexa_base::ByteView(file).subspan(off, len));
    EXPECT_TRUE(plain.ok()) << "segment " << i;
    return plain ? *plain : Bytes{};
}

TEST_F(RecordingPart, SegmentGeometry) {
    struct Case {
        std::vector<std::size_t> chunks;
        std::uint64_t file_size;
        std::vector<std::size_t> segments;  // plaintext length of each segment, the last one last
    };
    // A full segment takes 262144 + 16 = 262160 bytes on disk. An empty recording is 27 + 16 = 43
    // bytes, because it still has a last segment with only a tag. Exactly 262144 bytes give a full
    // segment and then an empty last one: 27 + 262160 + 16 = 262203. How the input is split into
    // chunks does not matter: 1 + 600000 and 600001 give the same segments.
    const Case cases[] = {
        {{}, 43, {0}},
        {{262144}, 262203, {262144, 0}},
        {{262143}, 27 + 262143 + 16, {262143}},
        {{262145}, 27 + 262160 + 17, {262144, 1}},
        {{100000, 100000, 62144, 1}, 27 + 262160 + 17, {262144, 1}},
        {{1, 600000}, 27 + 2 * 262160 + 75713 + 16, {262144, 262144, 75713}},
        {{600001}, 27 + 2 * 262160 + 75713 + 16, {262144, 262144, 75713}},
        {{524288, 1}, 27 + 2 * 262160 + 17, {262144, 262144, 1}},
    };
    int k = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(k);
        std::vector<Bytes> chunks;
        Bytes all;
        for (std::size_t n : c.chunks) {
            // The chunk's position is its seed, so chunks written twice or in the wrong order
            // would show up in the comparison.
            chunks.push_back(pattern(n, static_cast<std::uint8_t>(chunks.size())));
            all.insert(all.end(), chunks.back().begin(), chunks.back().end());
        }
        RecFile f = record(chunks, "g" + std::to_string(k++));
        EXPECT_EQ(f.size(), all.size());
        Bytes file = bytes_of(f.path());
        // An ASSERT, since the loop below slices the file at offsets that are only valid for this
        // size.
        ASSERT_EQ(file.size(), c.file_size);
        EXPECT_EQ(std::string(file.begin(), file.begin() + 8), "WEXARC01");
        Bytes joined;
        std::size_t off = kHeaderSize;
        for (std::size_t i = 0; i < c.segments.size(); ++i) {
            Bytes p = open_segment(f, file, off, c.segments[i] + kTagSize, static_cast<std::uint32_t>(i),
                                   i + 1 == c.segments.size());
            EXPECT_EQ(p.size(), c.segments[i]);
            joined.insert(joined.end(), p.begin(), p.end());
            off += c.segments[i] + kTagSize;
        }
        EXPECT_EQ(joined, all);
        MemSink s;
        auto n = f.decrypt_to(s);
        ASSERT_TRUE(n.ok()) << n.error().to_string();
        EXPECT_EQ(*n, all.size());
        EXPECT_EQ(s.bytes, all);
        // Decrypting again gives the same.
        MemSink again;
        ASSERT_TRUE(f.decrypt_to(again).ok());
        EXPECT_EQ(again.bytes, all);
    }
}

TEST_F(RecordingPart, LimitAndFinishedWriter) {
    auto tight = RecWriter::create_with_limit(part_path(dir_, "t"), 1000);
    ASSERT_TRUE(tight.ok());
    // The limit is inclusive and counts plaintext: 600 + 401 = 1001 is refused, while 600 + 400 =
    // 1000 is accepted below. The header and tag come on top of it.
    ASSERT_TRUE(tight->write(pattern(600)).ok());
    auto over = tight->write(pattern(401));
    ASSERT_FALSE(over.ok());
    // 1000 bytes round down to 0 GiB.
    EXPECT_EQ(over.error().to_string(), "the recording reached the 0 GiB limit");
    // Refused whole: the writer is usable and holds only the first chunk.
    EXPECT_EQ(tight->written(), 600u);
    ASSERT_TRUE(tight->write(pattern(400)).ok());
    RecFile f = std::move(*tight).finish().value();
    EXPECT_EQ(f.size(), 1000u);
    EXPECT_EQ(bytes_of(f.path()).size(), 27u + 1000 + 16);

    // The GiB figure is the limit rounded down; a huge chunk saturates instead of wrapping.
    auto odd = RecWriter::create_with_limit(part_path(dir_, "o"), (5ULL << 30) - 1);
    ASSERT_TRUE(odd.ok());
    ASSERT_TRUE(odd->write(pattern(10)).ok());
    std::uint8_t byte = 0;
    // Claims a huge length over a single real byte, so the write must be refused before the data
    // is read. Added to the 10 bytes already written, the length would wrap to 4 and pass a plain
    // sum check.
    wexa_base::ByteView fake(&byte, std::numeric_limits<std::size_t>::max() - 5);
    auto wrap = odd->write(fake);
    ASSERT_FALSE(wrap.ok());
    EXPECT_EQ(wrap.error().to_string(), "the recording reached the 4 GiB limit");
    EXPECT_EQ(odd->written(), 10u);
}

TEST_F(RecordingPart, WriteAfterFinishIsRefused) {
    auto w = RecWriter::create(part_path(dir_, "f"));
    ASSERT_TRUE(w.ok());
    // After the second move, kept is a moved-from writer whose recording was finished through
    // moved. Writing to it must return an error instead of touching the file.
    RecWriter kept = std::move(*w);
    RecWriter moved = std::move(kept);
    ASSERT_TRUE(std::move(moved).finish().ok());
    auto late = kept.write(pattern(3));
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.error().to_string(), "the recording is already finished");
}

TEST_F(RecordingPart, DamageFailsWithTheSecurityText) {
    const std::string security = std::string("security: ") + std::string(kNoDecrypt);
    RecFile f = record({pattern(3 * 262144 + 1000)});
    const Bytes good = bytes_of(f.path());
    ASSERT_EQ(good.size(), 27u + 3 * 262160 + 1016);

    // Another key.
    RecFile other = record({pattern(10)}, "other");
    // The path and size are right and only the key belongs to another recording, so nothing but
    // the tag check can notice.
    RecFile wrong_key(f.path(), wexa_crypto::SecretBuffer(other.key().view()), f.size());
    EXPECT_EQ(decrypt_error(wrong_key), security);

    std::vector<std::pair<std::string, Bytes>> damaged;
    // The offsets are the edges of each region: first and last byte of the magic (0, 7) and of the
    // nonce prefix (8, 26), the first ciphertext byte (27), the last byte of the first tag, the
    // first byte of the second segment, and the end of the final tag.
    for (std::size_t at : {std::size_t{0}, std::size_t{7}, std::size_t{8}, std::size_t{26}, std::size_t{27},
                           std::size_t{27 + 262159}, std::size_t{27 + 262160}, good.size() - 1}) {
        Bytes b = good;
        b[at] ^= 0x01;
        damaged.emplace_back("flip " + std::to_string(at), b);
    }
    // 42 is one byte less than the smallest valid file. Cuts at 27 plus a multiple of 262160 leave
    // only whole segments, but the one now at the end was sealed with the last flag 0. The final
    // two leave a tail one byte short of a tag, and a tail of exactly a tag's length.
    for (std::size_t len : {std::size_t{0}, std::size_t{42}, std::size_t{43}, std::size_t{27 + 262160},
                            std::size_t{27 + 2 * 262160}, std::size_t{27 + 3 * 262160}, good.size() - 1,
                            std::size_t{27 + 262160 + 15}, std::size_t{27 + 262160 + 16}}) {
        damaged.emplace_back("cut " + std::to_string(len), Bytes(good.begin(), good.begin() + len));
    }
    Bytes swapped = good;
    // Both segments hold the same plaintext and have the same size, so only the index in the nonce
    // gives the swap away.
    std::swap_ranges(swapped.begin() + 27, swapped.begin() + 27 + 262160, swapped.begin() + 27 + 262160);
    damaged.emplace_back("swapped", swapped);
    Bytes extra = good;
    // Repeats the final segment, 1000 bytes and its tag, so the one sealed as last is no longer at
    // the end.
    extra.insert(extra.end(), good.end() - 1016, good.end());
    damaged.emplace_back("appended", extra);

    for (const auto& [what, bytes] : damaged) {
        SCOPED_TRACE(what);
        put(f.path(), bytes);
        MemSink s;
        auto r = f.decrypt_to(s);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().to_string(), security);
    }
    // With the original bytes back, the same RecFile decrypts again, so the failures came from the
    // damage and did not spoil the object.
    put(f.path(), good);
    EXPECT_EQ(decrypt_error(f), "");
}

TEST_F(RecordingPart, FilesOnDisk) {
    // An existing path is left untouched.
    const fs::path taken = part_path(dir_, "taken");
    put(taken, pattern(5));
    auto w = RecWriter::create(taken);
    ASSERT_FALSE(w.ok());
    EXPECT_TRUE(w.error().to_string().starts_with("storage: ")) << w.error().to_string();
    EXPECT_EQ(bytes_of(taken), pattern(5));

    // Missing parents are made; the part file is 0600.
    const fs::path deep = dir_ / "a" / "b" / "x.part";
    {
        auto d = RecWriter::create(deep);
        ASSERT_TRUE(d.ok()) << d.error().to_string();
        struct stat st {};
        ASSERT_EQ(::stat(deep.c_str(), &st), 0);
        // The mask keeps the permission bits and drops the file type that st_mode also carries.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        ASSERT_TRUE(d->write(pattern(300000)).ok());
    }
    EXPECT_FALSE(fs::exists(deep)) << "a dropped writer leaves no file";

    auto dis = RecWriter::create(part_path(dir_, "dis"));
    ASSERT_TRUE(dis.ok());
    std::move(*dis).discard();
    EXPECT_FALSE(fs::exists(part_path(dir_, "dis")));

    RecFile f = record({pattern(9)}, "gone");
    ASSERT_TRUE(fs::exists(f.path()));
    std::move(f).remove();
    EXPECT_FALSE(fs::exists(part_path(dir_, "gone")));
}

TEST_F(RecordingPart, CleanLeftovers) {
    const fs::path d = dir_ / "recordings";
    // A directory that does not exist counts as nothing to clean, not as an error.
    EXPECT_EQ(clean_leftovers(d), 0u);
    // Creates the recordings directory and, inside it, a directory whose name ends like a part
    // file.
    fs::create_directories(d / "d.part");
    for (const char* n : {"x.part", "y.part", "x.PART", "x.part.bak", "part"}) put(d / n, pattern(3));
    fs::create_symlink(d / "x.PART", d / "link.part");
    // The three are x.part, y.part and link.part. The link itself is removed and its target x.PART
    // stays. Upper case, a further suffix and a bare "part" do not match, and a directory is
    // neither removed nor counted.
    EXPECT_EQ(clean_leftovers(d), 3u);
    EXPECT_FALSE(fs::exists(d / "x.part"));
    EXPECT_FALSE(fs::exists(d / "y.part"));
    EXPECT_TRUE(fs::exists(d / "x.PART"));
    EXPECT_TRUE(fs::exists(d / "x.part.bak"));
    EXPECT_TRUE(fs::exists(d / "part"));
    EXPECT_TRUE(fs::is_directory(d / "d.part"));
    EXPECT_EQ(clean_leftovers(d), 0u);
}

}  // namespace
}  // namespace wexa_client::recording
