// Teams between real devices on the test home, all on one manual clock: a team's group made with its
// derived id and a genesis appended, rounds until the inboxes are empty, and readers of what a device
// holds and of what was last sent.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "wexa-base/src/encoding.hpp"
#include "wexa-base/src/json.hpp"
#include "wexa-client/src/records/conversations/meta.hpp"
#include "wexa-client/src/records/payload.hpp"
#include "wexa-client/src/records/team/log.hpp"
#include "wexa-client/src/records/ui_event.hpp"
#include "wexa-client/src/state/client.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-client/tests/clocked_home.hpp"
#include "wexa-client/tests/team_home.hpp"
#include "wexa-core/src/conversation.hpp"
#include "wexa-core/src/error.hpp"
#include "wexa-proto/src/encoding.hpp"

namespace wexa_client::testing {

class TeamLive : public ClockedHomeClients {
  protected:
    static constexpr std::uint64_t kStart = 1'790'000'000'000ULL;
    static constexpr std::string_view kSend = "POST /v1/send";
    static constexpr std::string_view kSealed = "POST /v1/sealed/send";

    TeamLive() : ClockedHomeClients(kStart) {}

    static std::string account(const Client& c) { return c.account(); }

    // A team of `owner` with the accounts' devices, its genesis appended by `owner`; the team id.
    std::string make_team(const Client& owner, const std::vector<std::string>& accounts,
                          std::string name = "Crew") {
        auto g = owner.lock();
        const std::string nonce = rand_hex(16);
        const auto raw = team_log::team_id_for(g->api.device_id(), g->api.key().public_b64(), nonce);
        wexa_base::Bytes gid(raw.begin(), raw.end());
        auto made =
            g->start_with_id(accounts, name, gid, workspace::MetaChange{.kind = workspace::ConvKind::team});
        EXPECT_TRUE(made.ok()) << made.error().to_string();
        if (!made) return {};
        auto genesis = g->append(*made, team_log::Op{team_log::Op::Genesis{nonce, name, ""}});
        EXPECT_TRUE(genesis.ok()) << genesis.error().to_string();
        return *made;
    }

    // Rounds over every client until the inboxes are empty (a few at most).
    static void settle(const std::vector<const Client*>& clients, int rounds = 3) {
        for (int r = 0; r < rounds; ++r)
            for (const auto* c : clients) {
                auto done = c->sync(0);
                EXPECT_TRUE(done.ok()) << done.error().to_string();
            }
    }

    static std::vector<std::string> lines(const Client& c, const std::string& id) {
        return system_lines(c, id);
    }

    static team_log::TeamLog log_of(const Client& c, const std::string& team) {
        auto g = c.lock();
        auto it = g->teams.log.logs.find(team);
        return it == g->teams.log.logs.end() ? team_log::TeamLog{} : it->second;
    }

    static std::optional<team_log::Body> head_body(const Client& c, const std::string& team) {
        auto log = log_of(c, team);
        if (log.chain.empty()) return std::nullopt;
        return team_log::body_of(log.recs.at(log.chain.back()));
    }

    // A record of the team signed by device `c` with its own key and attestation; `tweak` may change
    // the body before it is written and signed.
    static team_log::SignedRecord signed_by(const Client& c, const std::string& team, std::string prev,
                                            team_log::Op op, std::uint64_t ts,
                                            const std::function<void(team_log::Body&)>& tweak = {}) {
        auto g = c.lock();
        team_log::Body b;
        b.team = team;
        b.prev = std::move(prev);
        b.by = g->api.device_id();
        b.att = g->attestation;
        b.ts = ts;
        b.op = std::move(op);
        if (tweak) tweak(b);
        const wexa_base::Bytes seed(g->api.key().secret().begin(), g->api.key().secret().end());
        return *team_log::sign_record(team_log::write_body(b), seed);
    }

    static std::vector<json::Value> values(const std::vector<team_log::SignedRecord>& recs) {
        std::vector<json::Value> out;
        for (const auto& r : recs) out.push_back(json::to_value(r));
        return out;
    }

    // A payload handed to `c` as the dispatch would, from the device `sender` or, for an account, from
    // its first device in the team's group.
    static Result<std::vector<UiEvent>> feed(const Client& c, const std::string& team,
                                             std::string_view sender,
                                             const std::vector<team_log::SignedRecord>& recs,
                                             bool want = false) {
        auto g = c.lock();
        std::string from(sender);
        if (from.find('/') == std::string::npos)
            if (auto group = g->device.conversation(wexa_base::unhex(team).value_or(wexa_base::Bytes{})))
                for (const auto& d : group->members())
                    if (d.starts_with(from + "/")) {
                        from = d;
                        break;
                    }
        return g->on_team_log(team, from, values(recs), want);
    }

    static std::vector<std::string> kinds(const std::vector<UiEvent>& events) {
        std::vector<std::string> out;
        for (const auto& e : events) {
            auto v = json::to_value(e);
            out.push_back(v.find("kind") ? v.find("kind")->as_string() : "?");
        }
        return out;
    }

    // The base64 ciphertexts of the application messages sent so far, sealed or signed, in order.
    std::vector<std::string> app_payloads() {
        std::vector<std::string> out;
        for (const auto& r : server().requests()) {
            if (r.route != kSend && r.route != kSealed) continue;
            auto v = json::parse(r.body);
            if (!v) continue;
            if (const auto* c = v->find("commit"); c && !c->is_null()) continue;
            if (const auto* p = v->find("payload"); p && p->is_string()) out.push_back(p->as_string());
        }
        return out;
    }

    // Application messages sent so far; a fallback of the same message counts once.
    std::size_t sends() {
        auto all = app_payloads();
        return std::set<std::string>(all.begin(), all.end()).size();
    }

    // The plaintext of the last application message sent, read by `reader` (whose group then counts
    // it as received).
    std::optional<std::string> last_sent(const Client& reader, const std::string& conversation) {
        auto all = app_payloads();
        std::optional<wexa_base::Bytes> payload;
        if (!all.empty())
            if (auto b = wexa_proto::unb64(all.back())) payload = *b;
        if (!payload) return std::nullopt;
        auto g = reader.lock();
        auto group = g->device.conversation(wexa_base::unhex(conversation).value());
        if (!group) return std::nullopt;
        auto got = group->receive_with_sender(g->device, *payload);
        if (!got) return std::nullopt;
        const auto* app = std::get_if<wexa_core::Event::Application>(&got->first.value);
        if (!app) return std::nullopt;
        return wexa_base::to_string(app->data);
    }
};

}  // namespace wexa_client::testing
