// A home with a data folder: what it answered is there after a restart, and a folder it cannot use
// stops it at start and stays as it was.
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "home/src/db.hpp"
#include "home/tests/fixture.hpp"

namespace wexa_home::testing {
namespace {

namespace fs = std::filesystem;

// Reads in binary so that comparisons are byte for byte. A file that cannot be opened gives an
// empty string and no error, so a caller that needs content has to check the size itself.
std::string file_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Changes the database through a connection of its own, with no server involved, and closes it
// before returning, so the caller can read the file's bytes at once. A failed ASSERT leaves only
// this helper; the calling test goes on.
void sql(const fs::path& file, const char* text) {
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &h), SQLITE_OK);
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(h, text, nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    // On success the message pointer is still null, which sqlite3_free accepts.
    sqlite3_free(err);
    sqlite3_close(h);
}

// Keeps copies of the config and options the first server got, so that a test can start another
// one on the same folder, with the same accounts and the same clock.
class Durable : public HomeTest {
  protected:
    // Runs inside HomeTest::SetUp, before the config is moved into the server. The copy is taken
    // after the folder is set; taken earlier, a restarted home would not get the folder.
    void customise(Config& c) override {
        c.data_dir = dir_.string();
        config_ = c;
    }
    // SetUp has already put the address of the manual clock in here, so a restarted home goes on
    // with the same time.
    void options(Options& o) override { options_ = o; }
    // The server is stopped before its folder is removed. The error_code form of remove_all
    // reports a failure through ec, so cleaning up does not throw.
    void TearDown() override {
        HomeTest::TearDown();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // Destroys the old server before the new one starts, so two never work on the folder at once.
    // The result is returned unchecked because some tests expect the start to fail; server_ is
    // then null, which this method and TearDown both allow for.
    wexa_base::Result<std::unique_ptr<Server>> start_again() {
        if (server_) server_->stop();
        server_.reset();
        return Server::start(config_, options_);
    }
    // For tests that need the start to succeed. Clients made before this call point at the old
    // server's port, so get a new one from client() afterwards.
    void restart() {
        auto s = start_again();
        ASSERT_TRUE(s.ok()) << s.error();
        server_ = std::move(*s);
    }

    // GoogleTest builds a new fixture object for each test, so each test gets a random folder name
    // of its own.
    fs::path dir_ = fs::temp_directory_path() / ("wexa-home-test-" + codec::random_hex(8));
    Config config_;
    Options options_;
};

// Fills the stores through the routes, notes what was answered, then restarts three times: after
// the writes, after an ack, and after a key package was claimed. Each restart is followed by
// checks on what was last changed.
TEST_F(Durable, ARestartedHomeHoldsWhatItAnswered) {
    const std::string token = login("alice");
    TestDevice alice = enrol("alice", "laptop-000001");
    TestDevice bob = enrol("bob", "phone-000002");
    ASSERT_EQ(call(alice, "POST", "/v1/send", {{"to", {bob.id}}, {"payload", b64_text("hello bob")}}).status,
              200);
    ASSERT_EQ(call(alice, "POST", "/v1/send",
                   {{"to", {bob.id}},
                    {"payload", b64_text("commit")},
                    {"commit", {{"group", b64_text("g")}, {"epoch", 4}}}})
                  .status,
              200);
    ASSERT_EQ(call(bob, "POST", "/v1/keys", {{"key_packages", {b64_text("kp-1"), b64_text("kp-2")}}}).status,
              200);
    ASSERT_EQ(
        call(bob, "POST", "/v1/push/register", {{"provider", "unified"}, {"target", "https://push.test/b"}})
            .status,
        200);

    const std::string blob_bytes(70'000, 'b');
    auto created = call(alice, "POST", "/v1/blobs", {{"size", blob_bytes.size()}});
    ASSERT_EQ(created.status, 200) << created.body;
    const std::string blob = created.j()["id"];
    const std::string put_target = "/v1/blobs/" + blob + "?offset=0";
    // The body is raw bytes, so this goes through send_signed; call() would write it out as JSON.
    // The signature has to be made over the same target, query included, and the same bytes.
    auto put = send_signed(alice, "PUT", put_target, blob_bytes, sign(alice, "PUT", put_target, blob_bytes));
    ASSERT_EQ(put.status, 200) << put.body;
    ASSERT_EQ(call(alice, "POST", "/v1/blobs/" + blob + "/complete",
                   {{"sha256", codec::sha256_hex(wexa_base::as_bytes(blob_bytes))}})
                  .status,
              200);
    // A second blob is left half uploaded.
    auto half = call(alice, "POST", "/v1/blobs", {{"size", 10}});
    // 5 of the 10 declared bytes are sent and the upload is not completed. After the restarts its
    // status has to report 5 received.
    const std::string partial = half.j()["id"];
    const std::string half_target = "/v1/blobs/" + partial + "?offset=0";
    ASSERT_EQ(
        send_signed(alice, "PUT", half_target, "12345", sign(alice, "PUT", half_target, "12345")).status,
        200);
    // Nothing in this test advances the manual clock, so the 600 seconds cannot run out between
    // the restarts.
    ASSERT_EQ(reply(client()->Put("/v1/drops/drop-1", {{"x-wexa-ttl", "600"}}, "sealed",
                                  "application/octet-stream"))
                  .status,
              201);

    // Two devices are enrolled by now and the head has size 2. The whole head is kept, so the
    // later comparison covers its other members as well as the size.
    const auto head = reply(client()->Get("/v1/kt/cosigned")).j()["head"];
    ASSERT_EQ(head["size"], 2);
    const auto listed = call(alice, "GET", "/v1/accounts/bob@wexa.test/devices").j();
    // A request taken before the restart: its nonce is still spent afterwards.
    // Bytes of a change that never committed (the home killed between the file and its row).
    std::ofstream(dir_ / "drops" / "never-named") << "x";
    // Neither stray file came from an upload. Both have to be gone after the restart, while the
    // finished blob and drop-1 still read back. The temporary stream closes the file at the end of
    // the statement, so it is on disk before the restart.
    std::ofstream(dir_ / "blobs" / std::string(64, 'f')) << "x";
    // The same headers are sent before and after the restart. The clock stands still, so the
    // signed time is as fresh the second time, and the 401 then comes from the spent nonce and not
    // from an old time.
    const auto replay = sign(alice, "GET", "/v1/inbox", "");
    ASSERT_EQ(send_signed(alice, "GET", "/v1/inbox", "", replay).status, 200);

    restart();

    // The token and the devices hold without a new sign-in.
    EXPECT_EQ(reply(client()->Get("/api/v1/me", {{"Authorization", "Bearer " + token}})).status, 200);
    EXPECT_EQ(call(alice, "GET", "/v1/accounts/bob@wexa.test/devices").j(), listed);
    EXPECT_EQ(send_signed(alice, "GET", "/v1/inbox", "", replay).status, 401);

    // Reading does not remove an item: both are read here, and once the first is acknowledged the
    // second is still served after another restart.
    auto items = call(bob, "GET", "/v1/inbox").j()["items"];
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0]["payload"], b64_text("hello bob"));
    EXPECT_EQ(items[1]["payload"], b64_text("commit"));
    // Same group and epoch as the stored commit but a different payload, so the 409 depends on the
    // pair (g, 4) and not on equal content. The refused message is not delivered either: after the
    // ack just one item is left.
    EXPECT_EQ(call(alice, "POST", "/v1/send",
                   {{"to", {bob.id}},
                    {"payload", b64_text("again")},
                    {"commit", {{"group", b64_text("g")}, {"epoch", 4}}}})
                  .status,
              409);
    // Acknowledged items stay gone.
    ASSERT_EQ(call(bob, "POST", "/v1/inbox/ack", {{"ids", {items[0]["id"]}}}).status, 200);
    restart();
    items = call(bob, "GET", "/v1/inbox").j()["items"];
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0]["payload"], b64_text("commit"));
    // Item ids go on from where they were, never reused.
    ASSERT_EQ(call(alice, "POST", "/v1/send", {{"to", {bob.id}}, {"payload", b64_text("later")}}).status,
              200);
    items = call(bob, "GET", "/v1/inbox").j()["items"];
    ASSERT_EQ(items.size(), 2u);
    EXPECT_GT(items[1]["id"].get<std::int64_t>(), items[0]["id"].get<std::int64_t>());

    // These stores were last written before the first restart, so by now their content has been
    // loaded twice.
    EXPECT_EQ(server_->stored_key_packages(bob.id), 2u);
    EXPECT_EQ(server_->push_registration(bob.id)->target, "https://push.test/b");
    EXPECT_EQ(reply(client()->Get("/v1/blobs/" + blob)).body, blob_bytes);
    auto status = call(alice, "GET", "/v1/blobs/" + partial + "/status");
    EXPECT_EQ(status.j()["received"], 5);
    EXPECT_EQ(reply(client()->Get("/v1/drops/drop-1")).body, "sealed");
    EXPECT_FALSE(fs::exists(dir_ / "drops" / "never-named"));
    EXPECT_FALSE(fs::exists(dir_ / "blobs" / std::string(64, 'f')));
    EXPECT_EQ(reply(client()->Get("/v1/kt/cosigned")).j()["head"], head);
    // Both claimed packages are gone for good, and neither comes back on a new upload.
    auto claimed = call(alice, "GET", "/v1/keys/bob@wexa.test").j();
    ASSERT_EQ(claimed["devices"].size(), 1u);
    EXPECT_EQ(claimed["devices"][0]["key_package"], b64_text("kp-1"));
    restart();
    auto again = call(bob, "POST", "/v1/keys", {{"key_packages", {b64_text("kp-1")}}});
    // Two packages were uploaded and one was claimed, which leaves kp-2. Sending kp-1 again keeps
    // the count at 1; had it been taken as new, the count would be 2.
    EXPECT_EQ(again.j()["available"], 1) << again.body;
}

