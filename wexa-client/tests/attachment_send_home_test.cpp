// Sending attachments through the outbox and forwarding them, between signed-in devices of the test
// home: the receiver stores the checked record, downloads, verifies and reads it.
#include <gtest/gtest.h>

#include <regex>

#include "home_clients.hpp"
#include "wexa-client/src/attachments/file.hpp"
#include "wexa-client/src/attachments/sanitize.hpp"
#include "wexa-client/src/records/ui_event.hpp"
#include "wexa-client/src/state/inner.hpp"

namespace wexa_client {
namespace {

namespace fs = std::filesystem;
using attachments::BytesReader;
using attachments::NewAttachment;

// Two signed-in clients share one conversation: c_[0] is alice, who sends and forwards, and c_[1]
// is bob, who receives once drain() has synced him. Tests check the returned message, the files in
// alice's data directory and the requests the home recorded.
class AttachmentSend : public testing::HomeClients {
  protected:
    void SetUp() override {
        HomeClients::SetUp();
        c_ = sign_in({"alice", "bob"});
        auto conv = c_[0].start_conversation({"bob@wexa.test"}, "");
        ASSERT_TRUE(conv.ok()) << conv.error().to_string();
        conv_ = *conv;
        drain(c_[1]);
        // Retries wait for nothing here.
        const net::Api* api = &c_[0].api();
        // The uploader keeps a pointer to the API object of c_[0], so that client must stay in
        // place for as long as uploads can run.
        c_[0].lock()->blob_uploader = [api](const outbox::BlobUpload& u) {
            return api->upload_blob(u.path, u.digest, u.progress, u.ct, u.ttl, [](std::uint64_t) {});
        };
        dir_ = c_[0].data_dir();
    }
    void TearDown() override {
        // The clients are released before the base class takes down the home they talk to.
        c_.clear();
        HomeClients::TearDown();
    }
    // Syncs until a round brings nothing, for at most six rounds, so a client that keeps receiving
    // events can't hang the test. The zero is the wait passed to sync().
    void drain(const Client& c) {
        for (int i = 0; i < 6; ++i) {
            auto r = c.sync(0);
            ASSERT_TRUE(r.ok()) << r.error().to_string();
            if (r->empty()) return;
        }
    }
    static wexa_base::Bytes pattern(std::size_t n) {
        wexa_base::Bytes b(n);
        for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 13 + (i >> 10));
        return b;
    }
    static wexa_base::Bytes jpeg(std::size_t n) {
        wexa_base::Bytes b(n, 1);
        b[0] = 0xFF, b[1] = 0xD8, b[2] = 0xFF;
        return b;
    }
    // Sends as alice and fills in just what the request leaves open. A size set by the test is
    // kept even if it doesn't match `plain`, which lets a ten-byte source claim more than 100 MiB.
    Result<Message> send(const wexa_base::Bytes& plain, NewAttachment req, std::string_view conv = {}) {
        if (req.name.empty()) req.name = "p.jpg";
        if (req.mime.empty()) req.mime = "image/jpeg";
        if (req.size == 0 && !plain.empty()) req.size = plain.size();
        BytesReader r(plain);
        return c_[0].send_attachment(conv.empty() ? conv_ : conv, req, r, std::nullopt,
                                     [this](std::uint64_t d, std::uint64_t t) {
                                         told_.push_back({d, t});
                                     });
    }
    std::size_t count(std::string_view route) {
        // The comparison adds 1 for a matching route and 0 otherwise.
        std::size_t n = 0;
        for (const auto& r : server().requests()) n += r.route == route;
        return n;
    }
    std::vector<std::string> files() {
        std::vector<std::string> out;
        // With an error code the iterator does not throw, so a directory that does not exist
        // counts as empty.
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(dir_, ec)) out.push_back(e.path().filename().string());
        return out;
    }
    std::string other_conversation(const std::string& title) {
        auto conv = c_[0].start_conversation({"bob@wexa.test"}, title);
        EXPECT_TRUE(conv.ok());
        drain(c_[1]);
        return *conv;
    }

    std::vector<Client> c_;
    std::string conv_;
    fs::path dir_;
    // Progress reports in order of arrival, as bytes done and bytes in total.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> told_;
};

