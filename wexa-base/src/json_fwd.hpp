// The JSON names a declaration needs: the value, member and writer types, the status of a read and
// the default nesting limit. The types themselves are in json_value.hpp.
#pragma once

#include <cstddef>

#include "wexa-base/src/result.hpp"

namespace wexa_base::json {

using Status = wexa_base::Status;

// Arrays and objects may nest this deep; the outermost value is level 1.
inline constexpr std::size_t default_max_depth = 127;

class Value;
struct Member;
class Writer;

}  // namespace wexa_base::json