// Each case spoils the database file in its own way. The start then has to fail with an error that
// holds the file's path and the reason, and the file has to keep the bytes it had just before the
// start.
TEST_F(Durable, AFolderItCannotUseStopsTheStartAndStaysAsItWas) {
    enrol("alice", "laptop-000001");
    // The server has to be gone before the file is read, or it could still be writing while the
    // good copy is taken.
    server_->stop();
    server_.reset();
    const fs::path file = dir_ / "home.db";
    const std::string good = file_bytes(file);
    // Also catches an empty read. With more than 8192 bytes, the damage loop below reaches at
    // least the blocks at 4096 and 8192.
    ASSERT_GT(good.size(), 8192u);

    struct Case {
        const char* name;
        std::function<void()> spoil;
        std::string message;
    };
    // Every case truncates and rewrites the whole file, two of them from the good copy, so none
    // depends on what the case before it left.
    const Case cases[] = {
        {"not a database",
         [&] { std::ofstream(file, std::ios::binary | std::ios::trunc) << std::string(9000, 'x'); },
         "file is not a database"},
        {"damaged page",
         [&] {
             std::string bytes = good;
             // The first 4096 bytes stay intact, so SQLite still sees its own header and takes the
             // file for a database. In each later block the first 64 bytes are overwritten, where
             // a b-tree page has its header. The cast keeps the low byte: offset 4096 gets 0xa5,
             // offset 4097 gets 0xa4.
             for (std::size_t page = 4096; page < bytes.size(); page += 4096)
                 for (std::size_t i = page; i < page + 64; ++i) bytes[i] = static_cast<char>(0xa5 ^ i);
             std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
         },
         "malformed"},
        {"newer schema",
         [&] {
             std::ofstream(file, std::ios::binary | std::ios::trunc) << good;
             // The expected message has the 2 written out, so it needs changing when the home's
             // newest schema does.
             sql(file, "PRAGMA user_version=99");
         },
         "its schema version 99 is newer than this wexa-home knows (2)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.spoil();
        // Taken after the spoiling: the comparison is with the spoiled file, not the good one.
        const std::string before = file_bytes(file);
        auto s = Server::start(config_, options_);
        ASSERT_FALSE(s.ok());
        EXPECT_NE(s.error().find(file.string()), std::string::npos) << s.error();
        EXPECT_NE(s.error().find(c.message), std::string::npos) << s.error();
        EXPECT_EQ(file_bytes(file), before);
    }
}

// The first start stored alice with user id 1. She is the first account SetUp lists, so front() is
// hers, and changing the copied config makes it disagree with the stored row.
TEST_F(Durable, AStoredAccountUnderAnotherUserIdStopsTheStart) {
    config_.accounts.front().user_id = 77;
    auto s = start_again();
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.error().find("account alice is stored with user id 1, the config gives 77"),
              std::string::npos)
        << s.error();
    // A new account in the config joins the stored ones.
    config_.accounts.front().user_id = 1;
    config_.accounts.push_back(
        {"carol", 3, codec::sha256_hex(wexa_base::as_bytes("carol-pw")), std::nullopt});
    restart();
    // login() looks the plain password up with at(), which throws for an unknown user. The config
    // holds only its SHA-256.
    passwords_["carol"] = "carol-pw";
    EXPECT_FALSE(login("carol").empty());
}

