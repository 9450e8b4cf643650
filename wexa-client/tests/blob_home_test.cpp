// Blob upload and ranged download against the test home's blob store, with its scripted faults.
#include <gtest/gtest.h>

#include <fstream>

#include "home_clients.hpp"
#include "wexa-base/src/json.hpp"
#include "wexa-client/src/net/net.hpp"

namespace wexa_client::net {
namespace {

namespace fs = std::filesystem;
using wexa_home::BlobFaults;

// Call file() before upload(): upload() reads path_ and takes the size from data_. told_ and
// waits_ keep growing over several uploads in one test, so a test that counts the waits of a later
// upload clears waits_ first.
class Blobs : public testing::HomeClients {
  protected:
    // Signing in makes requests of its own. Clearing the log afterwards lets a test count requests
    // from zero.
    void SetUp() override {
        HomeClients::SetUp();
        auto c = sign_in({"alice"});
        client_ = c[0];
        server().clear_requests();
    }
    // The client goes first, while what the base fixture set up still stands.
    void TearDown() override {
        client_.reset();
        HomeClients::TearDown();
    }
    const Api& api() const { return client_->api(); }

    // A file of `n` bytes with a pattern; its lower-case SHA-256.
    std::string file(std::uint64_t n) {
        data_.resize(static_cast<std::size_t>(n));
        // The cast keeps the low eight bits. The shifted term changes the pattern from one
        // 4096-byte block to the next: byte 0 is 0, while byte 4096 is 28672 + 1, which is cut to
        // 1.
        for (std::size_t i = 0; i < data_.size(); ++i)
            data_[i] = static_cast<std::uint8_t>(i * 7 + (i >> 12));
        path_ = devices()[0].dir / "blob.bin";
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before an upload opens the path.
        std::ofstream(path_, std::ios::binary)
            .write(reinterpret_cast<const char*>(data_.data()), static_cast<std::streamsize>(data_.size()));
        return wexa_base::hex(wexa_crypto::sha256(data_));
    }
    Result<std::pair<std::string, std::uint64_t>> upload(const std::string& digest,
                                                         std::optional<std::uint64_t> ttl = std::nullopt) {
        // The last callback notes the length of a retry wait in milliseconds and returns at once.
        // The waits can thus be compared as numbers.
        return api().upload_blob(
            path_, digest,
            [this](std::uint64_t d, std::uint64_t t) {
                told_.push_back({d, t});
            },
            data_.size(), ttl, [this](std::uint64_t ms) { waits_.push_back(ms); });
    }
    // Matches the route pattern, with "{id}" left as it stands, and not the real target. The
    // entries are copies in log order, so they outlive a later clear_requests().
    std::vector<wexa_home::LoggedRequest> log_of(std::string_view route) {
        std::vector<wexa_home::LoggedRequest> out;
        for (auto& r : server().requests())
            if (r.route == route) out.push_back(r);
        return out;
    }
    // A missing header reads as an empty string, so comparing with "" also holds for a request
    // that does not carry the header.
    static std::string header(const wexa_home::LoggedRequest& r, const std::string& name) {
        auto it = r.headers.find(name);
        return it == r.headers.end() ? std::string() : it->second;
    }