TEST_F(AttachmentSend, TheReceiverDownloadsVerifiesAndReads) {
    // 600000 bytes take three chunks, so the range read at the end can cross a chunk boundary.
    const auto plain = pattern(600000);
    auto m = send(plain, {.caption = "look"});
    ASSERT_TRUE(m.ok()) << m.error().to_string();
    EXPECT_EQ(m->body, "[photo] look");
    ASSERT_TRUE(m->att);
    EXPECT_TRUE(m->att->downloaded);
    EXPECT_TRUE(m->att->owner);
    EXPECT_EQ(m->att->ct, attachments::encrypted_size(600000));
    // The stored file is named after the blob id, and the temporary upload file is gone.
    EXPECT_EQ(files(), std::vector<std::string>{m->att->id});
    ASSERT_FALSE(told_.empty());
    // Progress counts encrypted bytes, so it ends at ct and not at 600000.
    EXPECT_EQ(told_.back(), (std::pair<std::uint64_t, std::uint64_t>{m->att->ct, m->att->ct}));

    drain(c_[1]);
    // Points into bob's locked state, so it is used just inside the block below; the later calls
    // work with ids.
    const Message* got = nullptr;
    Client& bob = c_[1];
    {
        auto inner = bob.lock();
        got = inner->find_message(conv_, m->id);
        ASSERT_NE(got, nullptr);
        ASSERT_TRUE(got->att);
        EXPECT_EQ(got->att->id, m->att->id);
        EXPECT_FALSE(got->att->downloaded);
        EXPECT_FALSE(got->att->owner);
    }
    ASSERT_TRUE(bob.fetch_attachment(conv_, m->id, {}).ok());
    // The range takes four bytes from the end of chunk 0 and six from the start of chunk 1.
    auto part = bob.read_attachment(conv_, m->id, 262140, 10);
    ASSERT_TRUE(part.ok()) << part.error().to_string();
    EXPECT_EQ(*part, wexa_base::Bytes(plain.begin() + 262140, plain.begin() + 262150));
}

TEST_F(AttachmentSend, RefusalsComeBeforeAnyFileIsWritten) {
    // A row sets one field, and send() supplies the rest. That is where image/jpeg in the last
    // error comes from.
    struct Row {
        NewAttachment req;
        std::string error;
    } rows[] = {
        {{.size = 104857601}, "attachments are 1 byte to 100 MiB"},
        {{.caption = std::string(8193, 'c')}, "captions are at most 8192 bytes"},
        {{.thumb = jpeg(24577)}, "thumbnail too large or not an image"},
        {{.thumb = wexa_base::to_bytes("GIF89a......")}, "thumbnail too large or not an image"},
        {{.note = "voice"}, R"(a "voice" message cannot be a image/jpeg file)"},
    };
    for (auto& row : rows) {
        auto r = send(pattern(10), row.req);
        ASSERT_FALSE(r.ok()) << row.error;
        EXPECT_EQ(r.error().to_string(), row.error);
    }
    // With no size given, an empty source has size 0 and falls under the one-byte minimum.
    BytesReader empty(wexa_base::Bytes{});
    EXPECT_EQ(c_[0]
                  .send_attachment(conv_, {.name = "e", .mime = "text/plain"}, empty, std::nullopt, {})
                  .error()
                  .to_string(),
              "attachments are 1 byte to 100 MiB");
    EXPECT_TRUE(files().empty());
    EXPECT_EQ(count("POST /v1/blobs"), 0u);
    // Exactly at both limits the request passes, so the bounds are inclusive.
    auto ok = send(pattern(10), {.thumb = jpeg(24576), .caption = std::string(8192, 'c')});
    EXPECT_TRUE(ok.ok()) << ok.error().to_string();
}

TEST_F(AttachmentSend, WithTheHomeDownTheUploadWaitsInTheOutbox) {
    server().stop();
    auto r = send(pattern(1000), {});
    ASSERT_FALSE(r.ok());
    // The call returns an error although the message is not lost: the prefix tells the caller that
    // it waits in the outbox.
    EXPECT_TRUE(r.error().to_string().starts_with("queued: ")) << r.error().to_string();
    auto inner = c_[0].lock();
    ASSERT_EQ(inner->rich.outbox.size(), 1u);
    const std::string tmp = inner->rich.outbox[0].upload->tmp;
    // The encrypted file keeps a temporary name of .up- and 16 hex digits while the upload waits,
    // and it must stay on disk for the retry.
    EXPECT_TRUE(std::regex_match(tmp, std::regex(R"(\.up-[0-9a-f]{16})"))) << tmp;
    EXPECT_TRUE(fs::exists(dir_ / tmp));
}

