// Channel bookmarks: links and files pinned under a conversation's header, shared with its members.
// Removals are kept as records (`on` false), and of two copies the one with the larger `ts` wins.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "wexa-base/src/json_fields.hpp"

namespace wexa_client::findings {

inline constexpr std::size_t kMaxLive = 50;    // live bookmarks per conversation
inline constexpr std::size_t kMaxItems = 100;  // records per payload
inline constexpr std::size_t kMaxTitle = 80;   // characters
inline constexpr std::size_t kMaxUrl = 2048;   // bytes

struct Bookmark {
    std::string id;
    std::string title;
    std::optional<std::string> url;
    std::optional<std::string> message;
    bool on = true;
    std::string by;
    std::uint64_t ts = 0;  // Unix ms of the last change

    WEXA_JSON_OUT_OF_LINE(Bookmark);
    static constexpr bool json_array_form = false;
    // An id, a one-line title of 1..80 characters, and exactly one of an http(s) link or a message id.
    bool valid() const;
    bool operator==(const Bookmark&) const = default;
};

}  // namespace wexa_client::findings
