// Requests to paths that only the home itself may serve: a redirect is never followed, its answer
// comes back as it is. Kept apart from net.hpp, which nearly every file includes.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "wexa-client/src/net/net.hpp"

namespace wexa_client::net {

// Sends one request on a connection of its own, with the client's profile and agent.
wexa_base::Result<Response, HttpError> send_unfollowed(const HttpClient& client, Request request);

// A Content-Length value: its digits as a number, saturated at cap + 1; none when it is not digits.
std::optional<std::size_t> declared_length(std::string_view value, std::size_t cap);

}  // namespace wexa_client::net
