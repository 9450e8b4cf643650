// Wiping the texts and buffers that carried a secret on its way from the page, before they are freed.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include "wexa-base/src/bytes.hpp"
#include "wexa-crypto/src/secret.hpp"

namespace wexa_app_lib {

// Overwrites the whole allocation (within the capacity, so nothing is reallocated) and empties it.
inline void wipe(std::string& text) noexcept {
    text.resize(text.capacity());
    wexa_crypto::wipe({reinterpret_cast<std::uint8_t*>(text.data()), text.size()});
    text.clear();
}

inline void wipe(wexa_base::Bytes& bytes) noexcept {
    bytes.resize(bytes.capacity());
    wexa_crypto::wipe(bytes);
    bytes.clear();
}

// Every string value of a parsed body (keys are names, not secrets).
inline void wipe(nlohmann::json& j) noexcept {
    if (j.is_string()) {
        wipe(j.get_ref<std::string&>());
    } else if (j.is_structured()) {
        for (auto& e : j) wipe(e);
    }
}

}  // namespace wexa_app_lib
