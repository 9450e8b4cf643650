// Requests to join a team through a 1:1 conversation with a member.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace wexa_client {
struct Inner;
}

namespace wexa_client::team_asks {

// The other person of an active two-member direct conversation; none for anything else.
std::optional<std::string> direct_peer(const Inner& inner, std::string_view conversation);

}  // namespace wexa_client::team_asks
