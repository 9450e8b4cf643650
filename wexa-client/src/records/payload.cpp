#include "wexa-client/src/records/payload.hpp"

#include "wexa-base/src/json.hpp"

namespace wexa_client {

wexa_base::Bytes write_payload(const Payload& p) {
    return wexa_base::to_bytes(json::write(p));
}

wexa_base::Result<Payload> read_payload(wexa_base::ByteView bytes) {
    return json::read<Payload>(wexa_base::as_text(bytes), kPayloadMaxDepth);
}

Result<std::optional<Payload>> receive_payload(wexa_base::ByteView bytes) {
    if (auto p = read_payload(bytes)) return std::optional<Payload>(std::move(p).value());
    // A second look as a generic value tells a payload this device cannot read from a text that is none.
    if (auto v = json::parse(wexa_base::as_text(bytes), kPayloadMaxDepth)) {
        if (const json::Value* t = v->find("t"); t && t->is_string()) return std::optional<Payload>();
    }
    return fail(Error::Protocol{"unknown message format"});
}

}  // namespace wexa_client
