/*
 * Keeps uploaded blobs as a map in memory, a database row each and a file each, all guarded by
 * mu_. A blob is created with its announced size, filled by appending chunks, completed once
 * length and hash agree, and only then served. Changes go to the database before the map, so a
 * failed commit leaves the map as it was. Expired blobs are dropped when they are next looked up
 * or when another is created. The configured faults bend some replies and the bytes kept or sent.
 */
#include "home/src/blobs.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "home/src/codec.hpp"
#include "wexa-base/src/json.hpp"
#include "wexa-base/src/log.hpp"

namespace wexa_home {

namespace {

using nlohmann::json;

// As text, a count of 5 goes out as the string "5" instead of the number 5.
http::Reply received_reply(std::uint64_t n, bool as_text) {
    json j = json::object();
    if (as_text)
        j["received"] = std::to_string(n);
    else
        j["received"] = n;
    return http::json_reply(200, j.dump());
}

// "bytes=a-b" or "bytes=a-" as [first, last] within a blob of `size` bytes.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_range(std::string_view h, std::uint64_t size) {
    constexpr std::string_view unit = "bytes=";
    if (!h.starts_with(unit)) return std::nullopt;
    h.remove_prefix(unit.size());
    auto dash = h.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    auto first = http::parse_decimal(h.substr(0, dash));
    // An empty blob fails here for any first byte, so size - 1 below cannot wrap.
    if (!first || *first >= size) return std::nullopt;
    std::uint64_t last = size - 1;
    if (dash + 1 < h.size()) {
        auto l = http::parse_decimal(h.substr(dash + 1));
        if (!l || *l < *first) return std::nullopt;
        // An end past the blob is cut to its last byte: with size 100, "bytes=90-500" gives 90 to
        // 99, the same as "bytes=90-".
        last = std::min(*l, size - 1);
    }
    return std::pair{*first, last};
}

}  // namespace

void BlobStore::set_faults(const BlobFaults& f) {
    std::lock_guard l(mu_);
    faults_ = f;
}

// Rebuilds the map and the total from the rows, then fits the files to them.
wexa_base::Result<void> BlobStore::attach(Db& db, Files files) {
    std::lock_guard l(mu_);
    db_ = &db;
    files_ = std::move(files);
    std::set<std::string> ids;
    // A failed read returns here, before keep_only, so a partial set of ids never decides which
    // files stay.
    WEXA_TRY_VOID(
        db.each("SELECT id, owner, size, expires, complete, received FROM blobs", {}, [&](const DbRow& r) {
            Blob b{r.s(1), static_cast<std::uint64_t>(r.i(2)), static_cast<std::uint64_t>(r.i(3)),
                   r.i(4) != 0, static_cast<std::uint64_t>(r.i(5))};
            // put() writes the file before the row, so a stop between the two leaves extra bytes:
            // with 100 counted and 150 in the file, it goes back to 100.
            files_.truncate(r.s(0), b.received);
            total_ += b.size;
            ids.insert(r.s(0));
            blobs_.emplace(r.s(0), std::move(b));
        }));
    files_.keep_only(ids);
    return {};
}

// Returns nothing even when the commit fails; the blob then stays in the map, which is how
// remove() notices.
void BlobStore::drop(const std::string& id) {
    auto it = blobs_.find(id);
    if (it == blobs_.end()) return;
    // A row that outlives its file would be served as empty; a file without its row is never named.
    if (!commit([&](Db::Tx& tx) { tx.exec("DELETE FROM blobs WHERE id = ?", {id}); })) return;
    files_.remove(id);
    total_ -= it->second.size;
    blobs_.erase(it);
}

// A blob is gone from the very second it expires: with expires 100 it is live at 99 and not at
// 100. The pointer leads into blobs_, so it may be used only under mu_ and until the entry is
// erased.
BlobStore::Blob* BlobStore::live(const std::string& id, std::uint64_t now) {
    auto it = blobs_.find(id);
    if (it == blobs_.end()) return nullptr;
    if (now >= it->second.expires) {
        drop(id);
        return nullptr;
    }
    return &it->second;
}

// An unknown or expired id gives 404 before ownership is looked at; 403 is for a live blob of
// another account.
Answer<BlobStore::Blob*> BlobStore::owned(const std::string& account, const std::string& id,
                                          std::uint64_t now) {
    Blob* b = live(id, now);
    if (!b) return refuse(404, "no such blob");
    if (b->owner != account) return refuse(403, "not your blob");
    return b;
}

