/*
 * Overwrites strings, alone or nested in a parsed JSON value, through the byte-span wipe, and
 * leaves them empty.
 */
#include "wexa-crypto/src/wipe.hpp"

#include "wexa-crypto/src/secret.hpp"

namespace wexa_crypto {

void wipe(std::string& text) noexcept {
    // Brings spare bytes, which may hold older text, inside size().
    text.resize(text.capacity());
    wipe(std::span<std::uint8_t>{reinterpret_cast<std::uint8_t*>(text.data()), text.size()});
    text.clear();
}

void wipe_strings(wexa_base::json::Value& v) noexcept {
    if (v.is_string()) {
        wipe(v.as_string());
    } else if (v.is_array()) {
        for (auto& item : v.as_array()) wipe_strings(item);
    } else if (v.is_object()) {
        for (auto& m : v.as_object()) wipe_strings(m.value);
    }
}

}  // namespace wexa_crypto
