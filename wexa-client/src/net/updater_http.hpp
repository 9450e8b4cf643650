// The updater's transport profile: its own user agent, a bound on the whole request, a bound on
// the time without any byte arriving, and a size cap. Included only by the updater.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "wexa-base/src/result.hpp"
#include "wexa-client/src/net/net.hpp"

namespace wexa_client::net {

struct UpdaterProfile {
    std::string agent;
    std::chrono::milliseconds total{0};  // the whole request; 0: no bound
    std::chrono::milliseconds stall{0};  // no byte for this long aborts; 0: no bound
    std::chrono::milliseconds connect{std::chrono::seconds(15)};
    std::size_t body_limit = kJsonAnswerLimit;
};

enum class Failure : std::uint8_t { TimedOut, Connect, Other };

struct UpdaterHttpError {
    Failure kind = Failure::Other;
    std::string text;
};

// One GET, redirects followed as for every other request. A failure while the body arrives (cut,
// stalled, past the cap) is an error too; a 2xx body past the cap sets `too_large` in the answer.
wexa_base::Result<Response, UpdaterHttpError> updater_get(const std::string& url,
                                                          const UpdaterProfile& profile);

}  // namespace wexa_client::net