Answer<http::Reply> BlobStore::create(const std::string& account, std::string_view body, std::uint64_t now) {
    json j = json::parse(body, nullptr, false);
    // Text that does not parse yields a discarded value instead of an exception, and that is no
    // object either.
    if (!j.is_object() || !j.contains("size") || !j["size"].is_number_unsigned())
        return refuse(400, "size must be a byte count");
    const std::uint64_t size = j["size"].get<std::uint64_t>();
    std::uint64_t ttl = kDefaultTtlS;
    if (j.contains("ttl") && !j["ttl"].is_null()) {
        if (!j["ttl"].is_number_unsigned() || j["ttl"].get<std::uint64_t>() == 0)
            return refuse(400, "ttl must be a number of seconds or null");
        // A ttl can shorten the default but not extend it: 5000000 becomes 2592000. Absent or null
        // means the default, and zero is refused.
        ttl = std::min(j["ttl"].get<std::uint64_t>(), kDefaultTtlS);
    }
    if (size > kMaxBlob) return refuse(413, "blob too large");
    std::lock_guard l(mu_);
    // The ids are collected first because drop() erases from the map this loop walks.
    std::vector<std::string> expired;
    for (const auto& [id, b] : blobs_)
        if (now >= b.expires) expired.push_back(id);
    for (const auto& id : expired) drop(id);
    // The whole announced size counts from creation on, so uploads already admitted cannot outgrow
    // the total later.
    if (total_ + size > kMaxTotal) return refuse(507, "blob store full");
    std::string id = codec::random_hex(32);
    WEXA_TRY_VOID(commit([&](Db::Tx& tx) {
        tx.exec("INSERT INTO blobs(id, owner, size, expires, complete, received) VALUES(?, ?, ?, ?, 0, 0)",
                {id, account, size, now + ttl});
    }));
    blobs_[id] = Blob{account, size, now + ttl, false, 0};
    total_ += size;
    json out = json::object();
    // Only the reply carries the bad id; the blob is stored under the real one.
    out["id"] = faults_.bad_id ? "../" + id.substr(0, 16) : id;
    out["expires"] = now + ttl;
    out["chunk"] = faults_.chunk.value_or(kPreferredChunk);
    return http::json_reply(200, out.dump());
}

Answer<http::Reply> BlobStore::put(const std::string& account, const std::string& id,
                                   const std::map<std::string, std::string>& query, std::string_view body,
                                   std::uint64_t now) {
    auto q = query.find("offset");
    auto offset = q == query.end() ? std::nullopt : http::parse_decimal(q->second);
    if (!offset) return refuse(400, "offset must be a byte count");
    std::lock_guard l(mu_);
    WEXA_TRY(Blob * b, owned(account, id, now));
    if (b->complete) return refuse(409, "blob already complete");
    // Chunks only append. A resent chunk that was already counted no longer matches the stored
    // length and is refused, and status() tells where to go on.
    if (*offset != b->received) return refuse(409, "offset is not the stored length");
    if (body.size() > b->size - b->received) return refuse(413, "more bytes than the blob's size");
    const std::uint64_t before = b->received;
    // The faults keep nothing, or the first half rounded up: 3 of 5 bytes, while a single byte is
    // kept whole.
    std::string_view kept = body;
    if (faults_.received == BlobFaults::Received::stalled) kept = {};
    if (faults_.received == BlobFaults::Received::smaller && kept.size() > 1)
        kept = kept.substr(0, (kept.size() + 1) / 2);
    // The bytes are synced before the count that acknowledges them.
    if (auto put = files_.write_at(id, before, wexa_base::as_bytes(kept)); !put) {
        wexa_base::log::warn("wexa_home::blobs", "blobs: {}", put.error());
        return refuse(500, "storage failed");
    }
    const std::uint64_t after = before + kept.size();
    // If this fails, received stays as it was, so a retry with the same offset writes over the
    // same place in the file.
    WEXA_TRY_VOID(commit([&](Db::Tx& tx) {
        tx.exec("UPDATE blobs SET received = ? WHERE id = ?", {after, id});
    }));
    b->received = after;
    // Faults change only the number told; b->received keeps the real count.
    std::uint64_t told = b->received;
    if (faults_.received == BlobFaults::Received::stalled) told = before;
    if (faults_.received == BlobFaults::Received::larger) told += 1;
    return received_reply(told, faults_.received == BlobFaults::Received::text);
}

// Reports the real count as a number whatever faults are set, so an uploader can find its place
// again.
Answer<http::Reply> BlobStore::status(const std::string& account, const std::string& id, std::uint64_t now) {
    std::lock_guard l(mu_);
    WEXA_TRY(Blob * b, owned(account, id, now));
    return received_reply(b->received, false);
}

