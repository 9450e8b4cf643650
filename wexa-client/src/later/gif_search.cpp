/*
 * Builds the request paths for trending and searched GIFs and fetches pages with signed requests.
 * A query is normalised, measured and escaped before it enters a path, while a page position must
 * pass a check. Fetched pages go through clean_page before the caller gets them.
 */
#include "wexa-client/src/later/gif_search.hpp"

#include <algorithm>

#include "wexa-base/src/json.hpp"
#include "wexa-client/src/records/conversations/workspace.hpp"
#include "wexa-core/src/conversation.hpp"
#include "wexa-proto/src/utf8.hpp"

namespace wexa_client::gifs {

namespace {

std::size_t clamped(std::size_t limit) {
    // A limit of 0 becomes 1, and one above kMaxResults is cut to it.
    return std::clamp<std::size_t>(limit, 1, kMaxResults);
}

Status add_pos(std::string& path, const std::optional<std::string>& pos) {
    if (!pos || pos->empty()) return {};
    // The position is added without escaping, so anything pos_ok rejects must stop here. An absent
    // or empty one simply means the first page.
    if (!pos_ok(*pos)) return fail(Error::Refused{"bad page position"});
    path += "&pos=" + *pos;
    return {};
}

// The words of `q`, split at runs of white space, joined by one space.
std::string normalised(std::string_view q) {
    // Example: "  big   cat " gives "big cat". Flushing an empty word does nothing, so leading,
    // trailing and repeated spaces vanish. Bytes that do not decode are kept as part of the word.
    std::string out, word;
    auto flush = [&] {
        if (word.empty()) return;
        if (!out.empty()) out += ' ';
        out += word;
        word.clear();
    };
    for (std::size_t i = 0; i < q.size();) {
        const std::size_t start = i;
        auto cp = wexa_proto::utf8::next(q, i);
        if (cp && wexa_proto::utf8::is_white_space(*cp))
            flush();
        else
            word.append(q.substr(start, i - start));
    }
    // The last word has no white space after it to trigger a flush.
    flush();
    return out;
}

}  // namespace

Result<std::string> trending_path(const std::optional<std::string>& pos, std::size_t limit) {
    std::string path = "/v1/gifs/trending?limit=" + std::to_string(clamped(limit));
    WEXA_TRY_VOID(add_pos(path, pos));
    return path;
}

Result<std::string> search_path(std::string_view q, const std::optional<std::string>& pos,
                                std::size_t limit) {
    const std::string words = normalised(q);
    // Length is counted after normalising, in characters and not bytes, so extra spaces do not use
    // up the limit.
    if (workspace::char_count(words) > kMaxQuery)
        return fail(Error::Refused{"searches are at most 100 characters"});
    std::string path = "/v1/gifs/search?q=" + net::urlenc(words) + "&limit=" + std::to_string(clamped(limit));
    WEXA_TRY_VOID(add_pos(path, pos));
    return path;
}

Result<GifPage> search(const net::Api& api, std::string_view q, const std::optional<std::string>& pos) {
    // A blank query shows trending GIFs; the same position and page size apply either way.
    auto path = workspace::trim(q).empty() ? trending_path(pos, kPageSize) : search_path(q, pos, kPageSize);
    if (!path) return wexa_base::fail(std::move(path).error());
    WEXA_TRY(GifPage page, api.signed_get<GifPage>(*path));
    return clean_page(std::move(page));
}

Result<GifService> service(const net::Api& api) {
    return api.signed_get<GifService>("/v1/gifs/config");
}

}  // namespace wexa_client::gifs
