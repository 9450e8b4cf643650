#include "app/src/session.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "app/src/bodies.hpp"
#include "wexa-base/src/json.hpp"
#include "wexa-base/src/runtime.hpp"
#include "wexa-client/src/net/net.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-client/src/state/vault.hpp"
#include "wexa-core/src/conversation.hpp"
#include "wexa-core/src/error.hpp"
#include "wexa-proto/src/identity.hpp"

namespace wexa_app_lib {
namespace {

struct CountingKeyring final : vaultkey::Keyring {
    int calls = 0;
    Read read(std::string&, std::string&) override {
        ++calls;
        return Read::Missing;
    }
    bool write(const std::string&, std::string&) override {
        ++calls;
        return true;
    }
    void erase() override { ++calls; }
};

struct SessionTest : ::testing::Test {
    std::filesystem::path dir;
    CountingKeyring keyring;
    AppState state;
    commands::Dispatcher d{wexa_base::rt::jobs()};
    std::mutex loops_mu;
    std::condition_variable loop_ended;
    int loops_ended = 0;

    void SetUp() override {
        char tmpl[] = "/tmp/wexa-session-XXXXXX";
        dir = ::mkdtemp(tmpl);
        SessionEnv env;
        env.data_dir = [this] { return dir; };
        env.api_base = [] { return std::string("https://api.test.example"); };
        env.keyring = &keyring;
        // A sync loop started by status ends after its first round.
        auto driver = std::make_shared<sync::Driver>();
        driver->round = [this](const wexa_client::Client&,
                               std::uint64_t) -> wexa_client::Result<sync::Events> {
            state.sync_gen.fetch_add(1);
            return sync::Events{};
        };
        driver->ended = [this] {
            {
                std::lock_guard l(loops_mu);
                ++loops_ended;
            }
            loop_ended.notify_all();
        };
        env.sync = driver;
        attach_local_bodies(d);
        attach_commands(d, state, env);
    }
    void TearDown() override {
        // The client, its jobs and a compaction of its own in the background may still write there.
        {
            std::lock_guard held(state.slot_mu);
            state.slot.reset();
        }
        EXPECT_TRUE(wexa_base::rt::jobs().wait_idle(std::chrono::seconds(30))) << "jobs still running";
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    commands::Reply call(std::string name, std::string args) {
        std::promise<commands::Reply> p;
        EXPECT_TRUE(d.dispatch({std::move(name), std::move(args), {}, {}},
                               [&p](commands::Reply r) { p.set_value(std::move(r)); }));
        return p.get_future().get();
    }
};

TEST_F(SessionTest, FreshDeviceStatusTouchesNoKey) {
    auto r = call("status", "");
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(
        r.text,
        R"({"signed_in":false,"account":null,"device":null,"fingerprint":null,"insecure_storage":false,)"
        R"("version":"0.14.9","api":"https://api.test.example"})");
    EXPECT_EQ(keyring.calls, 0);
    EXPECT_FALSE(std::filesystem::exists(dir / "vault.key"));
}

// Arguments that decode for any command, so that what answers is the body.
std::string valid_args(const commands::CommandSpec& spec) {
    wexa_base::json::Writer w;
    w.begin_object();
    for (const auto& a : spec.args) {
        w.key(a.key);
        switch (a.type) {
            case commands::ArgType::Text:
                // A picture is base64, a push provider is checked and a search of one character finds
                // nothing: all answer before the client slot is looked at.
                w.string(a.key == "data"       ? "eA=="
                         : a.key == "provider" ? "unifiedpush"
                         : a.key == "query"    ? "two words"
                                               : "x");
                break;
            case commands::ArgType::Bool:
                w.boolean(true);
                break;
            case commands::ArgType::U64:
            case commands::ArgType::U32:
            case commands::ArgType::Size:
                w.u64(1);
                break;
            case commands::ArgType::TextList:
                // An empty account list is refused before the client slot is looked at.
                w.begin_array();
                w.string("bob@wexa.test");
                w.end_array();
                break;
            case commands::ArgType::Json:
            case commands::ArgType::Named:
                // A GIF item is read before the client slot is looked at.
                if (a.named == "wexa_client::gifs::GifItem") {
                    w.begin_array();
                    w.string("a");
                    w.u64(1);
                    w.u64(2);
                    w.string("/v1/gifs/media/p.0a");
                    w.end_array();
                    break;
                }
                if (a.key == "role") {  // an enumeration, read before the body runs
                    w.string("member");
                    break;
                }
                if (a.key == "state") {  // a presence, read before the body runs too
                    w.string("active");
                    break;
                }
                w.begin_object();
                w.end_object();
                break;
        }
    }
    w.end_object();
    return w.take();
}

TEST_F(SessionTest, ClientCommandsWithoutAClientAreNotSignedIn) {
    int checked = 0;
    for (const auto& spec : commands::table()) {
        if ((spec.receives & commands::kS) == 0 || spec.name == "status" || spec.name == "sign_in" ||
            spec.name == "sign_out" || spec.result == commands::ResultKind::RawBody)
            continue;
        auto r = call(std::string(spec.name), valid_args(spec));
        EXPECT_FALSE(r.ok) << spec.name;
        EXPECT_EQ(r.text, "not signed in") << spec.name;
        ++checked;
    }
    EXPECT_GT(checked, 100);
    // A refused argument is answered before the client slot is looked at.
    auto r = call("messages", "{}");
    EXPECT_EQ(r.text, "invalid args `conversation` for command `messages`: missing");
    EXPECT_EQ(state.slot_mu.queued(), 0u);
}

TEST_F(SessionTest, StateFileWithoutAUsableKeyMakesNoKey) {
    std::ofstream(dir / "state.wexa") << "sealed";
    auto r = call("status", "");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text, "storage: no vault key for the state file");
    EXPECT_FALSE(std::filesystem::exists(dir / "vault.key"));
}

TEST_F(SessionTest, SignOutWithoutAClientErasesTheStuckState) {
    std::ofstream(dir / "state.wexa") << "sealed";
    std::filesystem::create_directories(dir / "attachments" / "c1");
    std::ofstream(dir / "attachments" / "c1" / "f") << "x";
    std::ofstream(dir / "vault.key") << std::string(64, 'a');
    auto gen = state.sync_gen.load();
    auto r = call("sign_out", "");
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_FALSE(std::filesystem::exists(dir / "state.wexa"));
    EXPECT_FALSE(std::filesystem::exists(dir / "attachments"));
    EXPECT_TRUE(std::filesystem::exists(dir / "vault.key"));
    EXPECT_GT(state.sync_gen.load(), gen);
    auto s = call("status", "");
    ASSERT_TRUE(s.ok);
    EXPECT_EQ(s.text.rfind(R"({"signed_in":false,)", 0), 0u) << s.text;
}

// A directory another WEXA process holds (it saves to its journal while its state file may not open
// here) is not erased: the sign-out is refused with the vault's text and no file changes.
TEST_F(SessionTest, SignOutWithoutAClientLeavesADirectoryInUse) {
    std::ofstream(dir / "state.wexa") << "sealed";
    std::ofstream(dir / "state.journal") << "newer";
    std::ofstream(dir / "link-ab.chunks") << "sealed bundle";
    std::filesystem::create_directories(dir / "attachments" / "c1");
    std::ofstream(dir / "attachments" / "c1" / "f") << "x";
    auto listing = [this] {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
            out.push_back(std::filesystem::relative(e.path(), dir).string());
        std::sort(out.begin(), out.end());
        return out;
    };
    std::optional<wexa_client::vault::Vault> other(std::in_place, dir, wexa_base::Bytes(32, 0xaa));
    ASSERT_TRUE(other->lock());
    const auto before = listing();
    auto r = call("sign_out", "");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text, "storage: this data directory is in use by another WEXA process");
    EXPECT_EQ(listing(), before);

