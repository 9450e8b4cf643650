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

    static constexpr auto json_fields() {
        using json::defaulted;
        using D = DirEntry;
        return std::tuple{json::required("id", &D::id),        json::required("name", &D::name),
                          defaulted("topic", &D::topic),       defaulted("public", &D::public_),
                          defaulted("archived", &D::archived), defaulted("default", &D::default_),
                          defaulted("members", &D::members),   json::required("ts", &D::ts)};
    }
    bool operator==(const DirEntry&) const = default;

    // An entry that came from outside, read and checked; its stamp is capped at `now` (team.cpp).
    static std::optional<DirEntry> received(const json::Value& v, std::uint64_t now);
    // Whether this entry replaces `other` for the same channel: newer stamp, then greater JSON text.
    bool beats(const DirEntry& other) const;
    // Equal in everything but `ts`.
    bool same_content(const DirEntry& other) const;
};

}  // namespace wexa_client::team
