// GIF search through the home server: the records of its answers and the checks that guard them. A
// server page is untrusted; renditions are named only by media paths, checked again before a fetch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wexa-base/src/bytes.hpp"
#include "wexa-base/src/json_fields.hpp"

namespace wexa_client::gifs {

inline constexpr std::string_view kMediaPrefix = "/v1/gifs/media/";
inline constexpr std::size_t kMaxResults = 50;
inline constexpr std::size_t kMaxId = 64;      // bytes
inline constexpr std::size_t kMaxTitle = 140;  // characters
inline constexpr std::size_t kMaxPos = 6;      // digits
inline constexpr std::size_t kMaxMediaName = 4096;

struct GifItem {
    std::string id;
    std::uint32_t w = 0;
    std::uint32_t h = 0;
    std::string preview;
    std::optional<std::string> mp4;
    std::optional<std::string> gif;
    std::string title;

    WEXA_JSON_OUT_OF_LINE(GifItem);
    bool operator==(const GifItem&) const = default;
};

struct GifPage {
    std::vector<GifItem> results;
    std::optional<std::string> next;

    WEXA_JSON_OUT_OF_LINE(GifPage);
    bool operator==(const GifPage&) const = default;
};

struct GifService {
    bool enabled = false;
    std::optional<std::string> provider;

    WEXA_JSON_OUT_OF_LINE(GifService);
    bool operator==(const GifService&) const = default;
};

// The first 50 items with valid media paths and an id of at most 64 bytes; titles without control
// characters, at most 140 characters; a cursor that is not 0..6 digits becomes none.
GifPage clean_page(GifPage page);
// "/v1/gifs/media/", a name of [A-Za-z0-9_-], one dot and a hex tail; at most 4096 bytes after the prefix.
bool valid_media_path(std::string_view path);
// At most 6 ASCII digits; the empty cursor passes.
bool pos_ok(std::string_view pos);
// "image/gif", "video/mp4" or "image/webp" by the leading bytes; none for anything else.
std::optional<std::string_view> gif_mime(wexa_base::ByteView bytes);

}  // namespace wexa_client::gifs
