// Decorations of a message: the quote reference of a reply and one account's reaction.
#pragma once

#include "wexa-base/src/json_fields.hpp"

#include <cstdint>
#include <string>

namespace wexa_client::rich {

namespace json = wexa_base::json;

// Plain records for JSON storage, compared field by field. Both name all their fields as required,
// unlike the lenient members of the state that holds them.
struct ReplyRef {
    std::string id;
    std::string from;
    std::string preview;

    static constexpr auto json_fields() {
        return std::tuple{json::required("id", &ReplyRef::id), json::required("from", &ReplyRef::from),
                          json::required("preview", &ReplyRef::preview)};
    }
    bool operator==(const ReplyRef&) const = default;
};

struct Reaction {
    std::string emoji;
    // Milliseconds on the clock of now_ms. apply_reaction compares it to decide whether a change
    // is too old to take.
    std::uint64_t ts = 0;

    static constexpr auto json_fields() {
        return std::tuple{json::required("emoji", &Reaction::emoji), json::required("ts", &Reaction::ts)};
    }
    bool operator==(const Reaction&) const = default;
};

}  // namespace wexa_client::rich
