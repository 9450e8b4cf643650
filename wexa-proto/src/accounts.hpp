// The accounts behind device ids, for the places that read them from a group's member list.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wexa-proto/src/identity.hpp"

namespace wexa_proto {

// "user@home" of a device id, or "" for a text that is no device id.
inline std::string account_or_empty(std::string_view device_id) {
    auto a = account_of(device_id);
    return a ? std::move(a).value() : std::string();
}

// The accounts of these devices, sorted, each once; texts that are no device id are left out.
inline std::vector<std::string> accounts_of(const std::vector<std::string>& device_ids) {
    std::vector<std::string> out;
    for (const auto& d : device_ids)
        if (auto a = account_of(d)) out.push_back(std::move(a).value());
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

}  // namespace wexa_proto
