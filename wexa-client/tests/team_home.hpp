// Signed-in devices for the conversation and team tests, with the helpers they share.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "wexa-client/src/records/conversation.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-client/tests/home_clients.hpp"

namespace wexa_client::testing {

// The system lines a device holds in a conversation, in order.
inline std::vector<std::string> system_lines(const Client& c, const std::string& id) {
    std::vector<std::string> out;
    auto g = c.lock();
    if (auto it = g->messages.find(id); it != g->messages.end())
        for (const auto& m : it->second)
            if (m.system) out.push_back(*m.system);
    return out;
}

class TeamHome : public HomeClients {
  protected:
    // Rounds until the inboxes are empty (at most a few).
    static void settle(std::vector<Client>& clients, int rounds = 3) {
        for (int round = 0; round < rounds; ++round)
            for (auto& c : clients) {
                auto r = c.sync(0);
                EXPECT_TRUE(r.ok()) << r.error().to_string();
            }
    }
    static std::vector<std::string> lines(const Client& c, const std::string& id) {
        return system_lines(c, id);
    }
    static std::optional<ConversationInfo> record(const Client& c, const std::string& id) {
        auto g = c.lock();
        auto it = g->conversations.find(id);
        if (it == g->conversations.end()) return std::nullopt;
        return it->second;
    }
};

}  // namespace wexa_client::testing
