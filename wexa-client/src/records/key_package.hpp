// What the key-package top-up remembers between runs, inside the rich state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "wexa-base/src/json_fields.hpp"

namespace wexa_client::rich {

struct KeyPackageStock {
    std::uint64_t last_top_up = 0;  // Unix ms of the last successful top-up; 0: none yet
    std::uint64_t last_upload = 0;  // Unix ms of the last accepted upload of new packages; 0: none yet
    // Base64 of packages saved with their private keys whose upload has not been answered yet; the
    // server may hold them already, and a Welcome may still arrive for one.
    std::vector<std::string> unpublished;

    WEXA_JSON_OUT_OF_LINE(KeyPackageStock);
    bool operator==(const KeyPackageStock&) const = default;
};

}  // namespace wexa_client::rich
