#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "app/src/bodies.hpp"
#include "app/src/session.hpp"
#include "app/tests/app_fixture.hpp"
#include "wexa-base/src/json.hpp"
#include "wexa-client/tests/raw_server.hpp"
#include "wexa-crypto/src/ed25519.hpp"
#include "wexa-proto/src/encoding.hpp"
#include "wexa-proto/src/request.hpp"

namespace wexa_app_lib {
namespace {

using wexa_client::testing::RawRequest;
using wexa_client::testing::RawServer;

struct MemoryKeyring final : vaultkey::Keyring {
    std::optional<std::string> entry;
    std::atomic<int> calls{0};
    Read read(std::string& secret, std::string&) override {
        ++calls;
        if (!entry) return Read::Missing;
        secret = *entry;
        return Read::Found;
    }
    bool write(const std::string& secret, std::string&) override {
        ++calls;
        entry = secret;
        return true;
    }
    void erase() override {
        ++calls;
        entry.reset();
    }
};

struct Session : ::testing::Test {
    testing::TempDir dir;
    MemoryKeyring keyring;
    AppState state;
    std::shared_ptr<testing::RecordingApp> app = std::make_shared<testing::RecordingApp>();
    commands::Dispatcher d{wexa_base::rt::jobs()};
    std::shared_ptr<sync::Driver> driver = std::make_shared<sync::Driver>();

    void SetUp() override {
        // Loops started by a sign-in end at once unless a test says otherwise.
        driver->round = [this](const wexa_client::Client&,
                               std::uint64_t) -> wexa_client::Result<sync::Events> {
            state.sync_gen.fetch_add(1);
            return sync::Events{};
        };
        SessionEnv env;
        env.data_dir = [this] { return dir.path; };
        env.api_base = [] { return std::string("https://api.test.example"); };
        env.keyring = &keyring;
        env.app = app;
        env.sync = driver;
        attach_local_bodies(d);
        attach_commands(d, state, env);
    }

    commands::Reply call(std::string name, std::string args = "") {
        std::promise<commands::Reply> p;
        EXPECT_TRUE(d.dispatch({std::move(name), std::move(args), {}, {}},
                               [&p](commands::Reply r) { p.set_value(std::move(r)); }));
        return p.get_future().get();
    }

