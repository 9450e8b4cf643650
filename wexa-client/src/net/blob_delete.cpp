/*
 * Deletes a blob by a signed request; any 2xx or a 404 counts as done.
 */
#include "wexa-client/src/net/net.hpp"

namespace wexa_client::net {

Status Api::blob_delete(std::string_view blob_id) const {
    WEXA_TRY(Response r, request("DELETE", "/v1/blobs/" + path_segment(blob_id)));
    if ((r.status >= 200 && r.status <= 299) || r.status == 404) return {};
    return fail(status_error(r));
}

}  // namespace wexa_client::net
