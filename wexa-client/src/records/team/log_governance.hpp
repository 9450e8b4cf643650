// Which team governs a conversation, as the governance queries of the client state answer it
// (log_governance.cpp holds those queries).
#pragma once

#include <string>
#include <variant>

namespace wexa_client::team_log {

// The team's own group, or a channel registered in its log.
struct Gov {
    struct Team {
        std::string team;
        bool operator==(const Team&) const = default;
    };
    struct Channel {
        std::string team;
        std::string channel;
        bool operator==(const Channel&) const = default;
    };
    std::variant<Team, Channel> value;

    const std::string& team() const {
        return std::visit([](const auto& g) -> const std::string& { return g.team; }, value);
    }
    bool operator==(const Gov&) const = default;
};

}  // namespace wexa_client::team_log
