// Arbitrary bytes to the attestation and wire-record readers: every read must fail cleanly or give a record
// that writes and reads back to itself; verifying must return a value or an error, never crash. The bytes
// are also signed as an attestation body so the checks after the signature see them too.
#include <cstdlib>

#include "wexa-base/src/json.hpp"
#include "wexa-crypto/src/ed25519.hpp"
#include "wexa-proto/src/attestation.hpp"
#include "wexa-proto/src/encoding.hpp"
#include "wexa-proto/src/identity.hpp"
#include "wexa-proto/src/wire.hpp"

namespace wp = wexa_proto;

namespace {

const wexa_crypto::ed25519::KeyPair& home_key() {
    static const auto pair = std::move(wexa_crypto::ed25519::from_seed(wexa_base::Bytes(32, 0x07)).value());
    return pair;
}

template <class T>
void round_trip(std::string_view text) {
    const auto r = wp::read_json<T>(text);
    if (!r.ok()) return;
    const auto again = wp::read_json<T>(wp::write_json(*r));
    if (!again.ok() || !(*again == *r)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    round_trip<wp::Sent>(text);
    round_trip<wp::SealedSent>(text);
    round_trip<wp::Uploaded>(text);
    round_trip<wp::Devices>(text);
    round_trip<wp::Claimed>(text);
    round_trip<wp::Inbox>(text);
    round_trip<wp::CallToken>(text);
    round_trip<wp::HomeKeys>(text);
    round_trip<wp::HomeKeysCache>(text);
    round_trip<wp::Attestation>(text);

    const wp::HomeKeys keys{"acme.org", {{"k1", wp::b64(home_key().pub)}}};
    const auto envelope = wp::read_json<wp::SignedAttestation>(text);
    if (envelope.ok()) {
        (void)envelope->verify(keys, 1'700'000'000);
        (void)envelope->unverified_home();
    }
    const auto sig = wexa_crypto::ed25519::sign(home_key().seed, wp::attestation_signed_bytes(text));
    const wp::SignedAttestation signed_body{std::string(text), "k1", wp::b64(sig.value())};
    const auto att = signed_body.verify(keys, 1'700'000'000);
    if (att.ok() && !wp::parse_device(att->device_id()).ok()) std::abort();
    (void)signed_body.unverified_home();
    (void)wp::quoted_form(text);
    return 0;
}
