// The home login of the `sign_in` command against the test home: the request as it goes out, where
// the token is taken from, and what each kind of answer makes of the sign-in.
#include <gtest/gtest.h>

#include <future>

#include "app/src/session.hpp"
#include "wexa-base/src/encoding.hpp"
#include "wexa-base/src/json.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-client/tests/home_clients.hpp"
#include "wexa-crypto/src/hash.hpp"
#include "wexa-proto/src/wire.hpp"

namespace wexa_app_lib {
namespace {

using wexa_home::Fault;

// Spaces at both ends, a quote and a tab: it must reach the home exactly so, escaped.
constexpr std::string_view kPassword = " pass \"word\"\t";

struct MemoryKeyring final : vaultkey::Keyring {
    std::optional<std::string> entry;
    Read read(std::string& secret, std::string&) override {
        if (!entry) return Read::Missing;
        secret = *entry;
        return Read::Found;
    }
    bool write(const std::string& secret, std::string&) override {
        entry = secret;
        return true;
    }
    void erase() override { entry.reset(); }
};

struct LoginHome : wexa_client::testing::HomeClients {
    MemoryKeyring keyring;
    AppState state;
    commands::Dispatcher d{wexa_base::rt::jobs()};
    int attempt = 0;

    wexa_home::Config home_config() override {
        auto c = HomeClients::home_config();
        auto digest = wexa_base::hex(wexa_crypto::sha256(wexa_base::as_bytes(kPassword)));
        // carol signs in here with a password of spaces, quotes and a tab.
        std::erase_if(c.accounts, [](const wexa_home::Account& a) { return a.user == "carol"; });
        c.accounts.push_back({"carol", 102, digest, std::nullopt});
        return c;
    }

    void SetUp() override {
        HomeClients::SetUp();
        SessionEnv env;
        // Every attempt in a data directory of its own.
        env.data_dir = [this] { return root() / ("app-" + std::to_string(attempt)); };
        env.api_base = [this] { return base(); };
        env.endpoints = [this] { return endpoints(); };
        env.keyring = &keyring;
        // A loop started by the sign-in ends after its first round, which does nothing.
        auto driver = std::make_shared<sync::Driver>();
        driver->round = [this](const wexa_client::Client&,
                               std::uint64_t) -> wexa_client::Result<sync::Events> {
            state.sync_gen.fetch_add(1);
            return sync::Events{};
        };
        env.sync = driver;
        attach_commands(d, state, env);
    }
    void TearDown() override {
        state.slot.reset();
        HomeClients::TearDown();
    }

    commands::Reply sign_in(std::string_view home, std::string_view user, std::string_view password) {
        ++attempt;
        state.slot.reset();
        keyring.entry.reset();
        server().clear_requests();
        return sign_in_here(home, user, password);
    }
    // In the data directory of the last attempt, as the next start of the program would.
    commands::Reply sign_in_here(std::string_view home, std::string_view user, std::string_view password) {
        wexa_base::json::Writer w;
        w.begin_object();
        w.key("home");
        w.string(home);
        w.key("username");
        w.string(user);
        w.key("password");
        w.string(password);
        w.key("label");
        w.string("Laptop");
        w.end_object();
        std::promise<commands::Reply> p;
        EXPECT_TRUE(d.dispatch({"sign_in", w.take(), {}, {}},
                               [&p](commands::Reply r) { p.set_value(std::move(r)); }));
        return p.get_future().get();
    }

    commands::Reply call(std::string name) {
        std::promise<commands::Reply> p;
        EXPECT_TRUE(d.dispatch({std::move(name), "", {}, {}},
                               [&p](commands::Reply r) { p.set_value(std::move(r)); }));
        return p.get_future().get();
    }
    std::filesystem::path dir() { return root() / ("app-" + std::to_string(attempt)); }
    // The devices the home lists for alice, as bob asks for them.
    std::vector<std::string> alices_devices(const wexa_client::Client& bob) {
        auto listed = bob.lock()->api.devices("alice@wexa.test");
        EXPECT_TRUE(listed.ok()) << listed.error().to_string();
        std::vector<std::string> out;
        if (listed)
            for (const auto& r : *listed) out.push_back(r.device);
        return out;
    }

