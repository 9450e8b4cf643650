// The servers a new or opened client talks to: the built-in tables with the environment's
// overrides ("WEXA_API" and every "WEXA_HOME_<SUFFIX>"). Read anew at every call.
#pragma once

#include <span>
#include <string>

#include "wexa-client/src/net/net.hpp"

namespace wexa_app_lib {

// From `env` ("NAME=value" entries in environment order); the anchors of overridden homes are
// dropped and witnesses exist only for the built-in API base.
wexa_client::net::Endpoints endpoints_from(
    std::span<const std::string> env,
    const wexa_client::net::Tables& tables = wexa_client::net::builtin_tables());

// endpoints_from the process environment. Never fails.
wexa_client::net::Endpoints endpoints();

}  // namespace wexa_app_lib
