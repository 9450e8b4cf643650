// The member tables of the records of resync.hpp, the signed text and the inbox item's codec.
#include "wexa-client/src/records/messaging/resync.hpp"

#include "wexa-base/src/encoding.hpp"
#include "wexa-base/src/json.hpp"
#include "wexa-client/src/records/group_id.hpp"
#include "wexa-proto/src/identity.hpp"

// Holds the JSON tables of the resync records and turns a Request into an inbox item and back. The
// sender has signed_text lay out the bytes to sign, puts the signature in `sig`, and write_item
// frames the result; read_item undoes the frame and checks each field's form before handing out a
// Request. The retry count `tries` belongs to the local queue, so it is in the table but is kept
// out of both the signed bytes and the item.
constexpr auto wexa_client::resync::Request::json_fields() {
    namespace j = wexa_base::json;
    using R = Request;
    return std::tuple{j::required("conversation", &R::conversation),
                      j::required("device", &R::device),
                      j::required("key_package", &R::key_package),
                      j::required("ts", &R::ts),
                      j::required("sig", &R::sig),
                      j::defaulted("tries", &R::tries, j::Omit::if_default)};
}
WEXA_JSON_DEFINE(wexa_client::resync::Request);

// Only the key package must be present; the other members fall back to their defaults, so an ask
// that no Welcome has answered yet is written without the three that describe one.
constexpr auto wexa_client::resync::Ask::json_fields() {
    namespace j = wexa_base::json;
    return std::tuple{j::required("key_package", &Ask::key_package), j::defaulted("asked", &Ask::asked),
                      j::defaulted("welcomed_by", &Ask::welcomed_by, j::Omit::if_default),
                      j::defaulted("held_members", &Ask::held_members, j::Omit::if_default),
                      j::defaulted("held_epoch", &Ask::held_epoch, j::Omit::if_default)};
}
WEXA_JSON_DEFINE(wexa_client::resync::Ask);

namespace wexa_client::resync {

namespace {

void put(wexa_base::Bytes& out, std::string_view part) {
    // Four length bytes, highest first: a part of 300 bytes is preceded by 0, 0, 1, 44. A part has
    // to be shorter than 4 GiB for its length to fit.
    const auto n = static_cast<std::uint32_t>(part.size());
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
    out.insert(out.end(), part.begin(), part.end());
}

}  // namespace

// The order and the length prefixes are part of what is signed, so signer and checker must build
// the same bytes. Without the lengths, "ab" then "c" would give the same text as "a" then "bc".
wexa_base::Bytes signed_text(const Request& r) {
    wexa_base::Bytes out;
    put(out, r.conversation);
    put(out, r.device);
    put(out, r.key_package);
    // The stamp goes in as decimal digits, not as eight raw bytes: 1700000000 adds the length 10
    // and then ten characters.
    put(out, std::to_string(r.ts));
    return out;
}

wexa_base::Bytes write_item(const Request& r) {
    Request sent = r;
    // At its default the table's omission rule drops the key, so the item does not tell how often
    // this device has tried.
    sent.tries = 0;
    const std::string json = wexa_base::json::write(sent);
    wexa_base::Bytes out(kMagic.begin(), kMagic.end());
    out.insert(out.end(), json.begin(), json.end());
    return out;
}

Result<Request> read_item(wexa_base::ByteView bytes) {
    if (bytes.size() > kMaxItemBytes) return fail(Error::Protocol{"resync request too large"});
    // The length is compared first because subspan must not reach past the end of a short item.
    if (bytes.size() < kMagic.size() || wexa_base::as_text(bytes.subspan(0, kMagic.size())) != kMagic)
        return fail(Error::Protocol{"not a resync request"});
    auto r = wexa_base::json::read<Request>(wexa_base::as_text(bytes.subspan(kMagic.size())));
    if (!r) return fail(Error::Protocol{"resync request: " + r.error()});
    if (!group_id_of(r->conversation)) return fail(Error::Protocol{"resync request: conversation"});
    if (!wexa_proto::parse_device(r->device)) return fail(Error::Protocol{"resync request: device"});
    auto kp = wexa_base::unb64(r->key_package);
    // The bound is on the decoded bytes: 8192 of them take 10924 base64 characters, which still
    // leaves room for the other fields within kMaxItemBytes.
    if (!kp || kp->empty() || kp->size() > kMaxKeyPackageBytes)
        return fail(Error::Protocol{"resync request: key package"});
    auto sig = wexa_base::unb64(r->sig);
    // Only the length is checked here; matching the signature against signed_text takes the
    // device's key, which this function is not given.
    if (!sig || sig->size() != 64) return fail(Error::Protocol{"resync request: signature"});
    if (r->ts == 0) return fail(Error::Protocol{"resync request: time stamp"});
    // The table accepts a `tries` key in the item, and the signature does not cover it, so the
    // count is reset before the request can enter a queue.
    r->tries = 0;
    return std::move(r).value();
}

}  // namespace wexa_client::resync
