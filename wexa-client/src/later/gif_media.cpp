/*
 * Downloads a GIF's file through the API server and sends it as an attachment. The path is checked
 * before a request is made, and the type is read from the received bytes before they are handed
 * on. Sending tries the item's MP4 first and its GIF second, then describes the file and streams
 * it from memory.
 */
#include <fmt/format.h>

#include "wexa-client/src/attachments/file.hpp"
#include "wexa-client/src/attachments/sanitize.hpp"
#include "wexa-client/src/later/gif_search.hpp"
#include "wexa-client/src/net/single_hop.hpp"
#include "wexa-client/src/state/client.hpp"
#include "wexa-core/src/conversation.hpp"

namespace wexa_client::gifs {

namespace {

// A side outside 1 to kMaxSide becomes no value, so the attachment goes out without it instead of
// being refused.
std::optional<std::uint32_t> side(std::uint32_t v) {
    if (v < 1 || v > kMaxSide) return std::nullopt;
    return v;
}

std::string_view extension(std::string_view mime) {
    if (mime == "image/webp") return "webp";
    if (mime == "video/mp4") return "mp4";
    return "gif";
}

}  // namespace

Result<Media> media(const net::Api& api, std::string_view path) {
    // The path is appended to the API base as it stands, so it has to pass this check first.
    if (!valid_media_path(path)) return fail(Error::Refused{"not a GIF media path"});
    WEXA_TRY(net::Http client, net::fresh_download());
    net::Request req;
    req.method = "GET";
    req.url = api.base() + std::string(path);
    req.body_limit = kMaxMedia;
    auto r = net::send_unfollowed(*client, std::move(req));
    if (!r) return fail(net::net(r.error()));
    // Status comes before the body checks: a 404 with an oversized body is still reported as not
    // found.
    if (r->status == 404) return fail(Error::NotFound{});
    if (r->status < 200 || r->status > 299) return fail(Error::Server{r->status, "GIF media unavailable"});
    if (r->too_large) return fail(Error::Refused{"that GIF is too large"});
    if (r->body_error) return fail(Error::Network{*r->body_error});
    auto mime = gif_mime(r->body);
    if (!mime) return fail(Error::Protocol{"the GIF service sent something that is not a GIF"});
    return Media{std::move(r->body), *mime};
}

Result<Message> send_gif(const Client& client, std::string_view conversation, const GifItem& item,
                         std::optional<std::string> reply_to, const net::Progress& progress) {
    // Holds the latest attempt. If both files fail, the caller sees the GIF's error; if the item
    // has no GIF, the MP4's error stays. Empty means the item had neither.
    std::optional<Result<Media>> got;
    for (const auto* path : {&item.mp4, &item.gif}) {
        if (!*path) continue;
        got = media(client.api(), **path);
        if (*got) break;
    }
    if (!got) return fail(Error::Refused{"this GIF has no file to send"});
    if (!*got) return fail(std::move(*got).error());
    Media m = std::move(*got).value();
    attachments::NewAttachment request;
    request.name = fmt::format("gif.{}", extension(m.mime));
    request.mime = std::string(m.mime);
    // Must be read before the bytes are moved into the reader below.
    request.size = m.bytes.size();
    request.note = "gif";
    request.w = side(item.w);
    request.h = side(item.h);
    attachments::BytesReader reader(std::move(m.bytes));
    return client.send_attachment(conversation, request, reader, std::move(reply_to), progress);
}

}  // namespace wexa_client::gifs