    // A signed-in client whose server is `base`, with a key in the keyring and a cached attachment.
    wexa_client::Client sign_in_at(const std::string& base) {
        auto client = testing::open_client(dir.path, base);
        state.slot = client;
        keyring.entry = std::string(64, 'a');
        std::filesystem::create_directories(dir.path / "attachments" / "c1");
        std::ofstream(dir.path / "attachments" / "c1" / "f") << "x";
        return client;
    }
    bool exists(const char* name) const { return std::filesystem::exists(dir.path / name); }
};

const RawRequest* find(const std::vector<RawRequest>& rs, std::string_view method, std::string_view target) {
    for (const auto& r : rs)
        if (r.method == method && r.target == target) return &r;
    return nullptr;
}

TEST_F(Session, SignOutRemovesTheDeviceAtTheServerThenEverythingLocal) {
    RawServer server([](const RawRequest&) { return wexa_client::testing::reply(204, ""); });
    auto client = sign_in_at(server.base());
    const auto gen = state.sync_gen.load();
    // A save after the first goes to the journal, which sign-out removes with the state file.
    ASSERT_TRUE(client.lock()->save());
    ASSERT_TRUE(exists("state.journal"));
    // A link job's sealed bundle, kept beside the state while the job runs.
    const std::string chunks = "link-" + std::string(64, 'a') + ".chunks";
    std::ofstream(dir.path / chunks) << "sealed";

    auto r = call("sign_out");
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(r.text, "null");

    auto requests = server.requests();
    const RawRequest* del = find(requests, "DELETE", "/v1/devices/self");
    ASSERT_NE(del, nullptr);
    EXPECT_TRUE(del->body.empty());
    ASSERT_NE(del->header("x-wexa-device"), nullptr);
    EXPECT_EQ(*del->header("x-wexa-device"), testing::kDevice);
    // The signature covers the method, the path and an empty body.
    auto sig = wexa_proto::unb64(*del->header("x-wexa-sig"));
    ASSERT_TRUE(sig);
    auto message = wexa_proto::request_message(testing::kDevice, "DELETE", "/v1/devices/self",
                                               std::stoull(*del->header("x-wexa-time")),
                                               *del->header("x-wexa-nonce"), {});
    EXPECT_TRUE(
        wexa_crypto::ed25519::verify(client.api().key().public_key(), wexa_base::as_bytes(message), *sig));
    // The push registration is withdrawn first.
    EXPECT_NE(find(requests, "DELETE", "/v1/push/register"), nullptr);

    EXPECT_FALSE(exists("state.wexa"));
    EXPECT_FALSE(exists("state.journal"));
    EXPECT_FALSE(exists("attachments"));
    EXPECT_FALSE(exists(chunks.c_str()));
    EXPECT_FALSE(keyring.entry);
    EXPECT_FALSE(state.slot);
    EXPECT_GT(state.sync_gen.load(), gen);

    // A handle copied before keeps working on a closed client: nothing brings the state file back.
    auto saved = client.lock()->save();
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().to_string(), "not signed in");
    EXPECT_FALSE(exists("state.wexa"));
    EXPECT_EQ(call("messages", R"({"conversation":"c1"})").text, "not signed in");
}

// A home that was reset, or that another device removed this one from, has nothing to remove: the
// way out of the banner that says so is a sign-out that succeeds.
TEST_F(Session, ASignOutOfADeviceTheHomeForgotSucceeds) {
    RawServer forgot([](const RawRequest& r) {
        if (r.target == "/v1/devices/self")
            return wexa_client::testing::reply(401, R"({"error":"device not enrolled"})");
        return wexa_client::testing::reply(204, "");
    });
    sign_in_at(forgot.base());
    auto r = call("sign_out");
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_FALSE(exists("state.wexa"));
    EXPECT_FALSE(exists("leaving.wexa"));
    EXPECT_FALSE(keyring.entry);
}

// A home that cannot take the removal now is told at the next start, first; one that refuses it does
// not hold the device, and nothing is owed. Either way the state is gone and the key stays.
TEST_F(Session, ASignOutTheServerDidNotTakeKeepsTheKey) {
    std::atomic<bool> down{true};
    RawServer failing([&down](const RawRequest& r) {
        if (r.target == "/v1/devices/self" && down)
            return wexa_client::testing::reply(503, R"({"error":"busy"})");
        return wexa_client::testing::reply(204, "");
    });
    RawServer refusing([](const RawRequest& r) {
        if (r.target == "/v1/devices/self")
            return wexa_client::testing::reply(404, R"({"error":"no such device"})");
        return wexa_client::testing::reply(204, "");
    });
    struct Case {
        std::string base;
        std::string error;  // empty: signed out here, the home told later
    };
    const Case cases[] = {{"http://127.0.0.1:1", ""}, {failing.base(), ""}, {refusing.base(), "not found"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base);
        sign_in_at(c.base);
        auto r = call("sign_out");
        EXPECT_EQ(r.ok, c.error.empty()) << r.text;
        if (!c.error.empty()) {
            EXPECT_EQ(r.text, c.error);
        }
        EXPECT_FALSE(exists("state.wexa"));
        EXPECT_FALSE(exists("attachments"));
        EXPECT_TRUE(keyring.entry);
        EXPECT_EQ(exists("leaving.wexa"), c.error.empty());
        auto s = call("status");
        ASSERT_TRUE(s.ok) << s.text;
        EXPECT_EQ(s.text.rfind(R"({"signed_in":false,)", 0), 0u) << s.text;
        EXPECT_EQ(s.text.find(R"("leaving":true)") != std::string::npos, c.error.empty()) << s.text;
        std::filesystem::remove(dir.path / "leaving.wexa");
    }

    // The home back: the next start sends the removal before anything else, and the key goes.
    sign_in_at(failing.base());
    ASSERT_TRUE(call("sign_out").ok);
    ASSERT_TRUE(exists("leaving.wexa"));
    down = false;
    const std::size_t asked = failing.requests().size();
    auto s = call("status");
    ASSERT_TRUE(s.ok) << s.text;
    EXPECT_EQ(s.text.find("leaving"), std::string::npos) << s.text;
    auto requests = failing.requests();
    ASSERT_GT(requests.size(), asked);
    EXPECT_EQ(requests[asked].method, "DELETE");
    EXPECT_EQ(requests[asked].target, "/v1/devices/self");
    EXPECT_EQ(*requests[asked].header("x-wexa-device"), testing::kDevice);
    EXPECT_FALSE(exists("leaving.wexa"));
    EXPECT_FALSE(keyring.entry);
}

// The owed removal goes to the home off the slot's lock: while the home holds its answer, a command that
// needs the lock goes on, and the start answers within its bound that the removal is on its way. Once
// the home answers, nothing is owed and the key goes.
TEST_F(Session, AnOwedRemovalIsSentWithoutHoldingTheSlot) {
    std::atomic<int> mode{0};  // 0 busy, 1 holds its answer, 2 takes it
    std::promise<void> seen, release;
    auto released = release.get_future().share();
    RawServer server([&](const RawRequest& r) {
        if (r.target != "/v1/devices/self") return wexa_client::testing::reply(204, "");
        if (mode == 0) return wexa_client::testing::reply(503, R"({"error":"busy"})");
        if (mode == 1) {
            mode = 2;
            seen.set_value();
            released.wait_for(std::chrono::seconds(60));
        }
        return wexa_client::testing::reply(204, "");
    });
    sign_in_at(server.base());
    ASSERT_TRUE(call("sign_out").ok);
    ASSERT_TRUE(exists("leaving.wexa"));
    mode = 1;

    auto dispatch = [this](std::string name, std::string args) {
        auto p = std::make_shared<std::promise<commands::Reply>>();
        EXPECT_TRUE(d.dispatch({std::move(name), std::move(args), {}, {}},
                               [p](commands::Reply r) { p->set_value(std::move(r)); }));
        return p->get_future();
    };
    auto status = dispatch("status", "");
    ASSERT_EQ(seen.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto other = dispatch("sign_in", R"({"home":"not a home","username":"a","password":"b","label":"c"})");
    ASSERT_EQ(other.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "waited on the home";
    EXPECT_FALSE(other.get().ok);
    ASSERT_EQ(status.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto s = status.get();
    ASSERT_TRUE(s.ok) << s.text;
    EXPECT_NE(s.text.find(R"("leaving":true,"telling":true)"), std::string::npos) << s.text;
    EXPECT_TRUE(keyring.entry);

    release.set_value();
    // A later start waits for the same removal, which now goes through.
    s = call("status");
    ASSERT_TRUE(s.ok) << s.text;
    EXPECT_EQ(s.text.find("leaving"), std::string::npos) << s.text;
    EXPECT_FALSE(exists("leaving.wexa"));
    ASSERT_EQ(state.telling.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_FALSE(keyring.entry);
}

// A round that is still running at sign-out may save on its own copy of the handle and then return
// a batch: neither the file nor the batch comes back.
TEST_F(Session, ARoundFinishingAfterSignOutChangesNothing) {
    RawServer server([](const RawRequest&) { return wexa_client::testing::reply(204, ""); });
    auto client = sign_in_at(server.base());
    std::promise<void> in_round, release, ended;
    std::atomic<bool> save_refused{false};
    auto loop = std::make_shared<sync::Driver>();
    loop->round = [&](const wexa_client::Client& c, std::uint64_t) -> wexa_client::Result<sync::Events> {
        in_round.set_value();
        release.get_future().wait();
        save_refused = !c.lock()->save();
        return sync::Events{wexa_client::UiEvent{wexa_client::UiEvent::Conversation{"c1"}}};
    };
    loop->ended = [&] { ended.set_value(); };
    start_sync(app, state, client, loop);
    in_round.get_future().wait();
    auto r = call("sign_out");
    ASSERT_TRUE(r.ok) << r.text;
    release.set_value();
    ended.get_future().wait();
    EXPECT_TRUE(save_refused.load());
    EXPECT_FALSE(exists("state.wexa"));
    EXPECT_TRUE(app->emitted().empty());
}

TEST_F(Session, SignInRefusesWhileSignedInWithoutTouchingTheKeyring) {
    sign_in_at("http://127.0.0.1:1");
    keyring.calls = 0;
    auto r = call("sign_in", R"({"home":"example.org","username":"alice","password":"pw","label":"laptop"})");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text, "already signed in");
    EXPECT_EQ(keyring.calls.load(), 0);
}

TEST_F(Session, ASecondSignInWaitsForTheFirst) {
    std::unique_lock slot(state.slot_mu);
    std::promise<commands::Reply> p;
    ASSERT_TRUE(
        d.dispatch({"sign_in", R"({"home":"example.org","username":"a","password":"p","label":""})", {}, {}},
                   [&p](commands::Reply r) { p.set_value(std::move(r)); }));
    auto reply = p.get_future();
    // The sign-in queues behind the slot's holder, which meanwhile opens a client; the count wakes
    // nobody, so it is looked at.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (state.slot_mu.queued() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    EXPECT_GE(state.slot_mu.queued(), 2u) << "the sign-in never queued";
    state.slot = testing::open_client(dir.path, "http://127.0.0.1:1");
    slot.unlock();
    auto r = reply.get();
    EXPECT_EQ(r.text, "already signed in");
    EXPECT_EQ(keyring.calls.load(), 0);
}

TEST_F(Session, SignInChecksTheHomeBeforeAnyKeyOrRequest) {
    const std::pair<const char*, const char*> cases[] = {
        {"acme.org@evil.example", R"("acme.org@evil.example" is not a home domain)"},
        {" Example.org ", R"("Example.org" is not a home domain)"},
        {"localhost", R"("localhost" is not a home domain)"},
        {"\xC2\xA0"
         "exa_mple.org\t",
         R"("exa_mple.org" is not a home domain)"},
        {"", R"("" is not a home domain)"},
    };
    for (const auto& [home, text] : cases) {
        wexa_base::json::Writer w;
        w.begin_object();
        w.key("home");
        w.string(home);
        w.key("username");
        w.string("alice");
        w.key("password");
        w.string("pw");
        w.key("label");
        w.string("laptop");
        w.end_object();
        auto r = call("sign_in", w.take());
        EXPECT_FALSE(r.ok) << home;
        EXPECT_EQ(r.text, text);
    }
    EXPECT_EQ(keyring.calls.load(), 0);
    EXPECT_FALSE(exists("vault.key"));
}

}  // namespace
}  // namespace wexa_app_lib
