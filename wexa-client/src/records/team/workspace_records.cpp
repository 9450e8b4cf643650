/*
 * Reads and writes a mute time so that a value of the wrong type or sign becomes absent instead of
 * an error.
 */
#include "wexa-client/src/records/team/workspace_records.hpp"
#include "wexa-base/src/json.hpp"

#include <cmath>
#include <limits>

namespace wexa_client::workspace {

std::optional<std::uint64_t> mute_de(const json::Value& v) {
    if (!v.is_number()) return std::nullopt;
    const auto& n = v.as_number();
    switch (n.kind) {
        case json::Number::Kind::unsigned_int:
            return n.u;
        case json::Number::Kind::negative_int:
            return std::nullopt;
        case json::Number::Kind::floating:
            // NaN must go first: it fails both comparisons and would reach the cast, which is
            // undefined for it.
            if (!std::isfinite(n.d) || n.d < 0) return std::nullopt;
            // 2^64 and above saturate; the comparison is exact because 2^64 is a double.
            if (n.d >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
            // Drops the fraction, so 1500.9 gives 1500.
            return static_cast<std::uint64_t>(n.d);
    }
    return std::nullopt;
}

void MuteDe::write(json::Writer& w, const std::optional<std::uint64_t>& v) {
    if (v)
        w.u64(*v);
    else
        w.null();
}

wexa_base::Status MuteDe::read(const json::Value& v, std::optional<std::uint64_t>& out) {
    // Overwrites any earlier value, also with absent.
    out = mute_de(v);
    return {};
}

}  // namespace wexa_client::workspace
