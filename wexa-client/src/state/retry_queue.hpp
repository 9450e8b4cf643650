// One round over a stored queue of requests from other devices, each with its own bounded tries.
#pragma once

#include <cstdint>
#include <iterator>
#include <utility>
#include <vector>

#include "wexa-client/src/records/error.hpp"
#include "wexa-client/src/records/ui_event.hpp"

namespace wexa_client {

// Each request is tried once: done, it gives its event if any; a passing fault (network, conflict)
// keeps it with one more try, up to `max_tries`; any other failure ends it through `refused`.
// Requests queued while the round ran stay behind the kept ones.
template <class Request, class Attempt, class Refused>
std::vector<UiEvent> retry_round(std::vector<Request>& queue, std::uint8_t max_tries, Attempt&& attempt,
                                 Refused&& refused) {
    std::vector<Request> round = std::exchange(queue, {});
    std::vector<Request> kept;
    std::vector<UiEvent> events;
    for (auto& r : round) {
        auto done = attempt(r);
        if (done) {
            if (*done) events.push_back(std::move(**done));
            continue;
        }
        const Error& e = done.error();
        if ((e.is<Error::Network>() || e.is<Error::Conflict>()) && r.tries + 1 <= max_tries) {
            ++r.tries;
            kept.push_back(std::move(r));
            continue;
        }
        refused(r, e);
    }
    kept.insert(kept.end(), std::make_move_iterator(queue.begin()), std::make_move_iterator(queue.end()));
    queue = std::move(kept);
    return events;
}

}  // namespace wexa_client
