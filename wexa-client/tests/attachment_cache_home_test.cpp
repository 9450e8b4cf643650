// Downloading attachments into the cache against the test home: windows, resuming, verification,
// the downloaded mark, decrypted reads, one download per blob, and the size-capped clean-up.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <random>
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
    // A sparse file in the cache, `age_s` older than the test: its size counts, its bytes take no disk.
    void sparse(const std::string& name, std::uint64_t size, int age_s) {
        const fs::path p = dir_ / name;
        std::ofstream(p).close();
        ASSERT_EQ(::truncate(p.c_str(), static_cast<off_t>(size)), 0);
        fs::last_write_time(p, start_ - std::chrono::seconds(age_s));
    }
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
    const fs::file_time_type start_ = fs::file_time_type::clock::now();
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

// A message saved while the clean-up runs beside it keeps its file: the saved copies alone fill the
// cap, so the clean-up takes every other file it finds, over and over, on another thread.
TEST_F(AttachmentCache, ASavedMessageKeepsItsFileWhileTheCleanUpRuns) {
    const std::string filler(64, 'f');
    sparse(filler, 3ULL << 30, 500);
    {
        auto inner = client_->lock();
        Message m;
        m.id = "s";
        m.att = Attachment{.id = filler};
        inner->rich.saved["s"] = rich::SavedItem{"c", "t", 1, m};
    }
    const auto a = stored(pattern(70000));
    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> passes{0};
    std::thread trim([&] {
        while (!done) {
            client_->att_cache_added();
            client_->att_cache_gc();
            ++passes;
        }
    });
    for (int round = 0; round < 12; ++round) {
        ASSERT_TRUE(client_->save_message(kConv, "m").ok()) << round;
        // Two whole passes after the save returned: the file has stayed through at least one.
        for (const auto seen = passes.load(); passes < seen + 2;) std::this_thread::yield();
        EXPECT_TRUE(fs::exists(dir_ / a.id)) << round;
        ASSERT_TRUE(client_->unsave_message("m").ok());
        // Unsaved, the file goes again.
        while (fs::exists(dir_ / a.id)) std::this_thread::yield();
    }
    done = true;
    trim.join();
}

// Over a long history the marks go in slices, the lock let go between them: every message naming a
// removed file loses its mark (past any one slice's share, across conversations), even while another
// thread shortens the list in front of the walk; the others keep theirs, and the next start has it.
TEST_F(AttachmentCache, EveryMarkOfARemovedFileGoesWhileTheHistoryChanges) {
    // Two young files fill the cap alone, so every old one goes.
    const std::uint64_t half = 3ULL << 29;
    const std::string young_a(64, 'y'), young_b(64, 'z');
    sparse(young_a, half, 1);
    sparse(young_b, half, 1);
    // Old and young files at random after the fillers, so that a walk that passes a message after a
    // shift passes an old one half the time.
    constexpr std::size_t kFillers = 3000, kNamed = 6000;
    std::mt19937 rng(66);
    std::size_t olds = 0, youngs = 0;
    auto old_id = [](std::size_t i) {
        std::string id = std::to_string(i);
        return std::string(64 - id.size(), 'a') + id;
    };
    auto with = [](std::string id, std::string blob, bool downloaded) {
        Message m;
        m.id = std::move(id);
        if (!blob.empty()) m.att = Attachment{.id = std::move(blob), .downloaded = downloaded};
        return m;
    };
    {
        auto inner = client_->lock();
        auto& a = inner->messages["a"];
        for (std::size_t i = 0; i < kFillers; ++i) a.push_back(with("f" + std::to_string(i), "", false));
        for (std::size_t i = 0; i < kNamed; ++i) {
            if (rng() % 2 != 0) {
                sparse(old_id(olds), 1, 100);
                a.push_back(with("o" + std::to_string(i), old_id(olds++), true));
            } else {
                a.push_back(with("y" + std::to_string(i), youngs++ % 2 ? young_a : young_b, true));
            }
        }
        inner->messages["b"] = {with("b0", old_id(7), true), with("b1", young_a, true)};
        ASSERT_TRUE(inner->save());
    }
    // Takes fillers off the front of the list while the walk runs, as a deletion would.
    std::atomic<bool> done{false};
    std::thread cutter([&] {
        while (!done) {
            auto inner = client_->lock();
            auto& a = inner->messages["a"];
            if (!a.empty() && !a.front().att) inner->erase_message("a", 0);
        }
    });
    client_->att_cache_added();
    client_->att_cache_gc();
    done = true;
    cutter.join();
    auto check = [&](Client& c) {
        auto inner = c.lock();
        std::size_t old = 0, young = 0;
        for (const auto& [conv, list] : inner->messages)
            for (const auto& m : list) {
                if (!m.att) continue;
                const bool is_old = m.att->id != young_a && m.att->id != young_b;
                (is_old ? old : young) += 1;
                EXPECT_NE(m.att->downloaded, is_old) << conv << " " << m.id;
            }
        EXPECT_EQ(old, olds + 1);
        EXPECT_EQ(young, youngs + 1);
    };
    check(*client_);
    // The slices' records were synced once the lock was let go.
    EXPECT_FALSE(client_->lock()->saving.unsynced);
    EXPECT_FALSE(fs::exists(dir_ / old_id(0)));
    EXPECT_FALSE(fs::exists(dir_ / old_id(olds - 1)));
    EXPECT_TRUE(fs::exists(dir_ / young_a));
    client_.reset();
    client_ = restart(0);
    check(*client_);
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
