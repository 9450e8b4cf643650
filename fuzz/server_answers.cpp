// Arbitrary bytes as the body of a home-server answer under a few statuses: the home key document, the
// login and attestation answers, the key-transparency lookups and the error details must read or fail
// cleanly, never crash; a declared length reads as a number within its cap + 1, or not at all.
#include <cstdlib>

#include "wexa-base/src/json.hpp"
#include "wexa-client/src/net/login_answer.hpp"
#include "wexa-client/src/net/single_hop.hpp"
#include "wexa-client/src/records/kt/state.hpp"
#include "wexa-proto/src/encoding.hpp"
#include "wexa-proto/src/wire.hpp"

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
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (std::size_t cap : {std::size_t{0}, std::size_t{8388608}, SIZE_MAX - 1})
        if (auto n = net::declared_length(text, cap); n && *n > cap + 1) std::abort();
    return 0;
}