Answer<http::Reply> BlobStore::complete(const std::string& account, const std::string& id,
                                        std::string_view body, std::uint64_t now) {
    json j = json::parse(body, nullptr, false);
    if (!j.is_object() || !j.contains("sha256") || !j["sha256"].is_string())
        return refuse(400, "sha256 is required");
    std::string want = j["sha256"].get<std::string>();
    // Letter case in the given digest does not matter. The lambda takes unsigned char because
    // tolower is undefined for negative values.
    std::transform(want.begin(), want.end(), want.begin(), [](unsigned char c) { return std::tolower(c); });
    std::lock_guard l(mu_);
    WEXA_TRY(Blob * b, owned(account, id, now));
    // A blob announced with size 0 meets this at once, without any put().
    if (b->received != b->size)
        return refuse(409, fmt::format("blob holds {} of {} bytes", b->received, b->size));
    if (codec::sha256_hex(files_.get(id).value_or(wexa_base::Bytes{})) != want)
        return refuse(409, "sha256 does not match the blob");
    WEXA_TRY_VOID(commit([&](Db::Tx& tx) { tx.exec("UPDATE blobs SET complete = 1 WHERE id = ?", {id}); }));
    b->complete = true;
    return http::json_reply(200, json{{"expires", b->expires}}.dump());
}

Answer<http::Reply> BlobStore::remove(const std::string& account, const std::string& id, std::uint64_t now) {
    std::lock_guard l(mu_);
    if (auto b = owned(account, id, now); !b) return wexa_base::fail(b.error());
    drop(id);
    // drop() reports no failure, so an entry still in the map means the row could not be deleted.
    if (blobs_.contains(id)) return refuse(500, "storage failed");
    return http::json_reply(200, "{}");
}

Answer<http::Reply> BlobStore::get(const std::string& id, const std::optional<std::string>& range,
                                   std::uint64_t now) {
    std::lock_guard l(mu_);
    Blob* b = live(id, now);
    // An unfinished blob gets the same answer as an unknown id.
    if (!b || !b->complete) return refuse(404, "no such blob");
    const std::string all = wexa_base::to_string(files_.get(id).value_or(wexa_base::Bytes{}));
    if (!range || faults_.ignore_range) return http::Reply{200, all, "application/octet-stream"};
    auto r = parse_range(*range, b->size);
    // Malformed ranges end here as well as those that start past the end; the header tells the
    // real size.
    if (!r) {
        http::Reply bad = http::error(416, "range not satisfiable");
        bad.headers.push_back({"Content-Range", fmt::format("bytes */{}", b->size)});
        return bad;
    }
    auto [first, last] = *r;
    // Both ends are included, so 10 to 19 is 10 bytes.
    std::uint64_t len = last - first + 1;
    switch (faults_.window) {
        case BlobFaults::Window::exact:
            break;
        case BlobFaults::Window::short_window:
            // Halves the window but sends at least one byte: 10 becomes 5, and 1 stays 1.
            len = std::max<std::uint64_t>(1, len / 2);
            break;
        case BlobFaults::Window::empty:
            len = 0;
            break;
        case BlobFaults::Window::long_window:
            break;
    }
    std::string bytes = all.substr(first, len);
    if (faults_.window == BlobFaults::Window::long_window) bytes.append(4096, '\x5a');
    http::Reply reply{206, std::move(bytes), "application/octet-stream"};
    // Names the window that was asked for, even when a fault sent fewer or more bytes.
    reply.headers.push_back({"Content-Range", fmt::format("bytes {}-{}/{}", first, last, b->size)});
    return reply;
}

std::optional<std::uint64_t> BlobStore::expire(const std::string& id, std::uint64_t at, std::uint64_t now) {
    std::lock_guard l(mu_);
    Blob* b = live(id, now);
    if (!b) return std::nullopt;
    // The limit counts from now, so repeated calls can keep a blob alive. A time already past is
    // accepted, and the next lookup drops the blob.
    const std::uint64_t expires = std::min(at, now + kDefaultTtlS);
    // On failure the old expiry still holds and is what the caller is told.
    if (!commit([&](Db::Tx& tx) { tx.exec("UPDATE blobs SET expires = ? WHERE id = ?", {expires, id}); }))
        return b->expires;
    b->expires = expires;
    return b->expires;
}

// Does not go through live(), so unfinished blobs and expired ones not yet dropped are returned
// too.
std::optional<wexa_base::Bytes> BlobStore::stored(const std::string& id) const {
    std::lock_guard l(mu_);
    if (!blobs_.contains(id)) return std::nullopt;
    return files_.get(id).value_or(wexa_base::Bytes{});
}

bool BlobStore::replace(const std::string& id, wexa_base::Bytes data) {
    std::lock_guard l(mu_);
    auto it = blobs_.find(id);
    if (it == blobs_.end() || !files_.put(id, data)) return false;
    it->second.received = data.size();
    return true;
}

}  // namespace wexa_home
