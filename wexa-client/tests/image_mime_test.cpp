/*
 * Checks that image_mime names JPEG, PNG and WebP from their leading bytes and gives no type for
 * anything else, GIF and empty input included. Each format is paired with an input cut one byte
 * short of what it needs, which must be refused without a match.
 */
#include "wexa-client/src/records/attachments/image_mime.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::literals;
using wexa_base::Bytes;
using wexa_client::attachments::image_mime;

Bytes b(std::initializer_list<int> v) {
    Bytes out;
    for (int x : v) out.push_back(static_cast<std::uint8_t>(x));
    return out;
}

TEST(ImageMime, RecognisesByMagicBytes) {
    // The sv suffix keeps the NULs inside the literal. WebP needs 12 bytes, RIFF, a four-byte size
    // and WEBP, so the slices below of 12 and 11 bytes straddle that limit.
    Bytes webp = wexa_base::to_bytes("RIFF\x10\0\0\0WEBPVP8 "sv);
    Bytes short_webp = wexa_base::to_bytes("RIFF\x10\0\0\0WEBP"sv);
    struct Row {
        const char* name;
        Bytes bytes;
        std::optional<std::string_view> mime;
    } rows[] = {
        {"jpeg", b({0xFF, 0xD8, 0xFF, 0xE0}), "image/jpeg"},
        {"jpeg magic only", b({0xFF, 0xD8, 0xFF}), "image/jpeg"},
        {"two jpeg bytes", b({0xFF, 0xD8}), std::nullopt},
        {"png", b({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0}), "image/png"},
        {"png cut short", b({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A}), std::nullopt},
        {"webp", webp, "image/webp"},
        {"webp of 12 bytes", Bytes(webp.begin(), webp.begin() + 12), "image/webp"},
        {"webp of 11 bytes", Bytes(short_webp.begin(), short_webp.begin() + 11), std::nullopt},
        {"riff without webp", wexa_base::to_bytes("RIFF\x10\0\0\0WAVEfmt "sv), std::nullopt},
        {"gif", wexa_base::to_bytes("GIF89a......"), std::nullopt},
        {"empty", {}, std::nullopt},
    };
    for (const auto& row : rows) EXPECT_EQ(image_mime(row.bytes), row.mime) << row.name;
}

}  // namespace