TEST_F(Durable, AnEarlierSchemaIsUpgradedAndItsItemsReadWithoutASender) {
    TestDevice alice = enrol("alice", "laptop-000001");
    TestDevice bob = enrol("bob", "phone-000002");
    server_->stop();
    server_.reset();
    // The folder as the first release left it: the inbox without its sender column.
    const fs::path file = dir_ / "home.db";
    fs::remove(file);
    ASSERT_TRUE(Db::create_at(file, 1).ok());
    restart();
    // The first enrolments went away with the removed database, so both devices enrol again, with
    // new keys, on the upgraded one.
    alice = enrol("alice", "laptop-000001");
    bob = enrol("bob", "phone-000002");
    ASSERT_EQ(call(alice, "POST", "/v1/send", {{"to", {bob.id}}, {"payload", b64_text("hi")}}).status, 200);
    // The second start finds a database that is already upgraded, and the item sent after the
    // upgrade has to survive it.
    restart();
    EXPECT_EQ(call(bob, "GET", "/v1/inbox").j()["items"].size(), 1u);
    int version = 0;
    auto db = Db::open(file);
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(
        (*db)->each("PRAGMA user_version", {}, [&](const DbRow& r) { version = static_cast<int>(r.i(0)); }));
    EXPECT_EQ(version, Db::kSchema);
}

}  // namespace
}  // namespace wexa_home::testing
