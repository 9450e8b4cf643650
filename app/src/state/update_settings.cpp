#include "app/src/state/update_settings.hpp"

// The build passes these; the defaults are the release settings. The secret half of the key is
// kept off this repository by whoever signs releases.
#ifndef WEXA_UPDATE_BASE
#define WEXA_UPDATE_BASE "https://updates.wexa.example/updates"
#endif
#ifndef WEXA_UPDATE_PUBKEY
#define WEXA_UPDATE_PUBKEY                                                                                   \
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IDgyMDI5NkM5NTExNkY1NjgKUldSbzlSWlJ5WllDZ2dPY2h2TV" \
    "Bv"                                                                                                     \
    "WWVyQlRaWGhnVGtUaUJXdjFNaGlNQ1RRZWlOZGZ3TjV5NDUK"
#endif
#ifndef WEXA_DEVELOPMENT_BUILD
#define WEXA_DEVELOPMENT_BUILD 0
#endif
#ifndef WEXA_PACKAGE_BUILD
#define WEXA_PACKAGE_BUILD 0
#endif

namespace wexa_app_lib::updates {

const std::string_view kUpdateBase = WEXA_UPDATE_BASE;
const std::string_view kUpdatePubkey = WEXA_UPDATE_PUBKEY;
const bool kDevelopmentBuild = WEXA_DEVELOPMENT_BUILD != 0;
const bool kPackageBuild = WEXA_PACKAGE_BUILD != 0;

}  // namespace wexa_app_lib::updates
