// The ordering tag of a commit sent on the ordered-commit path, apart from the other wire records
// (wire.hpp) for the API declarations that take it.
#pragma once

#include <cstdint>

#include "wexa-base/src/bytes.hpp"
#include "wexa-base/src/json_fields.hpp"

namespace wexa_proto {

struct CommitSeq {
    wexa_base::Bytes group;  // the MLS group id
    std::uint64_t epoch{};   // the epoch the commit leaves
    WEXA_JSON_OUT_OF_LINE(CommitSeq);
    bool operator==(const CommitSeq&) const = default;
};

}  // namespace wexa_proto
