// Signed-in clients against an in-process test home, for tests that need whole devices.
//
// Each device is signed in through the real sign-in (home login, attestation, enrolment, first key
// packages, state file) into its own temporary data directory, with its own vault key:
//
//   class Chat : public wexa_client::testing::HomeClients {};
//   TEST_F(Chat, Hello) {
//       auto c = sign_in({"alice", "bob", "alice"});  // alice's laptop, bob, alice's second device
//       c[0].device_id();                              // "alice@wexa.test/laptop-1a2b3c"
//       c.clear();                                     // drop every copy of a handle before ...
//       Client again = restart(0);                     // ... reopening device 0 from its state file
//   }
//
// `server()` is the home (faults, request log, pictures); `endpoints()` what the clients use; every
// device is in `devices()` (user, data directory, vault key). For another server set-up, override
// `home_options()` or `home_config()`; SetUp starts the home, TearDown drops the fixture's handles,
// stops the home and removes the directories. Accounts: alice, bob and carol, password kUserPassword.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "home/src/server.hpp"
#include "wexa-base/src/encoding.hpp"
#include "wexa-client/src/state/client.hpp"
#include "wexa-crypto/src/hash.hpp"
#include "wexa-crypto/src/random.hpp"

namespace wexa_client::testing {

class HomeClients : public ::testing::Test {
  public:
    static constexpr std::string_view kHomeName = "wexa.test";
    static constexpr std::string_view kUserPassword = "correct horse";

    struct Device {
        std::string user;
        std::filesystem::path dir;  // the data directory (created by the sign-in)
        wexa_base::Bytes key;       // its vault key
        std::optional<Client> client;
    };

  protected:
    virtual wexa_home::Config home_config() {
        wexa_home::Config c;
        c.home = std::string(kHomeName);
        c.keys.push_back({"test-1", wexa_crypto::random(32)});
        auto digest = wexa_base::hex(wexa_crypto::sha256(wexa_base::as_bytes(kUserPassword)));
        c.accounts.push_back({"alice", 100, digest, std::nullopt});
        c.accounts.push_back({"bob", 101, digest, std::nullopt});
        c.accounts.push_back({"carol", 102, digest, std::nullopt});
        wexa_home::test_calls(c);
        return c;
    }
    virtual wexa_home::Options home_options() {
        wexa_home::Options o;
        o.threads = 32;      // room for a few long polls
        o.keep_alive_s = 0;  // stopping waits for idle connections otherwise
        // The tests read whole request bodies from the log.
        o.log_body_bytes = 1U << 20;
        o.log_bytes = 256U << 20;
        return o;
    }

    void SetUp() override {
        std::string tmpl = (std::filesystem::temp_directory_path() / "wexa-clients-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
        auto s = wexa_home::Server::start(home_config(), home_options());
        ASSERT_TRUE(s.ok()) << s.error();
        server_ = std::move(*s);
        base_ = server_->base_url();
        // The home's own witnesses stand in for the built-in ones (none unless its config has some).
        tables_.api = base_;
        for (auto& [kid, key] : server_->witnesses()) tables_.witnesses.push_back({kid, key});
        tables_.support = "help@wexa.test";
        endpoints_ = net::Endpoints::assemble(base_, {{std::string(kHomeName), base_}}, tables_);
    }
    void TearDown() override {
        devices_.clear();
        if (server_) server_->stop();
        std::error_code ec;
        if (!root_.empty()) std::filesystem::remove_all(root_, ec);
    }

    // A new device of `user` in a new data directory; the result of its sign-in as it came.
    Result<Client> try_sign_in(const std::string& user, std::string_view label = "laptop",
                               std::string_view password = kUserPassword) {
        Device d;
        d.user = user;
        d.dir = root_ / ("device-" + std::to_string(devices_.size())) / "data";
        d.key = wexa_crypto::random(32);
        auto c = Client::sign_in(endpoints_, d.dir, kHomeName, user, password, label, d.key);
        if (c) d.client = *c;
        devices_.push_back(std::move(d));
        return c;
    }
    // One signed-in device per user given, in order; fails the test when one does not sign in.
    std::vector<Client> sign_in(std::initializer_list<std::string> users) {
        std::vector<Client> out;
        for (const auto& u : users) {
            auto c = try_sign_in(u);
            EXPECT_TRUE(c.ok()) << u << ": " << c.error().to_string();
            if (!c) return out;
            out.push_back(std::move(c).value());
        }
        return out;
    }
    // Device i opened anew from its state file, as the next start of the application would. The
    // fixture's own handle is dropped first; the caller must have dropped its copies.
    Client restart(std::size_t i) {
        Device& d = devices_.at(i);
        d.client.reset();
        auto c = Client::open(d.dir, d.key, tables_);
        EXPECT_TRUE(c.ok()) << c.error().to_string();
        d.client = *c;
        return std::move(c).value();
    }

    wexa_home::Server& server() { return *server_; }
    const net::Endpoints& endpoints() const { return endpoints_; }
    const net::Tables& tables() const { return tables_; }
    const std::string& base() const { return base_; }
    std::vector<Device>& devices() { return devices_; }
    const std::filesystem::path& root() const { return root_; }

    std::size_t requests_to(std::string_view route) const {
        std::size_t n = 0;
        for (const auto& r : server_->requests()) n += r.route == route;
        return n;
    }

  private:
    std::filesystem::path root_;
    std::unique_ptr<wexa_home::Server> server_;
    std::string base_;
    net::Tables tables_;
    net::Endpoints endpoints_;
    std::vector<Device> devices_;
};

}  // namespace wexa_client::testing
