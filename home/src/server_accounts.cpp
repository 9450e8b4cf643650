// The home and its attester: login, the account page, pictures, update files and attestation.
#include "home/src/server_impl.hpp"

namespace wexa_home {

// Handles sign-in, the profile answer, pictures, update files and the signing of device
// attestations. me and attest find their account by bearer token, while pictures and update files
// are looked up by name alone. attest checks the client's keys, fills an attestation and has
// make_envelope stamp and sign it; the envelope carries the exact text that was signed, with the
// id of the key used. Avatars, pictures and the tamper hook can be changed by the test hooks while
// requests run, so they are read under mu.
wexa_proto::SignedAttestation Server::Impl::make_envelope(wexa_proto::Attestation a,
                                                          std::uint64_t issued) const {
    a.v = 1;
    a.home = config.home;
    a.issued = issued;
    a.expires = issued + config.attestation_lifetime_s;
    std::string body = wexa_proto::write_json(a);
    const SigningKey key = signer();
    return {body, key.kid, codec::sign_attestation(key.seed, body)};
}

Answer<http::Reply> Server::Impl::login(Ctx& c) {
    // Parsing without exceptions turns malformed text into a value that is not an object, so it
    // ends in the same 400 as a missing or non-string field.
    json body = json::parse(c.req.body, nullptr, false);
    auto user = body.is_object() ? text(body, "username") : std::nullopt;
    auto password = body.is_object() ? text(body, "password") : std::nullopt;
    if (!user || !password) return refuse(400, "username and password are required");
    const Account* acc = store.account(*user);
    WEXA_TRY(auto token, store.login(*user, *password));
    // A store error has already left through WEXA_TRY; an empty token here means the login was
    // turned down. acc is tested too because the success answer reads its user_id.
    if (!token || !acc) {
        // The home's error member is itself JSON text.
        return http::Reply{401, dump({{"error", dump({{"message", "Invalid credentials"}})}}),
                           "application/json"};
    }
    return http::json_reply(200, dump({{"data", {{"access_token", *token}, {"user_id", acc->user_id}}}}));
}

Answer<http::Reply> Server::Impl::me(Ctx& c) {
    const Account* acc = bearer(c.req);
    if (!acc) return refuse(401, "invalid token");
    ordered_json data = {{"user_id", acc->user_id}, {"username", acc->user}};
    std::string base = base_of(c.req);
    std::optional<std::string> avatar_text;
    {
        std::lock_guard l(mu);
        if (auto it = avatars.find(acc->user); it != avatars.end()) avatar_text = it->second;
    }
    // An avatar set for the user wins over the account's own picture. The placeholder is replaced
    // before parsing, so "{base}/a" becomes the base URL followed by "/a".
    if (avatar_text) {
        std::string t = *avatar_text;
        for (std::size_t p; (p = t.find("{base}")) != std::string::npos;) t.replace(p, 6, base);
        data["avatar"] = ordered_json::parse(t, nullptr, false);
    } else if (acc->avatar) {
        data["avatar"] = base + "/pictures/" + *acc->avatar;
    }
    return http::json_reply(200, dump({{"data", data}}));
}

Answer<http::Reply> Server::Impl::picture(Ctx& c) {
    std::lock_guard l(mu);
    auto it = pictures.find(c.params["name"]);
    if (it == pictures.end()) return refuse(404, "no such picture");
    return http::Reply{200, wexa_base::to_string(it->second.data), it->second.content_type};
}

// A name of 128 characters passes and one of 129 does not; ".." fails on its leading dot and "a/b"
// on the slash. isalnum needs the cast because a negative char would be undefined behaviour.
bool Server::Impl::plain_name(const std::string& n) {
    if (n.empty() || n.size() > 128 || n[0] == '.') return false;
    return std::all_of(n.begin(), n.end(), [](char ch) {
        return std::isalnum(static_cast<unsigned char>(ch)) || ch == '.' || ch == '-' || ch == '_' ||
               ch == '+';
    });
}

Answer<http::Reply> Server::Impl::update_feed(Ctx& c) {
    // "files" is the folder update_file reads from, so it cannot double as a channel name.
    if (c.params["channel"] == "files") return refuse(404, "no such channel");
    auto feed = update_bytes(c.params["channel"], "latest.json");
    if (!feed) return http::Reply{204, "", "application/json"};
    return http::Reply{200, std::move(*feed), "application/json"};
}

Answer<http::Reply> Server::Impl::update_file(Ctx& c) {
    auto bytes = update_bytes("files", c.params["name"]);
    if (!bytes) return refuse(404, "no such file");
    return http::Reply{200, std::move(*bytes), "application/octet-stream"};
}

Answer<http::Reply> Server::Impl::attest(Ctx& c) {
    const Account* acc = bearer(c.req);
    if (!acc) return refuse(401, "invalid token");
    WEXA_TRY(auto req, record<wexa_proto::AttestRequest>(c));
    if (req.auth_key.size() != 32) return refuse(400, "auth_key must be 32 bytes");
    if (req.mls_key.size() != wexa_proto::kMlsKeySize) return refuse(400, "mls_key must be 32 bytes");
    if (req.drop_key && req.drop_key->size() != wexa_proto::kDropKeySize)
        return refuse(400, "drop_key must be 1216 bytes");
    wexa_proto::Attestation a;
    a.user = acc->user;
    a.user_id = acc->user_id;
    a.device = req.device;
    a.home = config.home;
    if (!wexa_proto::parse_device(a.device_id())) return refuse(400, "invalid device name");
    a.auth_key = codec::b64(req.auth_key);
    a.mls_key = codec::b64(req.mls_key);
    if (req.drop_key) a.drop_key = codec::b64(*req.drop_key);
    std::function<void(wexa_proto::Attestation&)> change;
    {
        std::lock_guard l(mu);
        // Copied under the lock so that the hook itself runs without holding mu.
        change = tamper;
    }
    auto envelope = make_envelope(a, now());
    if (change) {
        // Signed as issued, then altered: the home attests what the client did not ask for.
        a.v = 1;
        // make_envelope stamped its own copy, so a still lacks these fields. They are set before
        // the hook runs, which lets it alter them, and signing comes last so that the signature
        // covers the altered text.
        a.issued = now();
        a.expires = a.issued + config.attestation_lifetime_s;
        change(a);
        std::string body = wexa_proto::write_json(a);
        const SigningKey key = signer();
        envelope = {body, key.kid, codec::sign_attestation(key.seed, body)};
    }
    return answer(200, envelope);
}

}  // namespace wexa_home
