// The layer's error type declared, with its result aliases, for headers that only name them; the type
// itself is in error.hpp.
#pragma once

#include "wexa-base/src/result.hpp"

namespace wexa_core {

class Error;

template <class T>
using Result = wexa_base::Result<T, Error>;
using Status = wexa_base::Result<void, Error>;

}  // namespace wexa_core
