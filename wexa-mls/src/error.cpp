/*
 * Renders an Error as one line of text: a prefix chosen by its code, then its own text; the suite
 * case also prints the number as four hex digits.
 */
#include "wexa-mls/src/error.hpp"

#include <fmt/format.h>

namespace wexa_mls {

std::string to_string(const Error& e) {
    switch (e.code) {
        case Errc::Decode:
            return "decode: " + e.text;
        case Errc::Invalid:
            return "invalid: " + e.text;
        case Errc::Crypto:
            return "crypto: " + e.text;
        case Errc::Suite:
            return fmt::format("cipher suite 0x{:04x}: {}", e.suite, e.text);
        case Errc::State:
            return "state: " + e.text;
        case Errc::Storage:
            return "storage: " + e.text;
        case Errc::Limit:
            return "limit: " + e.text;
    }
    // Reached only when code holds none of the listed values.
    return e.text;
}

}  // namespace wexa_mls
