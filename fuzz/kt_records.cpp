// Arbitrary bytes to the key-transparency readers and checks: every read must fail cleanly or give a record
// that writes and reads back to itself, leaf bytes must read back as the attestation they were written
// from, and the proof checks, the witness check and the monitor must return, never crash.
#include <cstdlib>

#include "wexa-base/src/json.hpp"
#include "wexa-crypto/src/ed25519.hpp"
#include "wexa-kt/src/log.hpp"
#include "wexa-kt/src/monitor.hpp"
#include "wexa-kt/src/witness.hpp"
#include "wexa-proto/src/encoding.hpp"
#include "wexa-proto/src/wire.hpp"

namespace wp = wexa_proto;
namespace kt = wexa_kt;

namespace {

const wexa_crypto::ed25519::KeyPair& witness_key() {
    static const auto pair = std::move(wexa_crypto::ed25519::from_seed(wexa_base::Bytes(32, 0x11)).value());
    return pair;
}

template <class T>
wexa_base::Result<T> round_trip(std::string_view text) {
    auto r = wp::read_json<T>(text);
    if (!r.ok()) return r;
    const auto again = wp::read_json<T>(wp::write_json(*r));
    if (!again.ok() || !(*again == *r)) std::abort();
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const kt::TreeHead fixed{7, wp::b64(wexa_base::Bytes(32, 0x42))};

    if (const auto cosigned = round_trip<kt::CosignedTreeHead>(text); cosigned.ok()) {
        const kt::WitnessPolicy policy({witness_key().pub}, 1);
        (void)policy.check(*cosigned);
        kt::ClientLogView view(fixed, policy);
        (void)view.advance(*cosigned, kt::ConsistencyBundle{7, cosigned->head.size, ""});
        (void)kt::verify_consistency(fixed, cosigned->head, {7, cosigned->head.size, ""});
        (void)kt::verify_consistency(cosigned->head, fixed, {cosigned->head.size, 7, ""});
    }
    if (const auto head = round_trip<kt::TreeHead>(text); head.ok()) {
        (void)head->to_signed_bytes();
        (void)kt::cosign_bytes(*head, 1);
    }
    const kt::Leaf leaf{{"{}", "k1", "sig"}};
    if (const auto inc = round_trip<kt::InclusionBundle>(text); inc.ok()) {
        (void)kt::verify_inclusion(fixed, leaf, *inc);
        (void)kt::verify_inclusion({kt::kMaxTreeSize, fixed.root}, leaf, *inc);
    }
    if (const auto cons = round_trip<kt::ConsistencyBundle>(text); cons.ok()) {
        (void)kt::verify_consistency({cons->old_size, fixed.root}, {cons->new_size, fixed.root}, *cons);
        (void)kt::verify_consistency(fixed, {kt::kMaxTreeSize, fixed.root}, *cons);
    }
    if (const auto att = round_trip<wp::SignedAttestation>(text); att.ok()) {
        const kt::Leaf from_feed{*att};
        const auto back = wp::read_json<wp::SignedAttestation>(from_feed.bytes());
        if (!back.ok() || !(*back == *att)) std::abort();
        (void)from_feed.verify({"acme.org", {{"k1", wp::b64(witness_key().pub)}}});
        kt::Monitor monitor("ann@acme.org", std::vector<std::string>{}, 0);
        (void)monitor.scan({{0, *att}}, {{"acme.org", {"acme.org", {{"k1", wp::b64(witness_key().pub)}}}}});
    }
    // The text itself as a leaf body, and as a proof.
    (void)kt::Leaf{{std::string(text), "k1", "sig"}}.bytes();
    (void)kt::verify_inclusion(fixed, leaf, {3, std::string(text)});
    (void)kt::verify_consistency({3, fixed.root}, fixed, {3, 7, std::string(text)});
    return 0;
}
