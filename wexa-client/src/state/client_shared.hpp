// What every copy of a client handle shares: the lock and the state behind it, and the downloads in
// progress. Only the files that build a client or manage its downloads include this.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "wexa-base/src/runtime.hpp"
#include "wexa-client/src/state/client.hpp"
#include "wexa-client/src/state/inner.hpp"

namespace wexa_client {

struct Client::Shared {
    // Out of line, so that a file which includes this header does not build the state's moves.
    explicit Shared(Inner i);
    wexa_base::rt::FairMutex mu;
    Inner inner;
    // One download per blob id; the mutex of a blob lives while someone downloads it.
    std::mutex fetch_mu;
    std::map<std::string, std::weak_ptr<std::mutex>> fetching;
};

}  // namespace wexa_client
