// Decorations of a message: the quote reference of a reply and one account's reaction.
#pragma once

#include "wexa-base/src/json_fields.hpp"

#include <cstdint>
#include <string>

namespace wexa_client::rich {

namespace json = wexa_base::json;

struct ReplyRef {
    std::string id;
    std::string from;
    std::string preview;

    WEXA_JSON_OUT_OF_LINE(ReplyRef);
    bool operator==(const ReplyRef&) const = default;
};

struct Reaction {
    std::string emoji;
    std::uint64_t ts = 0;

    WEXA_JSON_OUT_OF_LINE(Reaction);
    bool operator==(const Reaction&) const = default;
};

}  // namespace wexa_client::rich
