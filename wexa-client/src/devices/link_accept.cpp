// Linking on the new device: answering the existing device's QR text with a sealed request, and
// fetching, joining and importing the state bundle once the link is confirmed there.
#include <fmt/format.h>

#include "wexa-base/src/encoding.hpp"
#include "wexa-base/src/json.hpp"
#include "wexa-client/src/devices/link_job.hpp"
#include "wexa-client/src/net/net.hpp"
#include "wexa-client/src/records/devices/bundle.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-core/src/conversation.hpp"
#include "wexa-proto/src/encoding.hpp"
#include "wexa-proto/src/identity.hpp"

namespace wexa_client {

namespace {

// In seconds: ten minutes for the request at the server, and one day for the pending link kept on
// this device.
constexpr std::uint64_t kRequestLife = 600;
constexpr std::uint64_t kIncomingLife = 86'400;

}  // namespace

// Answers an offer in four steps: check that it comes from the same account, make a key for this
// link, leave the sealed request at the server, and remember the pending link for link_finish. In
// the names, a stands for the existing device and b for this one.
Result<std::string> Inner::link_accept(std::string_view qr) {
    WEXA_TRY(link::Qr offer, link::parse_qr(qr));
    const std::string me = my_account();
    // An offer from another account's device is refused here, before a key is made or anything is
    // sent. An id that yields no account is refused too.
    if (auto account = wexa_proto::account_of(offer.device); !account || *account != me)
        return fail(Error::Security{fmt::format("{} is not a device of {}", offer.device, me)});
    WEXA_TRY(auto a_enrolled, own_device_attestation(offer.device));
    // A fresh key for each accepted offer. Its secret half is stored with the pending link,
    // because link_finish needs it to open the chunks, possibly after a restart.
    auto key = wexa_drop::DropKey::generate();
    if (!key) return fail(Error::Crypto{key.error().to_string()});
    const std::string b_public = wexa_proto::b64(key->public_key());
    const link::Request request{1, offer.link_id, attestation, b_public};
    auto a_public = wexa_proto::unb64(offer.public_b64);
    if (!a_public) return fail(Error::from_protocol(a_public.error()));
    const std::string text = wexa_base::json::write(request);
    auto envelope = wexa_drop::seal(*a_public, wexa_base::as_bytes(text), wexa_proto::now() + kRequestLife);
    if (!envelope) return fail(Error::Crypto{envelope.error().to_string()});
    // Done before the pending link is recorded, so a failed put leaves an earlier pending link in
    // place.
    WEXA_TRY_VOID(net::drop_put(api.base(), offer.link_id, *envelope, kRequestLife));
    // Built from the link id and what each side brought to the exchange, both public keys
    // included.
    std::string code = link::code(offer.link_id, a_enrolled.first, attestation, offer.public_b64, b_public);
    link.incoming = link::Incoming{offer.link_id, wexa_proto::b64(key->secret_view()), b_public, offer.device,
                                   wexa_proto::now() + kIncomingLife};
    WEXA_TRY_VOID(save());
    return code;
}

// Meant to be called repeatedly. Each call fetches from chunk 0 and keeps nothing of an incomplete
// bundle, so Waiting leaves the pending link as it was.
Result<link::LinkStatus> Inner::link_finish() {
    using State = link::LinkStatus::State;
    if (!link.incoming) return link::LinkStatus{State::Expired};
    if (wexa_proto::now() > link.incoming->expires) {
        // Dropped and saved, so later calls report Expired at the test above.
        link.incoming.reset();
        WEXA_TRY_VOID(save());
        return link::LinkStatus{State::Expired};
    }
    const link::Incoming incoming = *link.incoming;
    WEXA_TRY(auto key, link::drop_key_of(incoming.secret, incoming.public_));
    std::string text;
    // The real count is known only from the first chunk, so the loop starts with a total of 1. If
    // chunk 0 says 3, the loop goes on to chunks 1 and 2.
    std::uint16_t total = 1;
    for (std::uint16_t i = 0; i < total; ++i) {
        WEXA_TRY(auto drop, net::drop_get(api.base(), link::chunk_id(incoming.link_id, i)));
        // Any absent chunk means waiting, also in the middle, since the other device may still be
        // putting them.
        if (!drop) return link::LinkStatus{State::Waiting};
        auto opened = wexa_drop::open(key, *drop, wexa_proto::now());
        if (!opened) return fail(Error::Security{"link bundle: " + opened.error().to_string()});
        WEXA_TRY(link::Chunk chunk, link::parse_chunk(*opened, i));
        // Every chunk must be a slice of the same text as the first.
        if (i > 0 && chunk.total != total) return fail(Error::Protocol{"link bundle order"});
        total = chunk.total;
        text.append(wexa_base::as_text(chunk.slice));
    }
    auto bundle = wexa_base::json::read<link::Bundle>(text);
    if (!bundle) return fail(Error::Protocol{"link bundle"});
    if (bundle->v != 1) return fail(Error::Protocol{"link bundle version"});
    auto [conversations_in, added] = import_bundle(std::move(bundle).value());
    // Cleared only after the import, and saved together with it. If the process stops before the
    // save, the link is still pending and can be finished again.
    link.incoming.reset();
    WEXA_TRY_VOID(save());
    return link::LinkStatus{State::Done, conversations_in, added};
}

}  // namespace wexa_client
