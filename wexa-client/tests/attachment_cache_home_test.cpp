// Downloading attachments into the cache against the test home: windows, resuming, verification,
// the downloaded mark, decrypted reads, one download per blob, and the size-capped clean-up.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "home_clients.hpp"
#include "wexa-client/src/attachments/file.hpp"
#include "wexa-client/src/state/inner.hpp"

namespace wexa_client {
namespace {

namespace fs = std::filesystem;
using attachments::Attachment;
using wexa_home::BlobFaults;

constexpr std::string_view kConv = "c0ffee";

class AttachmentCache : public testing::HomeClients {
  protected:
    void SetUp() override {
        HomeClients::SetUp();
        auto c = sign_in({"alice"});
        client_ = c[0];
        dir_ = client_->data_dir();
        fs::create_directories(dir_);
    }
    void TearDown() override {
        client_.reset();
        HomeClients::TearDown();
    }

    void write(const fs::path& p, const wexa_base::Bytes& b) {
        std::ofstream(p, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    }
    // Uploads `bytes` as a blob and stores a message "m" whose attachment names it.
    Attachment stored(const wexa_base::Bytes& bytes, Attachment a = {}) {
        write(dir_ / "up", bytes);
        const std::string digest = wexa_base::hex(wexa_crypto::sha256(bytes));
        auto up = client_->api().upload_blob(dir_ / "up", digest, {}, bytes.size(), std::nullopt);
        EXPECT_TRUE(up.ok()) << up.error().to_string();
        fs::remove(dir_ / "up");
        a.id = up->first;
        a.digest = a.digest.empty() ? digest : a.digest;
        a.ct = bytes.size();
        a.name = "f";
        a.mime = "application/octet-stream";
        put(a);
        server().clear_requests();
        return a;
    }
    void put(const Attachment& a) {
        Message m;
        m.id = "m";
        m.att = a;
        auto inner = client_->lock();
        inner->messages[std::string(kConv)] = {m};
    }
    Attachment record() { return *client_->lock()->find_message(kConv, "m")->att; }
    Status fetch() {
        return client_->fetch_attachment(kConv, "m", [this](std::uint64_t d, std::uint64_t t) {
            std::lock_guard l(mu_);
            told_.push_back({d, t});
        });
    }
    std::vector<std::string> ranges() {
        std::vector<std::string> out;
        for (auto& r : server().requests())
            if (r.route == "GET /v1/blobs/{id}") out.push_back(r.headers.find("range")->second);
        return out;
    }
    static wexa_base::Bytes pattern(std::size_t n) {
        wexa_base::Bytes b(n);
        for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i ^ (i >> 11));
        return b;
    }

    std::optional<Client> client_;
    fs::path dir_;
    std::mutex mu_;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> told_;
};

TEST_F(AttachmentCache, DownloadsInWindowsAndResumesFromThePartialFile) {
    const auto blob = pattern(5242880);
    auto a = stored(blob);
    ASSERT_TRUE(fetch().ok());
    EXPECT_EQ(ranges(), (std::vector<std::string>{"bytes=0-2097151", "bytes=2097152-4194303",
                                                  "bytes=4194304-5242879"}));
    EXPECT_EQ(told_, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{
                         {2097152, 5242880}, {4194304, 5242880}, {5242880, 5242880}}));
    EXPECT_TRUE(record().downloaded);
    EXPECT_EQ(fs::file_size(dir_ / a.id), 5242880u);

    // Resumed where the partial file ends.
    fs::remove(dir_ / a.id);
    a.downloaded = false;
    put(a);
    write(dir_ / (".dl-" + a.id), wexa_base::Bytes(blob.begin(), blob.begin() + 3145728));
    server().clear_requests();
    ASSERT_TRUE(fetch().ok());
    EXPECT_EQ(ranges(), (std::vector<std::string>{"bytes=3145728-5242879"}));
    EXPECT_FALSE(fs::exists(dir_ / (".dl-" + a.id)));