    // Once the other process has gone, the same sign-out erases, link bundles included.
    other.reset();
    r = call("sign_out", "");
    ASSERT_TRUE(r.ok) << r.text;
    for (const char* name : {"state.wexa", "state.journal", "link-ab.chunks", "attachments"})
        EXPECT_FALSE(std::filesystem::exists(dir / name)) << name;
}

// A stored client in the data directory, sealed with the key that vault.key holds (32 bytes 0xaa).
struct StoredClient {
    std::string fingerprint;
};
StoredClient store_client(const std::filesystem::path& dir) {
    const wexa_base::Bytes key(32, 0xaa);
    std::ofstream(dir / "vault.key") << std::string(64, 'a') << "\n";
    auto device = wexa_core::Device::create("alice@example.org/laptop");
    EXPECT_TRUE(device.ok());
    StoredClient stored{device->fingerprint()};
    // The saved state names another server than the process does.
    wexa_client::Inner inner{
        std::move(device).value(),
        wexa_client::net::Api("https://saved.example.org", "alice@example.org/laptop",
                              wexa_client::net::http(), wexa_proto::DeviceKey::generate()),
        wexa_client::net::Endpoints::assemble("https://saved.example.org", {}),
        wexa_client::vault::Vault(dir, key)};
    // A direct conversation of three is repaired into a group when the client opens.
    wexa_client::ConversationInfo c;
    c.id = "c1";
    c.members = {"alice@example.org", "bob@example.org", "carol@example.org"};
    inner.conversations.emplace(c.id, c);
    EXPECT_TRUE(inner.save().ok());
    return stored;
}

TEST_F(SessionTest, StatusOpensTheStoredClientOnce) {
    auto stored = store_client(dir);
    auto r = call("status", "");
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(r.text,
              R"({"signed_in":true,"account":"alice@example.org","device":"alice@example.org/laptop",)"
              R"("fingerprint":")" +
                  stored.fingerprint +
                  R"(","insecure_storage":true,"version":"0.14.9","api":"https://api.test.example"})");
    ASSERT_TRUE(state.slot.has_value());
    {
        auto inner = state.slot->lock();
        EXPECT_EQ(inner->conversations.at("c1").kind, wexa_client::workspace::ConvKind::group);
        EXPECT_EQ(inner->api.device_id(), "alice@example.org/laptop");
    }
    EXPECT_EQ(keyring.calls, 0);
    // An open client is reported without reading the disk again.
    std::filesystem::remove(dir / "state.wexa");
    auto again = call("status", "");
    ASSERT_TRUE(again.ok) << again.text;
    EXPECT_EQ(again.text, r.text);
    // One sync loop was started, and it has ended.
    {
        std::unique_lock l(loops_mu);
        ASSERT_TRUE(loop_ended.wait_for(l, std::chrono::seconds(30), [&] { return loops_ended >= 1; }));
    }
    EXPECT_EQ(state.sync_gen.load(), 2u);
}

