/*
 * Checks GIF search pages and fetched GIF bytes before they are used. clean_page runs a page
 * through kept and clean_title and drops a cursor that pos_ok refuses; kept in turn leans on
 * valid_media_path for each rendition. gif_mime stands apart from that path: it names a type from
 * the bytes themselves. The functions hold no state and do no I/O.
 */
#include "wexa-client/src/later/gifs.hpp"

#include <algorithm>

#include "wexa-proto/src/utf8.hpp"

namespace wexa_client::gifs {

namespace {

namespace utf8 = wexa_proto::utf8;

bool name_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool hex_byte(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// One bad path drops the whole item, not just that rendition, and an item with only a preview is
// dropped too.
bool kept(const GifItem& item) {
    if (!valid_media_path(item.preview) || (!item.mp4 && !item.gif)) return false;
    if (item.mp4 && !valid_media_path(*item.mp4)) return false;
    if (item.gif && !valid_media_path(*item.gif)) return false;
    return item.id.size() <= kMaxId;
}

// The title without C0, DEL and C1 characters, cut at 140 of the remaining characters.
std::string clean_title(std::string_view title) {
    std::string out;
    std::size_t count = 0;
    for (std::size_t i = 0; i < title.size() && count < kMaxTitle;) {
        const std::size_t start = i;
        auto cp = utf8::next(title, i);
        // Control characters are skipped before the count, so they use up none of the 140. Bytes
        // that give no code point are copied unchanged and count as one.
        if (cp && utf8::is_control(*cp)) continue;
        out.append(title.substr(start, i - start));
        ++count;
    }
    return out;
}

bool starts(wexa_base::ByteView b, std::size_t at, std::string_view s) {
    return b.size() >= at + s.size() &&
           std::equal(s.begin(), s.end(), b.begin() + static_cast<std::ptrdiff_t>(at),
                      [](char c, std::uint8_t x) { return static_cast<std::uint8_t>(c) == x; });
}

}  // namespace

GifPage clean_page(GifPage page) {
    // Filtering comes before the cap so that bad items take no places: 60 items with 15 bad ones
    // give 45.
    std::erase_if(page.results, [](const GifItem& item) { return !kept(item); });
    if (page.results.size() > kMaxResults) page.results.resize(kMaxResults);
    for (auto& item : page.results) item.title = clean_title(item.title);
    if (page.next && !pos_ok(*page.next)) page.next.reset();
    return page;
}

bool valid_media_path(std::string_view path) {
    if (!path.starts_with(kMediaPrefix)) return false;
    const std::string_view rest = path.substr(kMediaPrefix.size());
    if (rest.size() > kMaxMediaName) return false;
    const std::size_t dot = rest.find('.');
    // The empty name and empty tail are refused here because all_of passes an empty range. A
    // second dot lands in the tail and fails hex_byte, so "ab.1f" passes and "ab.1f.2" does not.
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == rest.size()) return false;
    const std::string_view name = rest.substr(0, dot);
    const std::string_view tail = rest.substr(dot + 1);
    return std::all_of(name.begin(), name.end(), name_byte) &&
           std::all_of(tail.begin(), tail.end(), hex_byte);
}

bool pos_ok(std::string_view pos) {
    return pos.size() <= kMaxPos &&
           std::all_of(pos.begin(), pos.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::string_view> gif_mime(wexa_base::ByteView bytes) {
    const bool gif = starts(bytes, 0, "GIF87a") || starts(bytes, 0, "GIF89a");
    if (bytes.size() < 6) return std::nullopt;
    // The MP4 and WebP signatures reach up to byte 12, so a shorter input can only be named a GIF.
    if (bytes.size() < 12) return gif ? std::optional<std::string_view>("image/gif") : std::nullopt;
    if (starts(bytes, 4, "ftyp")) return "video/mp4";
    if (gif) return "image/gif";
    if (starts(bytes, 0, "RIFF") && starts(bytes, 8, "WEBP")) return "image/webp";
    return std::nullopt;
}

}  // namespace wexa_client::gifs
