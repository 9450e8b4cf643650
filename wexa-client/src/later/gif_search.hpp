// GIF search and the service answer: signed requests to the home server, every page cleaned; renditions
// fetched from the home by media path and sent as attachments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "wexa-client/src/later/gifs.hpp"
#include "wexa-client/src/net/net.hpp"
#include "wexa-client/src/records/error.hpp"
#include "wexa-client/src/records/message.hpp"

namespace wexa_client {
class Client;
}

namespace wexa_client::gifs {

inline constexpr std::size_t kMaxQuery = 100;  // characters, after normalising
inline constexpr std::size_t kPageSize = 24;   // asked by the command
inline constexpr std::size_t kMaxMedia = 8 * 1024 * 1024;
inline constexpr std::uint32_t kMaxSide = 10000;

// "/v1/gifs/trending?limit=N[&pos=P]"; the limit clamped to 1..50; "bad page position" for a bad cursor.
Result<std::string> trending_path(const std::optional<std::string>& pos, std::size_t limit);
// "/v1/gifs/search?q=Q&limit=N[&pos=P]" with the words joined by one space and percent-encoded;
// "searches are at most 100 characters" for a longer query.
Result<std::string> search_path(std::string_view q, const std::optional<std::string>& pos, std::size_t limit);
// The command: trending for a blank query, a search otherwise; the page cleaned.
Result<GifPage> search(const net::Api& api, std::string_view q, const std::optional<std::string>& pos);
Result<GifService> service(const net::Api& api);

struct Media {
    wexa_base::Bytes bytes;
    std::string_view mime;  // "image/gif", "video/mp4" or "image/webp"
};
// One rendition by its media path, unsigned from the API base; no redirect followed, at most 8 MiB.
Result<Media> media(const net::Api& api, std::string_view path);
// The item's MP4, else its GIF, as a "gif" note attachment named "gif.{mp4,gif,webp}".
Result<Message> send_gif(const Client& client, std::string_view conversation, const GifItem& item,
                         std::optional<std::string> reply_to, const net::Progress& progress);

}  // namespace wexa_client::gifs