TEST_F(SessionTest, UnopenableStateFilesAnswerTheStorageError) {
    const wexa_base::Bytes key(32, 0xaa);
    struct Case {
        const char* name;
        std::function<void()> spoil;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"not a vault", [&] { std::ofstream(dir / "state.wexa") << "sealed"; },
         "storage: state file is not a WEXA vault"},
        {"flipped byte",
         [&] {
             // A bit of the sealed text changed: writing a fixed byte there left the file as it was
             // whenever the ciphertext already held that byte.
             std::fstream f(dir / "state.wexa", std::ios::in | std::ios::out | std::ios::binary);
             f.seekg(40);
             const int was = f.get();
             ASSERT_NE(was, std::char_traits<char>::eof());
             f.seekp(40);
             f.put(static_cast<char>(was ^ 0x01));
         },
         "storage: state file does not decrypt with this device's key"},
        {"sealed garbage",
         [&] { ASSERT_TRUE(wexa_client::vault::Vault(dir, key).save(wexa_base::as_bytes("\0\0\0")).ok()); },
         "storage: corrupt state"},
        {"another version",
         [&] {
             wexa_client::vault::Vault v(dir, key);
             auto plain = v.load();
             ASSERT_TRUE(plain.ok() && plain->has_value());
             // The JSON after the length begins {"v":1.
             ASSERT_EQ((**plain)[9], '1');
             (**plain)[9] = '2';
             ASSERT_TRUE(v.save(**plain).ok());
         },
         "storage: state version 2 not supported"},
    };
    for (const auto& c : cases) {
        store_client(dir);
        c.spoil();
        auto r = call("status", "");
        EXPECT_FALSE(r.ok) << c.name;
        EXPECT_EQ(r.text, c.text) << c.name;
        EXPECT_FALSE(state.slot.has_value()) << c.name;
        // The key came from vault.key even though the opening failed.
        EXPECT_TRUE(state.insecure_storage.load()) << c.name;
    }
}

}  // namespace
}  // namespace wexa_app_lib