    // Marked and present: nothing at all; present but unmarked: marked, no request.
    server().clear_requests();
    ASSERT_TRUE(fetch().ok());
    a.downloaded = false;
    put(a);
    ASSERT_TRUE(fetch().ok());
    EXPECT_TRUE(record().downloaded);
    EXPECT_TRUE(ranges().empty());
}

TEST_F(AttachmentCache, AFileThatDoesNotMatchIsThrownAway) {
    const std::string bad = "security: attachment does not match its digest (altered or corrupted)";
    const auto blob = pattern(300000);
    Attachment wrong;
    wrong.digest = std::string(64, '0');
    auto a = stored(blob, wrong);
    EXPECT_EQ(fetch().error().to_string(), bad);
    EXPECT_FALSE(fs::exists(dir_ / (".dl-" + a.id)));
    EXPECT_FALSE(fs::exists(dir_ / a.id));
    EXPECT_FALSE(record().downloaded);

    // Capitals pass; the fetch after the failure starts again at 0.
    std::string upper = wexa_base::hex(wexa_crypto::sha256(blob));
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    a.digest = upper;
    put(a);
    server().clear_requests();
    ASSERT_TRUE(fetch().ok());
    EXPECT_EQ(ranges(), (std::vector<std::string>{"bytes=0-299999"}));

    // An over-long window never grows the partial file past the blob.
    fs::remove(dir_ / a.id);
    write(dir_ / (".dl-" + a.id), wexa_base::Bytes(blob.begin(), blob.begin() + 1000));
    server().set_blob_faults({.window = BlobFaults::Window::long_window});
    EXPECT_EQ(fetch().error().to_string(), bad);
    EXPECT_FALSE(fs::exists(dir_ / (".dl-" + a.id)));
    // Nor does a server that ignores the range of a resumed fetch.
    write(dir_ / (".dl-" + a.id), wexa_base::Bytes(blob.begin(), blob.begin() + 1000));
    server().set_blob_faults({.ignore_range = true});
    EXPECT_EQ(fetch().error().to_string(), bad);
    ASSERT_TRUE(fetch().ok());  // from 0, in one window
    EXPECT_EQ(fs::file_size(dir_ / a.id), 300000u);
}

// A file cached under the blob id serves a record only when it is that record's file: else it is
// fetched again, and replaces the cached one only once it verifies.
TEST_F(AttachmentCache, ACachedFileServesOnlyTheRecordItMatches) {
    const auto blob = pattern(300000);
    auto a = stored(blob);
    write(dir_ / a.id, pattern(1000));  // another record's file under this id
    ASSERT_TRUE(fetch().ok());
    EXPECT_EQ(ranges(), (std::vector<std::string>{"bytes=0-299999"}));
    EXPECT_EQ(fs::file_size(dir_ / a.id), 300000u);

    Attachment other = a;
    other.digest = std::string(64, '1');
    put(other);
    server().clear_requests();
    EXPECT_FALSE(fetch().ok());
    EXPECT_EQ(ranges().size(), 1u);
    EXPECT_EQ(fs::file_size(dir_ / a.id), 300000u);

    put(a);
    server().clear_requests();
    ASSERT_TRUE(fetch().ok());
    EXPECT_TRUE(ranges().empty());
}

TEST_F(AttachmentCache, FailuresKeepThePartialFile) {
    const auto blob = pattern(300000);
    auto a = stored(blob);
    const fs::path partial = dir_ / (".dl-" + a.id);
    write(partial, wexa_base::Bytes(blob.begin(), blob.begin() + 10));
    server().set_blob_faults({.window = BlobFaults::Window::empty});
    EXPECT_EQ(fetch().error().to_string(), "protocol: empty attachment window");
    EXPECT_EQ(fs::file_size(partial), 10u);
    server().set_blob_faults({});
    ASSERT_TRUE(client_->api().blob_delete(a.id).ok());
    EXPECT_EQ(fetch().error().to_string(), "not found");
    EXPECT_EQ(fs::file_size(partial), 10u);
    EXPECT_EQ(client_->fetch_attachment(kConv, "nope", {}).error().to_string(), "not found");
}

TEST_F(AttachmentCache, ReadsDecryptRangesOfTheCachedFile) {
    const auto plain = pattern(5000000);
    attachments::BytesReader src(plain);
    auto enc = attachments::encrypt_to_file(src, plain.size(), dir_ / "enc");
    ASSERT_TRUE(enc.ok());
    std::ifstream in(dir_ / "enc", std::ios::binary);
    wexa_base::Bytes file((std::istreambuf_iterator<char>(in)), {});
    fs::remove(dir_ / "enc");
    Attachment meta;
    meta.key = wexa_base::b64(enc->key);
    meta.size = plain.size();
    auto a = stored(file, meta);
    EXPECT_EQ(client_->read_attachment(kConv, "m", 0, 10).error().to_string(),
              "this attachment has not been downloaded");
    EXPECT_TRUE(ranges().empty());
    ASSERT_TRUE(fetch().ok());
    auto big = client_->read_attachment(kConv, "m", 100, 10000000);
    ASSERT_TRUE(big.ok()) << big.error().to_string();
    ASSERT_EQ(big->size(), 4194304u);
    EXPECT_TRUE(std::equal(big->begin(), big->end(), plain.begin() + 100));
    // A saved copy reads the same cached file.
    ASSERT_TRUE(client_->save_message(kConv, "m").ok());
    auto saved = client_->read_saved_attachment("m", 100, 16);
    ASSERT_TRUE(saved.ok()) << saved.error().to_string();
    EXPECT_TRUE(std::equal(saved->begin(), saved->end(), plain.begin() + 100));
    EXPECT_EQ(saved->size(), 16u);

    wexa_base::Bytes out;
    auto n = client_->export_attachment(kConv, "m", [&](wexa_base::ByteView b) -> Status {
        out.insert(out.end(), b.begin(), b.end());
        return {};
    });
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, plain.size());
    EXPECT_EQ(out, plain);

