// Desktop notifications through the freedesktop notification service on the D-Bus session bus.
#pragma once

#include <string>
#include <string_view>

#include "wexa-base/src/result.hpp"

namespace wexa_app_lib::desktop {

inline constexpr std::string_view kSoundName = "message-new-instant";

// Sends one Notify call to "org.freedesktop.Notifications" on the bus at `bus_address` (empty: the
// session bus of the environment). `loud` asks for the sound "message-new-instant". The failure
// text is the bus's own.
wexa_base::Status notify(std::string_view bus_address, const std::string& title, const std::string& body,
                         bool loud);

}  // namespace wexa_app_lib::desktop
