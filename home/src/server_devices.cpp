// Devices: enrolment, removal, device lists, key package uploads and claims.
#include "home/src/server_impl.hpp"

namespace wexa_home {

// Manages a home's devices and their key packages. enrol takes a device in by a chain of checks:
// the attestation must verify against the keys published now, the device header must name the
// attested device, and the request must be signed with the attested key; only then is the store
// changed. The other handlers act for c.device or look up a path account, where an account unknown
// to this home gives 404.
Answer<http::Reply> Server::Impl::enrol(Ctx& c) {
    WEXA_TRY(auto req, record<wexa_proto::Enroll>(c));
    auto att = req.attestation.verify(published_now(), now());
    if (!att) return refuse(401, "attestation: " + att.error().to_string());
    auto key = att->auth_public_key();
    if (!key) return refuse(401, "attestation: " + key.error().to_string());
    if (c.req.get_header_value("x-wexa-device") != att->device_id())
        return refuse(401, "x-wexa-device is not the attested device");
    // The key comes from the attestation just verified, so the signature shows that the sender
    // holds the private half of the attested key.
    auto device = authenticate(c.req, Bytes(key->begin(), key->end()));
    if (!device) return wexa_base::fail(device.error());
    WEXA_TRY(auto rec, store.enrol(*att, req.attestation));
    return answer(200, rec);
}

Answer<http::Reply> Server::Impl::remove_self(Ctx& c) {
    WEXA_TRY_VOID(store.remove_device(c.device));
    return http::json_reply(200, "{}");
}

Answer<http::Reply> Server::Impl::devices(Ctx& c) {
    const std::string& account = c.params["account"];
    if (!local_account(account)) return refuse(404, "unknown account");
    return answer(200, wexa_proto::Devices{store.devices_of(account, now())});
}

Answer<http::Reply> Server::Impl::upload_keys(Ctx& c) {
    WEXA_TRY(auto req, record<wexa_proto::UploadKeys>(c));
    // Checked before the store is called, so one empty package refuses the whole upload and none
    // of it is kept.
    for (const auto& p : req.key_packages)
        if (p.empty()) return refuse(400, "empty key package");
    WEXA_TRY(const auto available, store.upload_keys(c.device, req.key_packages, now()));
    return answer(200, wexa_proto::Uploaded{c.device, available});
}

Answer<http::Reply> Server::Impl::claim(Ctx& c) {
    const std::string& account = c.params["account"];
    if (!local_account(account)) return refuse(404, "unknown account");
    std::optional<std::string> device;
    if (auto it = c.query.find("device"); it != c.query.end()) {
        device = it->second;
        bool known = false;
        // The query may give the full id or just the name: for account "amy", both "amy/phone" and
        // "phone" match the listed "amy/phone". Without the parameter, device stays empty and the
        // claim is not narrowed to one device.
        for (const auto& d : store.devices_of(account, now()))
            known = known || d.device == *device || d.device == account + "/" + *device;
        if (!known) return refuse(404, "unknown device");
    }
    WEXA_TRY(auto claimed, store.claim(account, device, c.device, now()));
    return answer(200, wexa_proto::Claimed{std::move(claimed)});
}

}  // namespace wexa_home
