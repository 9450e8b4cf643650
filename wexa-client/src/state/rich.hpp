// The lenient field reader: a member whose value has the wrong shape takes its type's default instead of
// failing the whole record. Records name their lenient members with `wexa_base::json::lenient(...)` in their
// field table, which reads through the same rule.
#pragma once

#include "wexa-base/src/json.hpp"
#include "wexa-base/src/result.hpp"

#include <string_view>
#include <type_traits>

namespace wexa_client::rich {

// From a JSON value (owned or borrowed): T's strict reading, or T's default when that fails. Never fails.
template <class T, class V>
requires std::is_same_v<V, wexa_base::json::Value> T lenient(const V& v) {
    return wexa_base::json::lenient<T>(v);
}

// From JSON text: the text must parse (a syntax error or too deep nesting is returned unchanged); then as
// above.
template <class T>
wexa_base::Result<T> lenient(std::string_view text,
                             std::size_t max_depth = wexa_base::json::default_max_depth) {
    WEXA_TRY(auto v, wexa_base::json::parse(text, max_depth));
    return lenient<T>(v);
}

}  // namespace wexa_client::rich