    // Evicted: the record stays, the file does not.
    client_->lock()->remove_local_blob(a.id);
    EXPECT_EQ(client_->read_attachment(kConv, "m", 0, 10).error().to_string(),
              "this attachment has not been downloaded");
}

TEST_F(AttachmentCache, ConcurrentFetchesMakeOneDownload) {
    const auto blob = pattern(3000000);
    stored(blob);
    std::vector<std::thread> threads;
    std::vector<Status> results(2);
    for (int i = 0; i < 2; ++i) threads.emplace_back([&, i] { results[i] = fetch(); });
    for (auto& t : threads) t.join();
    EXPECT_TRUE(results[0].ok());
    EXPECT_TRUE(results[1].ok());
    EXPECT_EQ(ranges().size(), 2u);  // one download of two windows
}

TEST_F(AttachmentCache, TheCleanUpKeepsTheCacheWithinItsCap) {
    const auto base = fs::file_time_type::clock::now();
    // Sparse files: their sizes count, their bytes take no disk.
    auto sparse = [&](const std::string& name, std::uint64_t size, int age_s) {
        const fs::path p = dir_ / name;
        std::ofstream(p).close();
        ASSERT_EQ(::truncate(p.c_str(), static_cast<off_t>(size)), 0);
        fs::last_write_time(p, base - std::chrono::seconds(age_s));
    };
    const std::string saved_id(64, 's'), old_id(64, 'a'), mid_b(64, 'b'), mid_c(64, 'c'), young(64, 'd');
    const std::uint64_t gib = 1ULL << 30;
    sparse(saved_id, 1, 500);
    sparse(old_id, gib, 400);
    sparse(mid_c, gib / 2, 300);
    sparse(mid_b, gib / 2, 300);
    sparse(young, gib - 1, 100);
    sparse(".dl-" + std::string(64, 'e'), 4 * gib, 1000);
    {
        auto inner = client_->lock();
        Message m;
        m.id = "s";
        m.att = Attachment{.id = saved_id};
        inner->rich.saved["s"] = rich::SavedItem{"c", "t", 1, m};
        Message o;
        o.id = "o";
        o.att = Attachment{.id = old_id, .downloaded = true};
        inner->messages["c"] = {o};
        ASSERT_TRUE(inner->save());
    }
    // The walk runs without the lock: a holder of the lock does not hold it up.
    wexa_base::rt::ManualClock clock{wexa_base::rt::SystemClock().now_ms()};
    wexa_base::rt::set_clock(&clock);
    {
        auto held = client_->lock();
        std::thread([&] {
            // Exactly at the cap (the saved one's byte included): nothing goes.
            client_->att_cache_added();
            client_->att_cache_gc();
        }).join();
    }
    EXPECT_TRUE(fs::exists(dir_ / old_id));
    // One byte more, renamed in within the directory's time stamp tick: the stamp says nothing.
    const auto stamp = fs::last_write_time(dir_);
    sparse("f" + std::string(63, '0'), 1, 50);
    fs::last_write_time(dir_, stamp);
    client_->att_cache_added();
    client_->att_cache_gc();
    {
        auto inner = client_->lock();
        EXPECT_TRUE(fs::exists(dir_ / saved_id));
        EXPECT_FALSE(fs::exists(dir_ / old_id));
        EXPECT_FALSE(inner->messages["c"][0].att->downloaded);
        EXPECT_TRUE(fs::exists(dir_ / mid_b));
        EXPECT_TRUE(fs::exists(dir_ / (".dl-" + std::string(64, 'e'))));
    }
    // Over again, by a file this process did not add: seen once the walk's interval has passed; of two
    // equal times and sizes the lower name goes first.
    sparse(std::string(64, '9'), gib, 10);
    clock.advance_ms(599999);
    client_->att_cache_gc();
    EXPECT_TRUE(fs::exists(dir_ / mid_b));
    clock.advance_ms(1);
    client_->att_cache_gc();
    wexa_base::rt::set_clock(nullptr);
    EXPECT_FALSE(fs::exists(dir_ / mid_b));
    EXPECT_TRUE(fs::exists(dir_ / mid_c));
    // The clean-up saved the mark's going itself: the next start has it too.
    client_.reset();
    client_ = restart(0);
    EXPECT_FALSE(client_->lock()->messages.at("c").at(0).att->downloaded);
}

