// The reading of the home login's answer, apart from its request so that it can be fuzzed.
#pragma once

#include "wexa-client/src/net/net.hpp"

namespace wexa_client::net {

// The bearer token of a login answer, whatever its status; its body is wiped afterwards.
Result<wexa_crypto::SecretBuffer> login_answer(Response& r);

}  // namespace wexa_client::net