TEST_F(AttachmentSend, AFullOutboxKeepsNoUploadFile) {
    {
        // The block gives up the lock before send() runs on the same client.
        auto inner = c_[0].lock();
        // 200 entries fill the outbox, so the next message is refused, and no encrypted file may
        // stay behind for it.
        for (int i = 0; i < 200; ++i)
            inner->rich.outbox.push_back({"t" + std::to_string(i), conv_, 1, 1, 4'000'000'000, "x", "text"});
    }
    EXPECT_EQ(send(pattern(10), {}).error().to_string(), "too many unsent messages");
    EXPECT_TRUE(files().empty());
}

TEST_F(AttachmentSend, ForwardingReusesALongLivedBlobAndReuploadsOtherwise) {
    auto m = send(pattern(5000), {});
    ASSERT_TRUE(m.ok()) << m.error().to_string();
    const std::string two = other_conversation("two");
    // Forgets the first upload, so the counts below cover just the forwards.
    server().clear_requests();
    auto f = c_[0].forward(conv_, m->id, {two});
    ASSERT_TRUE(f.ok()) << f.error().to_string();
    ASSERT_EQ(f->size(), 1u);
    EXPECT_EQ(f->at(0).second.att->id, m->att->id);
    EXPECT_TRUE(f->at(0).second.forwarded);
    EXPECT_EQ(count("POST /v1/blobs"), 0u);

    // Exactly a day left: a fresh blob, with a fresh key.
    {
        auto inner = c_[0].lock();
        // Changes the expiry in alice's stored message. Time moves on before forward() looks at
        // it, so at most a day is left, which is too little to reuse the blob.
        for (auto& x : inner->messages[conv_])
            if (x.id == m->id) x.att->expires = outbox::now() + 86400;
    }
    auto again = c_[0].forward(conv_, m->id, {two});
    ASSERT_TRUE(again.ok()) << again.error().to_string();
    // The count runs on from clear_requests(), and as the first forward added nothing, this one
    // upload belongs to the second.
    EXPECT_EQ(count("POST /v1/blobs"), 1u);
    EXPECT_NE(again->at(0).second.att->id, m->att->id);
    EXPECT_NE(again->at(0).second.att->key, m->att->key);
    drain(c_[1]);
    auto& bob = c_[1];
    const std::string fid = again->at(0).second.id;
    // Bob fetches the new blob and reads it with the new key, which shows that the re-encrypted
    // copy holds the same bytes.
    ASSERT_TRUE(bob.fetch_attachment(two, fid, {}).ok());
    EXPECT_EQ(*bob.read_attachment(two, fid, 0, 5000), pattern(5000));
}

TEST_F(AttachmentSend, ForwardingStopsAtTheFirstRefusal) {
    const std::string a = other_conversation("a"), b = other_conversation("b"), c = other_conversation("c");
    ASSERT_TRUE(c_[0].send_message(conv_, "hello", std::nullopt).ok());
    std::string id = c_[0].lock()->messages[conv_].back().id;
    ASSERT_TRUE(c_[0].set_archived(b, true).ok());
    // Targets are handled in the given order: a gets the message, b refuses because it is
    // archived, and c is not reached. What was sent to a stays sent.
    auto f = c_[0].forward(conv_, id, {a, b, c});
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.error().to_string(), "this conversation is archived (read-only); unarchive it to post");
    auto inner = c_[0].lock();
    EXPECT_EQ(inner->messages[a].back().body, "hello");
    // The conversation may hold other lines or none, so the check is that its last one is not the
    // forwarded text.
    EXPECT_TRUE(inner->messages[c].empty() || inner->messages[c].back().body != "hello");
}

TEST_F(AttachmentSend, DeletedMessagesAndSystemLinesAreNotForwarded) {
    ASSERT_TRUE(c_[0].send_message(conv_, "gone", std::nullopt).ok());
    std::string line, gone;
    {
        auto inner = c_[0].lock();
        auto& list = inner->messages[conv_];
        list.back().deleted = true;
        // The id is copied before push_system() adds to the same conversation, which could move
        // the entry.
        gone = list.back().id;
        line = inner->push_system(conv_, "x set disappearing messages to off", now_ms()).id;
    }
    const std::string two = other_conversation("two");
    EXPECT_EQ(c_[0].forward(conv_, gone, {two}).error().to_string(), "not found");
    EXPECT_EQ(c_[0].forward(conv_, line, {two}).error().to_string(), "not found");
    // Even with no targets an unknown id is an error, so the message is looked up before the
    // targets are.
    EXPECT_EQ(c_[0].forward(conv_, "nope", {}).error().to_string(), "not found");
}

}  // namespace
}  // namespace wexa_client
