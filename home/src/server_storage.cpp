// Stored bytes: blobs, drops and backups.
#include "home/src/server_impl.hpp"

namespace wexa_home {

// A header sent twice counts as absent, just like one not sent, so callers never have to choose
// between two conflicting values.
std::optional<std::string> Server::Impl::one_header(const httplib::Request& req, const char* name) {
    if (req.get_header_value_count(name) != 1) return std::nullopt;
    return req.get_header_value(name);
}

// A missing signature, undecodable text, a key of another length and a failed check all give
// false. The && chain tests the key's 32 bytes before verify sees it.
bool Server::Impl::signed_by(std::string_view key_b64, const Bytes& message,
                             const std::optional<std::string>& sig) {
    auto key = codec::unb64(key_b64);
    auto s = sig ? codec::unb64(*sig) : std::nullopt;
    return key && s && key->size() == 32 && wexa_crypto::ed25519::verify(*key, message, *s);
}

// An empty backup means delete the row. With no database commit_to succeeds without running the
// body, and the backups map is then the sole copy.
Answer<void> Server::Impl::keep_backup(const std::string& account, const std::optional<Backup>& backup) {
    return commit_to(db.get(), [&](Db::Tx& tx) {
        if (backup)
            tx.exec("INSERT OR REPLACE INTO backups(account, blob, key) VALUES(?, ?, ?)",
                    {account, backup->blob, backup->key});
        else
            tx.exec("DELETE FROM backups WHERE account = ?", {account});
    });
}

Answer<http::Reply> Server::Impl::backup_put(Ctx& c) {
    const std::string account = wexa_proto::account_or_empty(c.device);
    auto key = one_header(c.req, "x-wexa-recovery-key");
    if (!key || !b64_of(*key, 32)) return refuse(400, "x-wexa-recovery-key is required");
    Bytes blob = wexa_base::to_bytes(c.req.body);
    // The signature covers the account and the blob, and is checked with the key from the request
    // itself, so it proves that the uploader holds that recovery key.
    if (!signed_by(*key, wexa_proto::backup_put_message(account, blob),
                   one_header(c.req, "x-wexa-recovery-sig")))
        return refuse(401, "bad recovery signature");
    // Held from the lookup to the map update, so the key compared below is still the one being
    // replaced.
    std::lock_guard l(backup_mu);
    auto it = backups.find(account);
    // A backup under the same key is simply overwritten. To change from key A to key B, A must
    // also sign a message naming B, or the old backup stays and the answer is 409.
    if (it != backups.end() && it->second.key != *key &&
        !signed_by(it->second.key, wexa_proto::backup_rotate_message(account, wexa_base::as_bytes(*key)),
                   one_header(c.req, "x-wexa-recovery-prev-sig")))
        return refuse(409, "a backup made with another recovery key exists");
    Backup kept{std::move(blob), *key};
    // The database goes first: if it fails, the early return leaves the map with the old backup.
    WEXA_TRY_VOID(keep_backup(account, kept));
    backups[account] = std::move(kept);
    return http::json_reply(200, "{}");
}

Answer<http::Reply> Server::Impl::backup_get(Ctx& c) {
    std::lock_guard l(backup_mu);
    auto it = backups.find(wexa_proto::account_or_empty(c.device));
    if (it == backups.end()) return refuse(404, "no backup");
    return http::Reply{200, wexa_base::to_string(it->second.blob), "application/octet-stream"};
}

Answer<http::Reply> Server::Impl::backup_delete(Ctx& c) {
    const std::string account = wexa_proto::account_or_empty(c.device);
    std::lock_guard l(backup_mu);
    auto it = backups.find(account);
    if (it == backups.end()) return refuse(404, "no backup");
    const std::string nonce = c.req.get_header_value("x-wexa-nonce");
    // Checked with the stored key, not one the request names. The nonce is part of the message, so
    // a signature made for one nonce does not fit another.
    if (!signed_by(it->second.key, wexa_proto::backup_delete_message(account, wexa_base::as_bytes(nonce)),
                   one_header(c.req, "x-wexa-recovery-sig")))
        return refuse(401, "bad recovery signature");
    WEXA_TRY_VOID(keep_backup(account, std::nullopt));
    backups.erase(it);
    return http::json_reply(200, "{}");
}

Answer<http::Reply> Server::Impl::blob_expire(Ctx& c) {
    // With exceptions turned off, bad JSON gives a discarded value, which is_object below refuses.
    json body = json::parse(c.req.body, nullptr, false);
    if (!body.is_object() || !body.contains("at") || !body["at"].is_number_unsigned())
        return refuse(400, "at must be a Unix time");
    const std::uint64_t at = body["at"].get<std::uint64_t>();
    // When the blob store returns no time of its own, the requested one is echoed back.
    return http::json_reply(200, dump({{"expires", blobs.expire(c.params["id"], at, now()).value_or(at)}}));
}

Answer<http::Reply> Server::Impl::blob_put(Ctx& c) {
    return blobs.put(account_of(c.device), c.params["id"], c.query, c.req.body, now());
}

Answer<http::Reply> Server::Impl::blob_status(Ctx& c) {
    return blobs.status(account_of(c.device), c.params["id"], now());
}

Answer<http::Reply> Server::Impl::blob_complete(Ctx& c) {
    return blobs.complete(account_of(c.device), c.params["id"], c.req.body, now());
}

Answer<http::Reply> Server::Impl::blob_delete(Ctx& c) {
    return blobs.remove(account_of(c.device), c.params["id"], now());
}

Answer<http::Reply> Server::Impl::blob_get(Ctx& c) {
    // Stays empty without the header, so the blob store can tell a plain read from a ranged one.
    std::optional<std::string> range;
    if (c.req.has_header("Range")) range = c.req.get_header_value("Range");
    return blobs.get(c.params["id"], range, now());
}

// Accepts 1 to 128 ASCII letters, digits, hyphens and underscores. The store uses the id as the
// name of the drop's bytes too, so dots and slashes are kept out here.
bool Server::Impl::valid_drop_id(const std::string& id) {
    if (id.empty() || id.size() > 128) return false;
    for (char ch : id) {
        bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                  ch == '-' || ch == '_';
        if (!ok) return false;
    }
    return true;
}

Answer<http::Reply> Server::Impl::drop_put(Ctx& c) {
    const std::string& id = c.params["id"];
    if (!valid_drop_id(id)) return refuse(400, "bad drop id");
    if (c.req.get_header_value_count("x-wexa-ttl") != 1) return refuse(400, "x-wexa-ttl is required");
    auto ttl = parse_decimal(c.req.get_header_value("x-wexa-ttl"));
    // Zero would make a drop that is expired at once, as the store treats expires <= now as gone.
    // A ttl of 60 put at 1000 can be read at 1059 but not at 1060.
    if (!ttl || *ttl == 0 || *ttl > kMaxDropTtlS)
        return refuse(400, "x-wexa-ttl must be 1 to 604800 seconds");
    WEXA_TRY_VOID(store.put_drop(id, wexa_base::to_bytes(c.req.body), now(), *ttl));
    return http::json_reply(201, "{}");
}

Answer<http::Reply> Server::Impl::drop_get(Ctx& c) {
    // Unknown and expired ids both come back empty, so the client sees the same 404 for either.
    auto data = store.get_drop(c.params["id"], now());
    if (!data) return refuse(404, "no such drop");
    return http::Reply{200, wexa_base::to_string(*data), "application/octet-stream"};
}

}  // namespace wexa_home
