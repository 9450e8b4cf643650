// Delivery: signed and sealed sends, sealed capabilities, the inbox and its acknowledgements, push
// registration and call tokens.
#include "home/src/call_token.hpp"
#include "home/src/server_impl.hpp"

namespace wexa_home {

// Turns delivery requests into store calls: a body is read into its wire record, checked where the
// handler has rules of its own, and passed on, mostly with c.device as the acting device. A body
// that does not read, or a store error, ends the handler early through WEXA_TRY. sealed_send
// passes no device, so the store works from the request alone. inbox may wait for items, and ack
// later names by id the ones the device is done with.
Answer<http::Reply> Server::Impl::send(Ctx& c) {
    WEXA_TRY(auto req, record<wexa_proto::Send>(c));
    WEXA_TRY(auto queued, store.send(req, c.device));
    return answer(200, wexa_proto::Sent{queued});
}

Answer<http::Reply> Server::Impl::sealed_caps(Ctx& c) {
    WEXA_TRY(auto req, record<wexa_proto::SealedCaps>(c));
    std::set<Bytes> caps;
    for (auto& h : req.caps) {
        // One hash of the wrong size refuses the whole request before the store is touched;
        // duplicates collapse in the set.
        if (h.size() != 32) return refuse(400, "each cap hash must be 32 bytes");
        caps.insert(std::move(h));
    }
    WEXA_TRY_VOID(store.set_caps(c.device, std::move(caps)));
    return http::json_reply(200, "{}");
}

Answer<http::Reply> Server::Impl::sealed_send(Ctx& c) {
    WEXA_TRY(auto req, record<wexa_proto::SealedSend>(c));
    WEXA_TRY(Sealed s, store.sealed_send(req));
    return answer(200, wexa_proto::SealedSent{s.queued, s.rejected});
}

Answer<http::Reply> Server::Impl::inbox(Ctx& c) {
    std::uint64_t wait = 0;
    if (auto it = c.query.find("wait"); it != c.query.end()) {
        auto w = parse_decimal(it->second);
        if (!w) return refuse(400, "wait must be a count of seconds");
        // Capping before the conversion to milliseconds keeps the product small: wait=300 becomes
        // 60, so the poll gets 60000. Without the parameter the wait is 0.
        wait = std::min(*w, kMaxPollS);
    }
    wexa_proto::Inbox out;
    for (auto& i : store.poll(c.device, wait * 1000, *clock))
        out.items.push_back(
            {i.id, std::move(i.payload), i.from.empty() ? std::nullopt : std::optional(std::move(i.from))});
    {
        std::lock_guard l(mu);
        // Works once per deliver_late call and trims only this answer, not the queue. With 2 held
        // back, a listing of 5 loses its first two items and the entry is dropped; a listing of 2
        // or fewer goes out whole and the entry stays for a later one.
        if (auto it = late.find(c.device); it != late.end() && out.items.size() > it->second) {
            out.items.erase(out.items.begin(), out.items.begin() + static_cast<std::ptrdiff_t>(it->second));
            late.erase(it);
        }
    }
    return answer(200, out);
}

Answer<http::Reply> Server::Impl::ack(Ctx& c) {
    WEXA_TRY(auto req, record<wexa_proto::Ack>(c));
    WEXA_TRY_VOID(store.ack(c.device, req.ids));
    return http::json_reply(200, "{}");
}

Answer<http::Reply> Server::Impl::push_register(Ctx& c) {
    WEXA_TRY(auto req, record<wexa_proto::PushRegister>(c));
    WEXA_TRY_VOID(store.set_push(c.device, {req.provider, req.target}));
    return http::json_reply(200, "{}");
}

Answer<http::Reply> Server::Impl::push_unregister(Ctx& c) {
    WEXA_TRY(const bool removed, store.remove_push(c.device));
    if (!removed) return refuse(404, "no push registration");
    return http::json_reply(200, "{}");
}

Answer<http::Reply> Server::Impl::call_token(Ctx& c) {
    WEXA_TRY(auto req, record<wexa_proto::CallTokenRequest>(c));
    if (req.room.size() != 64 || !is_lower_hex(req.room)) return refuse(400, "bad room");
    if (req.identity.size() != 32 || !is_lower_hex(req.identity)) return refuse(400, "bad identity");
    if (config.calls_url.empty()) return refuse(503, "this home has no conferencing server");
    const CallGrant grant{config.calls_key, req.identity, req.room,
                          req.start,        now(),        now() + config.call_token_lifetime_s};
    // The expiry is read back from the grant the token was minted from, since another call to
    // now() could give a different second.
    return answer(
        200, wexa_proto::CallToken{config.calls_url, mint_call_token(grant, config.calls_secret), grant.exp});
}

}  // namespace wexa_home