// A saved item's cached file is hashed once a run; a file whose size, inode or time changed is checked
// again, and one that no longer matches is downloaded anew.
TEST_F(AttachmentCache, ACheckedFileIsHashedAgainOnlyWhenItChanges) {
    const auto blob = pattern(300000);
    auto a = stored(blob);
    {
        Message m;
        m.id = "s";
        m.att = a;
        client_->lock()->rich.saved["s"] = rich::SavedItem{std::string(kConv), "t", 1, m};
    }
    auto saved_fetch = [&] { return client_->fetch_attachment("", "s", {}); };
    ASSERT_TRUE(saved_fetch().ok());
    EXPECT_EQ(ranges().size(), 1u);
    // Altered behind the client's back with its stamp kept: the digest checked before still stands.
    const fs::path file = dir_ / a.id;
    const auto time = fs::last_write_time(file);
    auto altered = blob;
    altered[7] ^= 1;
    {
        std::fstream f(file, std::ios::binary | std::ios::in | std::ios::out);
        f.seekp(7);
        f.put(static_cast<char>(altered[7]));
    }
    fs::last_write_time(file, time);
    server().clear_requests();
    ASSERT_TRUE(saved_fetch().ok());
    EXPECT_TRUE(ranges().empty());
    // A new time: hashed, found wrong, fetched again.
    fs::last_write_time(file, time - std::chrono::seconds(5));
    ASSERT_TRUE(saved_fetch().ok());
    EXPECT_EQ(ranges().size(), 1u);
    std::ifstream in(file, std::ios::binary);
    EXPECT_EQ(wexa_base::Bytes(std::istreambuf_iterator<char>(in), {}), blob);
}

}  // namespace
}  // namespace wexa_client