    std::vector<wexa_home::LoggedRequest> logged(std::string_view route) {
        std::vector<wexa_home::LoggedRequest> out;
        for (auto& r : server().requests())
            if (r.route == route) out.push_back(std::move(r));
        return out;
    }
};

TEST_F(LoginHome, TheRequestCarriesThePasswordAsTypedAndTheTrimmedNames) {
    auto r = sign_in(" wexa.test\t", "\tcarol  ", kPassword);
    ASSERT_TRUE(r.ok) << r.text;
    auto login = logged("POST /api/v1/user/login");
    ASSERT_EQ(login.size(), 1u);
    EXPECT_EQ(login[0].method, "POST");
    EXPECT_EQ(login[0].target, "/api/v1/user/login");
    EXPECT_EQ(login[0].body, R"({"password":" pass \"word\"\t","username":"carol"})");
    auto type = login[0].headers.find("content-type");
    ASSERT_NE(type, login[0].headers.end());
    EXPECT_EQ(type->second, "application/json");
    ASSERT_TRUE(state.slot.has_value());
    EXPECT_EQ(state.slot->account(), "carol@wexa.test");
    // The home's token (under "data") is the one the attester was shown.
    auto attest = logged("POST /api/wexa/attest");
    ASSERT_EQ(attest.size(), 1u);
    auto auth = attest[0].headers.find("authorization");
    ASSERT_NE(auth, attest[0].headers.end());
    EXPECT_TRUE(auth->second.starts_with("Bearer ") && auth->second.size() > 7) << auth->second;
}

TEST_F(LoginHome, LoginAnswers) {
    struct Case {
        int status;
        std::string body;
        std::string error;   // what the sign-in answers
        std::string bearer;  // the token the attester then sees; empty: no attestation asked
    } cases[] = {
        {200, R"({"data":{"access_token":"tok-data"}})", "", "tok-data"},
        {200, R"({"access_token":"tok-top"})", "", "tok-top"},
        {200, R"({"data":{},"access_token":"t"})", "not authorized: sign-in failed", ""},
        {401, R"({"error":"{\"message\":\"Invalid credentials\"}"})", "not authorized: Invalid credentials",
         ""},
        {401, R"({"error":{"message":"Invalid credentials"}})", "not authorized: sign-in failed", ""},
    };
    for (const auto& c : cases) {
        server().set_fault("POST /api/v1/user/login", Fault{.status = c.status, .body = c.body, .times = 1});
        auto r = sign_in("wexa.test", "alice", kUserPassword);
        EXPECT_FALSE(r.ok) << c.body;
        auto attest = logged("POST /api/wexa/attest");
        if (c.bearer.empty()) {
            EXPECT_EQ(r.text, c.error) << c.body;
            EXPECT_TRUE(attest.empty()) << c.body;
        } else {
            // The home did not issue these tokens, so its attester refuses them.
            // The sign-in's own answer says why a request was never sent.
            ASSERT_EQ(attest.size(), 1u) << c.body << ": " << r.text;
            auto auth = attest[0].headers.find("authorization");
            ASSERT_NE(auth, attest[0].headers.end()) << c.body;
            EXPECT_EQ(auth->second, "Bearer " + c.bearer) << c.body;
        }
        EXPECT_FALSE(state.slot.has_value()) << c.body;
        EXPECT_FALSE(std::filesystem::exists(root() / ("app-" + std::to_string(attempt)) / "state.wexa"))
            << c.body;
    }
    server().set_fault("POST /api/v1/user/login", Fault{.non_json = true, .times = 1});
    auto html = sign_in("wexa.test", "alice", kUserPassword);
    EXPECT_FALSE(html.ok);
    EXPECT_TRUE(html.text.starts_with("protocol: home login: ")) << html.text;
}

// The next start of a signed-in device: its sign-in refuses before anything leaves the machine, the
// password least of all.
TEST_F(LoginHome, ASecondStartsSignInSendsNothing) {
    auto first = sign_in("wexa.test", "alice", kUserPassword);
    ASSERT_TRUE(first.ok) << first.text;
    state.slot.reset();
    server().clear_requests();
    auto again = sign_in_here("wexa.test", "alice", kUserPassword);
    EXPECT_FALSE(again.ok);
    EXPECT_EQ(again.text, "this device is already signed in; sign out first");
    EXPECT_TRUE(server().requests().empty()) << server().requests().front().route;
}

// A sign-in that fails after its device was enrolled takes the device off the home's list before it
// answers; a home that cannot take that then is told at the next start, before anything else.
TEST_F(LoginHome, ASignInFailingAfterEnrolmentLeavesNoDeviceListed) {
    auto bob = try_sign_in("bob");
    ASSERT_TRUE(bob.ok()) << bob.error().to_string();
    const auto before = alices_devices(*bob);
    struct Row {
        const char* name;
        bool home_down;  // the removal meets a failing home
    };
    for (const Row& row :
         {Row{"the home takes the removal at once", false}, Row{"the home is told later", true}}) {
        SCOPED_TRACE(row.name);
        server().set_fault("POST /v1/keys", Fault{.status = 500, .body = R"({"error":"full"})", .times = 1});
        if (row.home_down) server().set_fault("DELETE /v1/devices/self", Fault{.status = 503, .times = 1});
        auto r = sign_in("wexa.test", "alice", kUserPassword);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.text, "server error 500: full");
        EXPECT_FALSE(state.slot.has_value());
        EXPECT_FALSE(std::filesystem::exists(dir() / "state.wexa"));
        EXPECT_EQ(logged("DELETE /v1/devices/self").size(), 1u);
        EXPECT_EQ(std::filesystem::exists(dir() / "leaving.wexa"), row.home_down);
        if (row.home_down) {
            EXPECT_EQ(alices_devices(*bob).size(), before.size() + 1);
            server().clear_requests();
            auto s = call("status");
            ASSERT_TRUE(s.ok) << s.text;
            EXPECT_EQ(s.text.find("leaving"), std::string::npos) << s.text;
            auto requests = server().requests();
            ASSERT_FALSE(requests.empty());
            EXPECT_EQ(requests.front().route, "DELETE /v1/devices/self");
            EXPECT_FALSE(std::filesystem::exists(dir() / "leaving.wexa"));
        }
        EXPECT_EQ(alices_devices(*bob), before);
    }
}

}  // namespace
}  // namespace wexa_app_lib
