#include "app/src/session.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "app/src/bodies.hpp"
#include "wexa-base/src/json.hpp"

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

    void SetUp() override {
        char tmpl[] = "/tmp/wexa-session-XXXXXX";
        dir = ::mkdtemp(tmpl);
        SessionEnv env;
        env.data_dir = [this] { return dir; };
        env.api_base = [] { return std::string("https://api.test.example"); };
        env.keyring = &keyring;
        attach_local_bodies(d);
        attach_commands(d, state, env);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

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
                w.string("x");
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
                w.begin_array();
                w.end_array();
                break;
            case commands::ArgType::Json:
            case commands::ArgType::Named:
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

}  // namespace
}  // namespace wexa_app_lib
