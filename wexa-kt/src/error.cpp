/*
 * Turns an error value into its display text and makes it printable with fmt. The formatter goes
 * through to_string(), so both ways give the same words.
 */
#include "wexa-kt/src/error.hpp"

#include <fmt/format.h>

namespace wexa_kt {

std::string Error::to_string() const {
    // The branch is picked at compile time for each alternative. The final else serves
    // IndexOutOfRange; a new alternative without its own branch would land there too, and compile
    // only if it has a member called index.
    return std::visit(
        [](const auto& e) -> std::string {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, NotAttestation>)
                return fmt::format("leaf is not a valid home attestation: {}", e.why);
            else if constexpr (std::is_same_v<T, InclusionFailed>)
                return "inclusion proof does not verify";
            else if constexpr (std::is_same_v<T, ConsistencyFailed>)
                return "consistency proof does not verify (log history diverged)";
            else if constexpr (std::is_same_v<T, Backwards>)
                return fmt::format("tree head went backwards: {} -> {}", e.old_size, e.new_size);
            else if constexpr (std::is_same_v<T, Quorum>)
                return fmt::format("not enough valid witness cosignatures: {} of {} required", e.valid,
                                   e.quorum);
            else if constexpr (std::is_same_v<T, UnknownWitness>)
                return fmt::format("unknown witness {}", e.key_id);
            else if constexpr (std::is_same_v<T, Encoding>)
                return fmt::format("encoding: {}", e.label);
            else
                return fmt::format("index {} out of range", e.index);
        },
        value_);
}

}  // namespace wexa_kt

// The base formatter has parsed the format spec, so width and alignment apply to the finished text
// as to any string.
fmt::format_context::iterator fmt::formatter<wexa_kt::Error>::format(const wexa_kt::Error& e,
                                                                     fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
}
