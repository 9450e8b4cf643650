// Sealed delivery: capabilities, the sealed request with its signed fallback, and the per-round
// registration of this device's capability hashes.
#include "wexa-client/src/messaging/sealed.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "wexa-base/src/encoding.hpp"
#include "wexa-base/src/json.hpp"
#include "wexa-base/src/log.hpp"
#include "wexa-client/src/messaging/reach.hpp"
#include "wexa-client/src/records/group_id.hpp"
#include "wexa-client/src/state/inner.hpp"
#include "wexa-core/src/conversation.hpp"
#include "wexa-core/src/error.hpp"
#include "wexa-crypto/src/hash.hpp"
#include "wexa-proto/src/accounts.hpp"
#include "wexa-proto/src/encoding.hpp"
#include "wexa-proto/src/identity.hpp"
#include "wexa-proto/src/statements.hpp"

namespace wexa_client {

namespace {

// Delivers ciphertexts through an unsigned request that proves the right to send with a capability
// per target device, and falls back to the signed send. Sender and receiver derive the same
// capability from the group with cap_for: deliver_app puts it in the request, while sealed_refresh
// registers only its hash for this device. Refresh has to run again after an epoch change, since
// the hash changes with it. The sealed state holds the current and previous hash of each
// conversation and the digest of the list last registered.
constexpr std::string_view kSealed = "wexa_client::sealed";

}  // namespace

namespace sealed {

// The device id is the export's context, so each member device gets a capability of its own, and
// any member in the same epoch can compute it for any other.
Result<wexa_base::Bytes> cap_for(wexa_core::Device& device, const wexa_core::Conversation& group,
                                 std::string_view device_id) {
    WEXA_TRY(wexa_base::Bytes cap,
             group.export_secret(device, kCapLabel, wexa_base::as_bytes(device_id), 32));
    return cap;
}

std::string cap_hash_b64(wexa_base::ByteView cap) {
    return wexa_proto::b64(wexa_proto::sealed_cap_hash(cap));
}

// The caller must sort the list, or the same set would give another digest. Base64 contains no
// comma, so the joined text splits in only one way.
std::string caps_digest(const std::vector<std::string>& sorted_caps) {
    std::string joined;
    for (std::size_t i = 0; i < sorted_caps.size(); ++i) {
        if (i > 0) joined.push_back(',');
        joined += sorted_caps[i];
    }
    return wexa_proto::b64(wexa_crypto::sha256(wexa_base::as_bytes(joined)));
}

}  // namespace sealed

namespace net {

Result<wexa_proto::SealedSent> sealed_send(std::string_view base, const wexa_proto::SealedSend& send) {
    // A client of its own each time: no connection is shared with the signed requests.
    WEXA_TRY(Http client, fresh());
    Request req{"POST",
                std::string(base) + "/v1/sealed/send",
                {{"content-type", "application/json"}},
                Api::enc(send)};
    auto r = client->send(std::move(req));
    if (!r) return fail(net::net(r.error()));
    return decode<wexa_proto::SealedSent>(*r);
}

Status sealed_caps(const Api& api, const wexa_proto::SealedCaps& caps) {
    WEXA_TRY(auto answer, api.call<wexa_base::json::Value>("POST", "/v1/sealed/caps", Api::enc(caps)));
    (void)answer;
    return {};
}

}  // namespace net

// Tries one sealed request for all targets, then sends signed to whichever it did not serve. An
// error reaches the caller only from the signed send.
Status Inner::deliver_app(wexa_core::Conversation& group, const std::vector<std::string>& to,
                          wexa_base::ByteView ciphertext) {
    if (to.empty()) return {};
    // Starts as the full list, so each way the sealed attempt can fail leaves all targets to the
    // signed send.
    std::vector<std::string> fallback = to;
    wexa_proto::SealedSend send;
    send.payload = wexa_base::Bytes(ciphertext.begin(), ciphertext.end());
    bool caps_ok = true;
    for (const auto& d : to) {
        auto cap = sealed::cap_for(device, group, d);
        if (!cap) {
            // One missing capability gives up the sealed request for all targets, not just this
            // one.
            caps_ok = false;
            break;
        }
        send.to.push_back({d, std::move(cap).value()});
    }
    if (caps_ok) {
        auto sent = net::sealed_send(api.base(), send);
        if (!sent) {
            wexa_base::log::debug(kSealed, "sealed send unavailable ({}); sending signed",
                                  sent.error().to_string());
        } else {
            fallback.clear();
            // The home answers with positions in send.to, which was filled in the order of to. For
            // {d0, d1, d2} and rejected {1}, only d1 is sent signed; a position past the end is
            // ignored.
            for (std::uint64_t i : sent->rejected)
                if (i < to.size()) fallback.push_back(to[static_cast<std::size_t>(i)]);
            if (fallback.empty()) return {};
        }
    }
    WEXA_TRY(auto queued, api.send(fallback, ciphertext));
    // The home queues only for devices it knows: some of these are gone, so what was known of them
    // is stale.
    if (queued.queued < fallback.size()) {
        const std::string id = wexa_base::hex(group.id());
        reach_checked.erase(id);
        // A small group is checked again as a whole; in a larger one only the accounts behind the
        // fallback devices are, which bounds the work.
        if (reach::accounts_of(*this, group).size() <= reach::kMaxChecked) {
            reach::want(*this, id);
        } else {
            const auto missed = wexa_proto::accounts_of(fallback);
            const std::set<std::string> only(missed.begin(), missed.end());
            reach::want(*this, id, &only);
        }
    }
    return {};
}

void Inner::sealed_refresh() {
    const std::string& me = api.device_id();
    // Searched with binary_search below, so the ids must be in ascending order.
    std::vector<std::string> live;
    for (const auto& [id, c] : conversations)
        if (c.active) live.push_back(id);
    for (const auto& id : live) {
        auto gid = group_id_of(id);
        if (!gid) continue;
        auto group = device.conversation(*gid);
        if (!group) continue;
        auto cap = sealed::cap_for(device, *group, me);
        // A group that cannot be read now keeps its earlier entry, as it is still live.
        if (!cap) continue;
        std::string hash = sealed::cap_hash_b64(*cap);
        std::uint64_t epoch = group->epoch();
        auto cur = sealed.current.find(id);
        if (cur == sealed.current.end()) {
            sealed.current.emplace(id, std::pair{epoch, hash});
        } else if (cur->second.first != epoch || cur->second.second != hash) {
            // Only one older hash is kept. Going from epoch 4 with hash A to 5 with B leaves A as
            // previous; at epoch 6 with C, B replaces A. A sender still one epoch behind can thus
            // be matched.
            sealed.previous[id] = cur->second.second;
            cur->second = {epoch, hash};
        }
    }
    auto is_live = [&](const std::string& id) { return std::binary_search(live.begin(), live.end(), id); };
    std::erase_if(sealed.current, [&](const auto& e) { return !is_live(e.first); });
    std::erase_if(sealed.previous, [&](const auto& e) { return !is_live(e.first); });

    std::vector<std::string> caps;
    for (const auto& [id, e] : sealed.current) caps.push_back(e.second);
    for (const auto& [id, h] : sealed.previous) caps.push_back(h);
    std::sort(caps.begin(), caps.end());
    // Sorted and without duplicates, the list gives the same digest for the same set, so an
    // unchanged set ends below without a request.
    caps.erase(std::unique(caps.begin(), caps.end()), caps.end());
    std::string digest = sealed::caps_digest(caps);
    if (digest == sealed.registered) return;

    wexa_proto::SealedCaps body;
    for (const auto& c : caps) {
        auto bytes = wexa_proto::unb64(c);
        if (bytes) body.caps.push_back(std::move(bytes).value());
    }
    auto sent = net::sealed_caps(api, body);
    if (!sent) {
        wexa_base::log::warn(kSealed, "sealed: capability registration failed (will retry): {}",
                             sent.error().to_string());
        return;
    }
    // Set only after the home accepted the list. A failed registration leaves the old digest, so
    // the next round differs again and retries.
    sealed.registered = digest;
    if (auto saved = save(); !saved)
        wexa_base::log::warn(kSealed, "sealed: save: {}", saved.error().to_string());
}

}  // namespace wexa_client
