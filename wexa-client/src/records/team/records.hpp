// One channel of a team's directory, as published by a member.
#pragma once

#include "wexa-base/src/json_fields.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace wexa_client::team {

namespace json = wexa_base::json;

struct DirEntry {
    std::string id;
    std::string name;
    std::string topic;
    bool public_ = false;
    bool archived = false;
    bool default_ = false;
    std::uint32_t members = 0;
    std::uint64_t ts = 0;

    WEXA_JSON_OUT_OF_LINE(DirEntry);
    bool operator==(const DirEntry&) const = default;

    // An entry that came from outside, read and checked; its stamp is capped at `now` (team.cpp).
    static std::optional<DirEntry> received(const json::Value& v, std::uint64_t now);
    // Whether this entry replaces `other` for the same channel: newer stamp, then greater JSON text.
    bool beats(const DirEntry& other) const;
    // Equal in everything but `ts`.
    bool same_content(const DirEntry& other) const;
};

}  // namespace wexa_client::team
