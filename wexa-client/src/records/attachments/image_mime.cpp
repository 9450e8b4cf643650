/*
 * Recognises JPEG, PNG and WebP by their leading bytes alone, so a file name or declared type
 * plays no part; input shorter than a signature simply does not match it.
 */
#include "wexa-client/src/records/attachments/image_mime.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

namespace wexa_client::attachments {

namespace {

template <std::size_t N>
bool starts_with(wexa_base::ByteView bytes, const std::array<std::uint8_t, N>& prefix) {
    return bytes.size() >= N && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

}  // namespace

std::optional<std::string_view> image_mime(wexa_base::ByteView bytes) {
    if (starts_with(bytes, std::array<std::uint8_t, 3>{0xFF, 0xD8, 0xFF})) return "image/jpeg";
    if (starts_with(bytes, std::array<std::uint8_t, 8>{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}))
        return "image/png";
    // A RIFF container can hold other formats, so the tag at bytes 8 to 11 must match too. The
    // size test comes first because subspan(8, 4) needs 12 bytes.
    if (bytes.size() > 11 && starts_with(bytes, std::array<std::uint8_t, 4>{'R', 'I', 'F', 'F'}) &&
        wexa_base::as_text(bytes.subspan(8, 4)) == "WEBP")
        return "image/webp";
    return std::nullopt;
}

}  // namespace wexa_client::attachments
