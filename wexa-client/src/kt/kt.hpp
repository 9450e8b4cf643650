// The client's side of the key-transparency log: the witness policy from the endpoint tables.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "wexa-client/src/net/net.hpp"
#include "wexa-kt/src/witness.hpp"

namespace wexa_client::kt {

// The configured witnesses that are usable keys under their own key id; none when no pair is. A quorum
// of 0 means 1, one above the usable keys means all of them.
std::optional<wexa_kt::WitnessPolicy> policy(const std::vector<net::Witness>& witnesses,
                                             std::uint64_t quorum);

}  // namespace wexa_client::kt
