// The one signed request path, for the Api members that send other bodies than JSON.
#pragma once

#include "wexa-client/src/net/net.hpp"

namespace wexa_client::net {

// Signs and sends; the content type goes out only with a body.
Result<Response> signed_request(const Api& api, std::string_view method, std::string_view path,
                                std::optional<wexa_base::ByteView> body, std::string_view content_type,
                                std::size_t limit);

}  // namespace wexa_client::net