    std::optional<Client> client_;
    fs::path path_;
    wexa_base::Bytes data_;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> told_;
    std::vector<std::uint64_t> waits_;
};

TEST_F(Blobs, AFileGoesUpInChunksAndComesBackByWindows) {
    const std::string digest = file(5242880);
    auto up = upload(digest);
    ASSERT_TRUE(up.ok()) << up.error().to_string();
    EXPECT_EQ(up->first.size(), 64u);

    auto create = log_of("POST /v1/blobs");
    ASSERT_EQ(create.size(), 1u);
    EXPECT_EQ(create[0].body, R"({"size":5242880,"ttl":null})");
    auto puts = log_of("PUT /v1/blobs/{id}");
    // 5242880 bytes are two chunks of 2097152 and a rest of 1048576, hence the offsets 0, 2097152
    // and 4194304.
    ASSERT_EQ(puts.size(), 3u);
    const std::string at = "/v1/blobs/" + up->first + "?offset=";
    EXPECT_EQ(puts[0].target, at + "0");
    EXPECT_EQ(puts[1].target, at + "2097152");
    EXPECT_EQ(puts[2].target, at + "4194304");
    EXPECT_EQ(puts[2].body_size, 1048576u);
    EXPECT_EQ(header(puts[2], "content-type"), "application/octet-stream");
    auto done = log_of("POST /v1/blobs/{id}/complete");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].body, R"({"sha256":")" + digest + R"("})");
    // Each pair is the running total and the file size, told once per chunk; the last pair has
    // both equal.
    EXPECT_EQ(told_, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{
                         {2097152, 5242880}, {4194304, 5242880}, {5242880, 5242880}}));
    EXPECT_TRUE(waits_.empty());

    auto dl = fresh_download();
    ASSERT_TRUE(dl.ok());
    wexa_base::Bytes back;
    for (std::uint64_t off : {0ULL, 2097152ULL, 4194304ULL}) {
        auto w = blob_get(*dl, base(), up->first, off, 5242880);
        ASSERT_TRUE(w.ok()) << w.error().to_string();
        back.insert(back.end(), w->begin(), w->end());
    }
    EXPECT_EQ(back, data_);
    auto gets = log_of("GET /v1/blobs/{id}");
    ASSERT_EQ(gets.size(), 3u);
    // The end of a byte range is inclusive, so the first window stops at 2097151. The last one is
    // cut to the size less one, 5242879, and does not run on to 6291455.
    EXPECT_EQ(header(gets[0], "range"), "bytes=0-2097151");
    EXPECT_EQ(header(gets[1], "range"), "bytes=2097152-4194303");
    EXPECT_EQ(header(gets[2], "range"), "bytes=4194304-5242879");
    EXPECT_EQ(gets[0].status, 206);
    EXPECT_EQ(header(gets[0], "x-wexa-sig"), "");

    // Deleted, it is gone for every reader.
    ASSERT_TRUE(api().blob_delete(up->first).ok());
    EXPECT_EQ(blob_get(*dl, base(), up->first, 0, 5242880).error().to_string(), "not found");
    EXPECT_EQ(api().blob_delete(up->first).error().to_string(), "not found");
}

TEST_F(Blobs, ThePreferredChunkIsKeptWithinBounds) {
    const std::string digest = file(300000);
    struct Row {
        // A preference under 65536, zero included, is raised to 65536, and one above 2097152 is
        // lowered to it. A value in between, such as 100000, is used as it is.
        std::uint64_t preferred, used;
    } rows[] = {{1000, 65536}, {100000, 100000}, {10485760, 2097152}, {0, 65536}};
    for (const auto& row : rows) {
        server().set_blob_faults({.chunk = row.preferred});
        server().clear_requests();
        ASSERT_TRUE(upload(digest).ok()) << row.preferred;
        auto puts = log_of("PUT /v1/blobs/{id}");
        ASSERT_FALSE(puts.empty());
        // A chunk cannot be longer than the file: for the third row the first PUT carries 300000
        // bytes, not 2097152.
        EXPECT_EQ(puts[0].body_size, std::min<std::uint64_t>(row.used, 300000)) << row.preferred;
    }
}

TEST_F(Blobs, AConflictAsksWhereTheServerStands) {
    const std::string digest = file(3 * 1048576);
    server().set_blob_faults({.chunk = 1048576});
    // skip lets the first PUT through and the 409 hits the second. The client asks for the status
    // once and sends from 1048576 again, so the PUT offsets are 0, 1048576, 1048576 and 2097152:
    // four in all.
    server().set_fault("PUT /v1/blobs/{id}", {.status = 409, .body = "{}", .times = 1, .skip = 1});
    auto up = upload(digest);
    ASSERT_TRUE(up.ok()) << up.error().to_string();
    EXPECT_EQ(log_of("GET /v1/blobs/{id}/status").size(), 1u);
    auto puts = log_of("PUT /v1/blobs/{id}");
    ASSERT_EQ(puts.size(), 4u);
    EXPECT_TRUE(puts[2].target.ends_with("?offset=1048576"));
    EXPECT_EQ(puts[2].body_sha256, puts[1].body_sha256);
}

TEST_F(Blobs, ServerErrorsAreRetriedWithGrowingWaits) {
    const std::string digest = file(1000);
    server().set_fault("PUT /v1/blobs/{id}", {.status = 503, .body = R"({"error":"busy"})", .times = 3});
    ASSERT_TRUE(upload(digest).ok());
    // The wait doubles from 500 after each 503. Three failures and the success that follows make
    // four PUTs.
    EXPECT_EQ(waits_, (std::vector<std::uint64_t>{500, 1000, 2000}));
    auto puts = log_of("PUT /v1/blobs/{id}");
    ASSERT_EQ(puts.size(), 4u);
    std::set<std::string> nonces;
    for (const auto& p : puts) nonces.insert(header(p, "x-wexa-nonce"));
    // A retry is not a replay of the same request: each attempt carries a nonce of its own.
    EXPECT_EQ(nonces.size(), 4u);

    waits_.clear();
    // One failure more than the retries cover. The fourth 503 is returned as the error, with no
    // further wait after it, so three waits are noted.
    server().set_fault("PUT /v1/blobs/{id}", {.status = 503, .body = R"({"error":"busy"})", .times = 4});
    EXPECT_EQ(upload(digest).error().to_string(), "server error 503: busy");
    EXPECT_EQ(waits_.size(), 3u);

    // These statuses are final: one PUT, no wait, and the upload fails.
    for (int status : {400, 413}) {
        server().clear_requests();
        waits_.clear();
        server().set_fault("PUT /v1/blobs/{id}", {.status = status, .body = "{}", .times = 1});
        EXPECT_FALSE(upload(digest).ok());
        EXPECT_EQ(log_of("PUT /v1/blobs/{id}").size(), 1u) << status;
        EXPECT_TRUE(waits_.empty());
    }
}

