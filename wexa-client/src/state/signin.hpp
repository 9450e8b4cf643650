// Naming a new device at sign-in.
#pragma once

#include <string>
#include <string_view>

namespace wexa_client {

// The label's first 24 ASCII letters, digits and hyphens in lower case ("device" when none), then
// "-" and six random hex digits.
std::string device_name(std::string_view label);

}  // namespace wexa_client
