// The small command bodies that need neither the client nor the window: word suggestions for the
// recovery phrase, the virtual-camera setting and the call support report.
#pragma once

#include "app/src/channel/commands.hpp"

namespace wexa_app_lib {

void attach_local_bodies(commands::Dispatcher& d);

}  // namespace wexa_app_lib
