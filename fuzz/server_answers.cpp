// Arbitrary bytes as the body of a home-server answer under a few statuses: the home key document, the
// login and attestation answers, the key-transparency lookups and the error details must read or fail
// cleanly, never crash.
#include "wexa-client/src/kt/state.hpp"
#include "wexa-client/src/net/login_answer.hpp"
#include "wexa-proto/src/encoding.hpp"

namespace net = wexa_client::net;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    for (std::uint16_t status : {200, 401, 500}) {
        net::Response r;
        r.status = status;
        r.body.assign(data, data + size);
        (void)net::error_detail(r);
        (void)net::status_error(r).to_string();
        (void)net::decode<wexa_proto::SignedAttestation>(r);
        (void)net::decode<wexa_proto::HomeKeys>(r);
        (void)wexa_proto::read_json<wexa_proto::HomeKeys>(wexa_base::ByteView(r.body));
        (void)net::login_answer(r);
        (void)net::decode<std::vector<wexa_client::kt::LeafItem>>(r);
        (void)net::decode<wexa_client::kt::IndexAnswer>(r);
    }
    return 0;
}