TEST_F(Blobs, BadAnswersEndTheUpload) {
    const std::string digest = file(200000);
    server().set_blob_faults({.received = BlobFaults::Received::text});
    EXPECT_EQ(upload(digest).error().to_string(), "protocol: blob put");

    // A count that never moves ends after three steps instead of looping.
    server().set_blob_faults({.chunk = 65536, .received = BlobFaults::Received::stalled});
    server().clear_requests();
    EXPECT_EQ(upload(digest).error().to_string(), "conflict");
    // A full upload of 200000 bytes in chunks of 65536 would take four PUTs, so three shows that
    // it stopped early.
    EXPECT_EQ(log_of("PUT /v1/blobs/{id}").size(), 3u);

    // A server that keeps half of each chunk is followed to the end.
    server().set_blob_faults({.chunk = 65536, .received = BlobFaults::Received::smaller});
    ASSERT_TRUE(upload(digest).ok());

    server().set_blob_faults({});
    // The fault is used up by one request, so the upload after it reaches the home's own check of
    // the digest.
    server().set_fault("POST /v1/blobs/{id}/complete", {.status = 200, .body = "{}", .times = 1});
    EXPECT_EQ(upload(digest).error().to_string(), "protocol: blob complete");
    // The wrong digest is refused by the home.
    EXPECT_EQ(upload(std::string(64, '0')).error().to_string(), "conflict");
}

TEST_F(Blobs, AnEmptyFileMakesNoPut) {
    const std::string digest = file(0);
    auto up = upload(digest, 3600);
    ASSERT_TRUE(up.ok()) << up.error().to_string();
    // With nothing to send, the upload goes from create to complete. The create request still
    // states size 0, and here a ttl in place of null.
    EXPECT_TRUE(log_of("PUT /v1/blobs/{id}").empty());
    EXPECT_EQ(log_of("POST /v1/blobs")[0].body, R"({"size":0,"ttl":3600})");
}

TEST_F(Blobs, WindowFaultsAreServedAsScripted) {
    const std::string digest = file(300000);
    auto up = upload(digest);
    ASSERT_TRUE(up.ok());
    auto dl = fresh_download();
    ASSERT_TRUE(dl.ok());
    const wexa_base::Bytes tail(data_.begin() + 100000, data_.end());

    server().set_blob_faults({.ignore_range = true});
    // From offset 0 all 300000 bytes are missing, so the full answer fits. From offset 100000 just
    // 200000 are missing, and the same answer is too large.
    EXPECT_EQ(*blob_get(*dl, base(), up->first, 0, 300000), data_);
    // The whole file after a resume is more than is missing: refused unread.
    EXPECT_EQ(blob_get(*dl, base(), up->first, 100000, 300000).error().to_string(),
              "protocol: answer too large");

    server().set_blob_faults({.window = BlobFaults::Window::short_window});
    // 200000 bytes were missing and 100000 came. A short window counts as success, so the caller
    // has to go on from where it ended.
    EXPECT_EQ(blob_get(*dl, base(), up->first, 100000, 300000)->size(), 100000u);
    server().set_blob_faults({.window = BlobFaults::Window::empty});
    // No bytes at all is a success too, so a caller that loops over windows must itself notice
    // that it makes no progress.
    EXPECT_TRUE(blob_get(*dl, base(), up->first, 100000, 300000)->empty());
    server().set_blob_faults({.window = BlobFaults::Window::long_window});
    EXPECT_FALSE(blob_get(*dl, base(), up->first, 100000, 300000).ok());
    server().set_blob_faults({.bad_id = true});
    auto bad = api().blob_create(10, std::nullopt);
    ASSERT_TRUE(bad.ok());
    // blob_create passes on the id it was given, here 19 characters where a usual one has 64.
    // Judging its form is left to the code that uses it.
    EXPECT_EQ(bad->id.size(), 19u);
}

}  // namespace
}  // namespace wexa_client::net
