/*
 * Checks the wire encoding in both directions: length prefixes against stored vectors, small
 * hand-written encodings, and the exact error text for malformed input. Decoding failures are
 * expected as returned errors, so the tests read code and text from the result.
 */
#include <gtest/gtest.h>

#include "wexa-mls/src/codec.hpp"
#include "wexa-mls/src/framing.hpp"
#include "wexa-mls/tests/vectors.hpp"

namespace wexa_mls {
namespace {

using test::hex;

TEST(Codec, DeserializationVectors) {
    auto cases = test::load_vectors("deserialization.json");
    ASSERT_FALSE(cases.empty());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.at("vlbytes_header").get<std::string>());
        Bytes header = hex(c.at("vlbytes_header"));
        tls::Reader r(header);
        std::size_t n = 0;
        ASSERT_TRUE(r.varint(n)) << r.error();
        EXPECT_TRUE(r.empty());
        EXPECT_EQ(n, c.at("length").get<std::size_t>());
        // Writing the value back must reproduce the same bytes, which holds only if the writer
        // picks the shortest header.
        tls::Writer w;
        w.varint(n);
        EXPECT_EQ(w.bytes(), header);
    }
}

TEST(Codec, MalformedInputIsAnError) {
    struct Case {
        const char* name;
        const char* hex;
        const char* error;
    };
    // Decoded as opaque<V>, except where the name says otherwise.
    const Case cases[] = {
        {"prefix 11", "c0000000", "bad length prefix"},
        {"non-minimal 2-byte", "4001ff", "non-minimal length"},
        {"non-minimal 4-byte", "80003fff", "non-minimal length"},
        {"length past end", "05aabb", "truncated"},
        {"header cut", "40", "truncated"},
        {"trailing byte", "01aabb", "trailing bytes"},
        {"empty input", "", "truncated"},
    };
    // The top two bits of the first byte select the header size. 4001 spends two bytes on the
    // value 1, and 80003fff spends four on 16383, which still fits in two.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = decode<Bytes>(hex(c.hex));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().code, Errc::Decode);
        EXPECT_EQ(r.error().text, c.error);
    }
}

TEST(Codec, OptionalAndVectorShapes) {
    std::optional<std::uint16_t> some = 0x0102;
    EXPECT_EQ(encode(some), hex("010102"));
    EXPECT_EQ(encode(std::optional<std::uint16_t>{}), hex("00"));
    EXPECT_EQ(decode<std::optional<std::uint16_t>>(hex("020102")).error().text, "bad optional marker");

    std::vector<std::uint16_t> v{1, 2};
    // The prefix counts bytes, not elements: two 16-bit values give 04.
    EXPECT_EQ(encode(v), hex("0400010002"));
    auto back = decode<std::vector<std::uint16_t>>(hex("0400010002"));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, v);
    // An element cut in half by the vector length.
    EXPECT_EQ(decode<std::vector<std::uint16_t>>(hex("03000100")).error().text, "truncated");

    Bytes big(300, 7);
    Bytes enc = encode(big);
    // 300 is 0x012c, too large for the six bits of a one-byte header, so the two-byte form 0x4000
    // + 0x012c = 0x412c is used.
    EXPECT_EQ(enc[0], 0x41);
    EXPECT_EQ(enc[1], 0x2c);
    EXPECT_EQ(*decode<Bytes>(enc), big);
}

TEST(Codec, UnknownSelectorsAreErrors) {
    // MLSMessage: version, wire format.
    EXPECT_EQ(decode<MlsMessage>(hex("00010009")).error().text, "unknown wire format");
    // The wire format 0001 is a known one here, so the version alone causes the error.
    EXPECT_EQ(decode<MlsMessage>(hex("00020001")).error().text, "unsupported protocol version");
    // Proposal type 0x0042.
    EXPECT_EQ(decode<Proposal>(hex("0042")).error().text, "unknown proposal type");
    // Sender type 7.
    EXPECT_EQ(decode<Sender>(hex("07")).error().text, "unknown sender type");
}

}  // namespace
}  // namespace wexa_mls
