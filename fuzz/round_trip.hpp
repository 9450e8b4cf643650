// Shared by the record fuzz targets: whatever reads must write text that reads back to the same record.
#pragma once

#include <cstdlib>
#include <string_view>

#include "wexa-base/src/json.hpp"

namespace wexa_fuzz {

template <class T>
void round_trip(std::string_view text) {
    auto rec = wexa_base::json::read<T>(text);
    if (!rec) return;
    auto back = wexa_base::json::read<T>(wexa_base::json::write(*rec));
    if (!back || !(*back == *rec)) std::abort();
}

}  // namespace wexa_fuzz
