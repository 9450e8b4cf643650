// Wiping the texts and buffers that carried a secret on its way from the page, before they are freed.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include "wexa-base/src/bytes.hpp"
#include "wexa-crypto/src/secret.hpp"
#include "wexa-crypto/src/wipe.hpp"

namespace wexa_app_lib {

using wexa_crypto::wipe;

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
