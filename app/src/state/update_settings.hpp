// Build settings of the update engine: the update server's base URL, the update-signing public
// key (base64 of a minisign public-key file), whether this is a development build and whether it is
// one for a distribution package.
#pragma once

#include <string_view>

namespace wexa_app_lib::updates {

extern const std::string_view kUpdateBase;
extern const std::string_view kUpdatePubkey;
extern const bool kDevelopmentBuild;
extern const bool kPackageBuild;

}  // namespace wexa_app_lib::updates
