// Linking on the existing device: the offer, the check of the new device's answer, the confirmation
// that leaves a link job for the sync rounds, and the lookup of an own device's enrollment.
#include <fmt/format.h>

#include <algorithm>

#include "wexa-base/src/encoding.hpp"
#include "wexa-base/src/json.hpp"
#include "wexa-client/src/devices/link_job.hpp"
#include "wexa-client/src/net/net.hpp"
#include "wexa-client/src/net/poll_wake.hpp"
#include "wexa-client/src/records/conversations/workspace.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-core/src/conversation.hpp"
#include "wexa-drop/src/drop.hpp"
#include "wexa-proto/src/encoding.hpp"
#include "wexa-proto/src/identity.hpp"
#include "wexa-proto/src/wire.hpp"

namespace wexa_client {

namespace {

// Added to wexa_proto::now() when the offer is made. An offer made at 1000 expires at 1600:
// link_poll still takes an answer at 1600 and refuses from 1601 on.
constexpr std::uint64_t kOfferLife = 600;

}  // namespace

// Makes a fresh drop key and link id for each call, so a second call replaces the offer in
// progress together with any answer it already had. The QR text gets only the public half; the
// secret half stays in the link state for link_poll to open the answer with.
Result<link::LinkOffer> Inner::link_offer() {
    auto key = wexa_drop::DropKey::generate();
    if (!key) return fail(Error::Crypto{key.error().to_string()});
    const std::string link_id = wexa_base::hex(wexa_drop::drop_id());
    const std::string pub = wexa_proto::b64(key->public_key());
    const std::uint64_t expires = wexa_proto::now() + kOfferLife;
    link.offer = link::Offer{link_id, wexa_proto::b64(key->secret_view()), pub, expires, std::nullopt};
    WEXA_TRY_VOID(save());
    return link::LinkOffer{link::qr_text(link_id, api.device_id(), pub), expires};
}

// The returned auth key is read from the enrolled attestation's body only after verify_device has
// checked its signature and device id. That check also pins the device key in the own account's
// contact, and fails with KeysChanged when the key has to wait for the user.
Result<std::pair<wexa_proto::SignedAttestation, std::string>> Inner::own_device_attestation(
    std::string_view device_id) {
    WEXA_TRY(auto records, api.devices(my_account()));
    auto it =
        std::find_if(records.begin(), records.end(), [&](const auto& r) { return r.device == device_id; });
    if (it == records.end()) return fail(Error::Security{fmt::format("{} is not enrolled", device_id)});
    WEXA_TRY_VOID(verify_device(device_id, it->attestation));
    auto body = wexa_proto::read_attestation(it->attestation.body);
    if (!body) return fail(Error::Protocol{"attestation"});
    return std::pair{it->attestation, body->auth_key};
}

// An empty result means keep polling: there is no offer, no answer has arrived, or the new device
// is not yet provably in the log. Of the errors, only expiry drops the offer; after the others the
// next poll runs the checks again.
Result<std::optional<link::LinkRequest>> Inner::link_poll() {
    if (!link.offer) return std::optional<link::LinkRequest>();
    // An answer that passed the checks once is repeated from the state, without another fetch.
    if (const auto& answered = link.offer->request)
        return std::optional(link::LinkRequest{answered->device, answered->code});
    if (wexa_proto::now() > link.offer->expires) {
        // Dropped before the error is returned, so the refusal is reported once and the next poll
        // finds no offer.
        link.offer.reset();
        WEXA_TRY_VOID(save());
        return fail(Error::Refused{"link code expired; start again"});
    }
    // Copied: the checks below may call out while the offer is still this one.
    const link::Offer offer = *link.offer;
    WEXA_TRY(auto drop, net::drop_get(api.base(), offer.link_id));
    if (!drop) return std::optional<link::LinkRequest>();
    WEXA_TRY(auto key, link::drop_key_of(offer.secret, offer.public_));
    auto opened = wexa_drop::open(key, *drop, wexa_proto::now());
    if (!opened) return fail(Error::Security{"link request: " + opened.error().to_string()});
    auto request = wexa_base::json::read<link::Request>(wexa_base::as_text(*opened));
    if (!request) return fail(Error::Protocol{"link request"});
    // The drop was fetched by link id, but that says nothing about what its sealed text was
    // written for, so the id inside must match too.
    if (request->v != 1 || request->link_id != offer.link_id)
        return fail(Error::Security{"link request does not belong to this code"});
    // Only the body is parsed here, no signature is checked: until the comparison with the
    // enrollment below, the device id is just a claim.
    auto statement = wexa_proto::read_attestation(request->attestation.body);
    if (!statement) return fail(Error::Protocol{"attestation"});
    const std::string b_device = statement->device_id();
    if (b_device == api.device_id()) return fail(Error::Security{"a device cannot link itself"});
    const std::string me = my_account();
    if (auto account = wexa_proto::account_of(b_device); !account || *account != me)
        return fail(Error::Security{fmt::format("{} is not a device of {}", b_device, me)});
    WEXA_TRY(auto enrolled, own_device_attestation(b_device));
    // Equality carries the verification of the enrolled attestation over to the one in the
    // request.
    if (!(enrolled.first == request->attestation))
        return fail(
            Error::Security{fmt::format("{}'s link request does not match its enrollment", b_device)});
    // Not yet provably in the log: the same drop is checked again on the next poll.
    if (!kt_included(request->attestation)) return std::optional<link::LinkRequest>();
    std::string code =
        link::code(offer.link_id, attestation, request->attestation, offer.public_, request->b_public);
    link::Pending pending{b_device, code, request->b_public, enrolled.second};
    link.offer->request = std::move(pending);
    WEXA_TRY_VOID(save());
    return std::optional(link::LinkRequest{b_device, std::move(code)});
}

// Needs the answer that link_poll stored. A wrong device or code leaves the offer in place, so the
// user can try again.
Status Inner::link_confirm(std::string_view device_id, std::string_view code) {
    if (!link.offer) return fail(Error::Refused{"no link in progress"});
    if (!link.offer->request) return fail(Error::Refused{"no device has answered the link code yet"});
    const link::Pending& request = *link.offer->request;
    if (device_id != request.device || workspace::trim(code) != request.code)
        return fail(Error::Security{"the codes do not match; nothing was linked"});
    // kt_round hands the known keys to its monitor, so the device confirmed here is not announced
    // as an unexpected new one.
    kt.known.insert(request.auth_key);
    // Copies what it needs out of the offer, because request points into link.offer and is gone
    // after the reset below.
    link::Job job{std::string(device_id), request.b_public, link.offer->link_id, {}, 0, false};
    for (const auto& [id, c] : conversations)
        if (c.active) job.todo.push_back(id);
    job.total = job.todo.size();
    // A device has at most one job. The chunks of the replaced one are forgotten first, as its
    // link id is lost once the job is erased.
    for (const auto& old : link.jobs)
        if (old.device == job.device) link::forget_chunks(*this, old.link_id);
    std::erase_if(link.jobs, [&](const link::Job& j) { return j.device == job.device; });
    link.jobs.push_back(std::move(job));
    link.offer.reset();
    // The job runs in the sync rounds: the poll waiting now ends, so the first of them starts at once.
    net::PollWake::ring(api.device_id(), now_ms());
    return save();
}

// Drops the offer whether answered or not; jobs already confirmed are left alone.
Status Inner::link_cancel() {
    link.offer.reset();
    return save();
}

}  // namespace wexa_client
