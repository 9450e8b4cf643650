// Devices enrolled at a test home, each with its own client state in a temporary directory, and MLS
// groups made between them directly (no conversation commands needed).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "wexa-base/src/encoding.hpp"
#include "wexa-base/src/json.hpp"
#include "wexa-base/src/log.hpp"
#include "wexa-base/src/runtime.hpp"
#include "wexa-client/src/state/client.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-client/tests/save_watch.hpp"
#include "wexa-client/tests/state_fixture.hpp"
#include "wexa-client/tests/trust_fixture.hpp"
#include "wexa-core/src/conversation.hpp"

namespace wexa_client::testing {

// File calls that can make saves fail, and that note the server's request count at each finished save.
class WatchedOps : public SaveWatch {
  public:
    std::function<std::size_t()> requests_so_far;
    std::vector<std::size_t> saved_at;
    std::atomic<bool> fail_save{false};
    // Fails the journal's writes too: a save that does not wait for the disk fails there.
    std::atomic<bool> fail_writes{false};

    bool finishing() override {
        if (fail_save) return false;
        if (requests_so_far) saved_at.push_back(requests_so_far());
        return true;
    }
    bool writing() override { return !fail_writes; }
};

class SendHome : public TrustHome {
  protected:
    struct Peer {
        // Kept by the fixture too: a job that still holds the state, and its compaction in the
        // background, may write through it after the test dropped its client.
        std::shared_ptr<WatchedOps> ops;
        std::unique_ptr<Inner> inner;
        std::string id;
    };

    // A device of `user` whose MLS signature key the home attests, with its state in its own directory.
    Peer peer(const std::string& user, const std::string& name) {
        std::string id = user + "@" + std::string(kHome) + "/" + name;
        auto device = wexa_core::Device::create(id);
        EXPECT_TRUE(device.ok());
        Enrolled e = enrol(user, name, wexa_proto::b64(device->signature_key()));
        auto ops = kept_ops_.emplace_back(std::make_shared<WatchedOps>());
        ops->requests_so_far = [this] { return server_->requests().size(); };
        auto dir = dirs_.emplace_back(std::make_unique<TempDir>())->path;
        auto inner = std::make_unique<Inner>(Inner{
            .device = std::move(device).value(),
            .api = *e.api,
            .endpoints = endpoints_,
            .vault = vault::Vault(dir, kVaultKey, ops.get()),
            .attestation = e.attestation,
        });
        return Peer{std::move(ops), std::move(inner), id};
    }

    void TearDown() override {
        EXPECT_TRUE(wexa_base::rt::jobs().wait_idle(std::chrono::seconds(30))) << "jobs still running";
        TrustHome::TearDown();
    }

    // A group made by `owner` with the others added and joined; the conversation record is stored on
    // every peer. Returns the conversation id.
    std::string group(Peer& owner, const std::vector<Peer*>& others) {
        auto g = owner.inner->device.create_conversation();
        EXPECT_TRUE(g.ok());
        if (!others.empty()) {
            std::vector<wexa_base::Bytes> kps;
            for (Peer* p : others) kps.push_back(p->inner->device.key_package().value());
            auto commit = g->add(owner.inner->device, kps);
            EXPECT_TRUE(commit.ok()) << fmt::format("{}", commit.error());
            EXPECT_TRUE(g->confirm(owner.inner->device).ok());
            for (Peer* p : others) EXPECT_TRUE(p->inner->device.join(*commit->welcome).ok());
        }
        std::string id = wexa_base::hex(g->id());
        for (Peer* p : all(owner, others)) record(*p->inner, id);
        return id;
    }

    static void record(Inner& inner, const std::string& id) {
        ConversationInfo c;
        c.id = id;
        c.active = true;
        c.kind = workspace::ConvKind::group;
        c.last_refresh = wexa_proto::now();
        inner.conversations[id] = c;
    }

    static std::vector<Peer*> all(Peer& first, const std::vector<Peer*>& rest) {
        std::vector<Peer*> v{&first};
        v.insert(v.end(), rest.begin(), rest.end());
        return v;
    }

    static wexa_core::Conversation open(Inner& inner, const std::string& id) {
        return inner.device.conversation(wexa_base::unhex(id).value()).value();
    }

    std::vector<wexa_home::LoggedRequest> log_of(std::string_view route) const {
        std::vector<wexa_home::LoggedRequest> out;
        for (auto& r : server_->requests())
            if (r.route == route) out.push_back(r);
        return out;
    }

    // The "to" device ids of a logged signed send.
    static std::vector<std::string> send_to(const wexa_home::LoggedRequest& r) {
        auto v = wexa_base::json::parse(r.body).value();
        std::vector<std::string> to;
        for (const auto& d : v.find("to")->as_array()) to.push_back(d.as_string());
        return to;
    }

    static constexpr std::string_view kSend = "POST /v1/send";
    static constexpr std::string_view kSealed = "POST /v1/sealed/send";
    static constexpr std::string_view kCaps = "POST /v1/sealed/caps";

    std::vector<std::unique_ptr<TempDir>> dirs_;
    std::vector<std::shared_ptr<WatchedOps>> kept_ops_;
};

// Everything written to standard output while `body` runs, log lines included.
inline std::string captured_log(const std::function<void()>& body) {
    ::testing::internal::CaptureStdout();
    body();
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
    std::fflush(stdout);
    return ::testing::internal::GetCapturedStdout();
}

}  // namespace wexa_client::testing
