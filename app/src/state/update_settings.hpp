// Build settings of the update engine: the update server's base URL, the update-signing public
// key (base64 of a minisign public-key file) and whether this is a development build.
#pragma once

#include <string_view>

namespace wexa_app_lib::updates {

extern const std::string_view kUpdateBase;
extern const std::string_view kUpdatePubkey;
extern const bool kDevelopmentBuild;

}  // namespace wexa_app_lib::updates
