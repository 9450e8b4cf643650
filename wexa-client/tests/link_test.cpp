/*
 * Tests device linking from the link code text to the stored records. A string built by qr_text is
 * read back by parse_qr, whose link id then feeds code, the six digits derived from both
 * attestations and public keys, and chunk_id, the name of a bundle piece. Other cases pin the
 * four-byte chunk header, the exact JSON the records write and refuse, and the binary form that
 * keeps chunks. Many expected texts are spelled out here rather than taken from the writers, so a
 * format change made on both the writing and the reading side still fails.
 */
#include <gtest/gtest.h>

#include "wexa-base/src/encoding.hpp"
#include "wexa-base/src/json.hpp"
#include "wexa-client/src/devices/link_job.hpp"
#include "wexa-client/src/records/devices/link.hpp"
#include "wexa-crypto/src/hash.hpp"

namespace wexa_client::link {
namespace {

namespace json = wexa_base::json;

const std::string kLink(64, 'a');
const std::string kLinkMixed = "0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789AbCdEf";
constexpr std::string_view kDevice = "ann@x.org/laptop";
const std::string kKey(1624, 'K');

// Gives "ok" for an accepted code, so that comparing with the refusal text fails readably instead
// of asking a successful result for its error.
std::string refusal(const Result<Qr>& r) {
    return r.ok() ? "ok" : r.error().to_string();
}

TEST(LinkQr, TextAndReading) {
    const std::string qr = qr_text(kLink, kDevice, kKey);
    EXPECT_EQ(qr, "wexa-link:v1:" + kLink + ":" + std::string(kDevice) + ":" + kKey);
    // The fixed part is 13 for "wexa-link:v1:", 64 for the link id, 2 for the colons around the
    // device and 1624 for the key: 1703.
    EXPECT_EQ(qr.size(), 1703 + kDevice.size());
    const Qr want{kLink, std::string(kDevice), kKey};
    EXPECT_EQ(parse_qr(qr).value(), want);
    // Whitespace around the code is dropped, but not inside it: a row below puts a space in place
    // of the last link id digit and is refused.
    EXPECT_EQ(parse_qr(" \n\t" + qr + "\r\n  ").value(), want);

    struct Row {
        std::string text;
        std::string public_b64;  // when accepted
        bool ok;
    };
    const std::string p = "wexa-link:v1:" + kLink + ":";
    // The key text is whatever follows the device's colon, so it may be empty or hold colons, and
    // it is not checked as base64. The refused rows cover a link id of 63 or 65 characters, one
    // with a non-hex character, no colon after the device, a bad or empty device, and a version
    // other than the exact "v1".
    const Row rows[] = {
        {p + "ann@x.org/laptop:", "", true},
        {p + "ann@x.org/laptop:a:b:c", "a:b:c", true},
        {"wexa-link:v1:" + kLink.substr(1) + ":ann@x.org/laptop:k", "", false},
        {"wexa-link:v1:" + kLink + "a:ann@x.org/laptop:k", "", false},
        {"wexa-link:v1:" + kLink.substr(1) + "g:ann@x.org/laptop:k", "", false},
        {"wexa-link:v1:" + kLink.substr(1) + " :ann@x.org/laptop:k", "", false},
        {p + "ann@x.org/laptop", "", false},
        {p + "not a device:k", "", false},
        {p + ":k", "", false},
        {"wexa-link:v2:" + kLink + ":ann@x.org/laptop:k", "", false},
        {"wexa-link:V1:" + kLink + ":ann@x.org/laptop:k", "", false},
        {"wexa-link:v1:", "", false},
        {"", "", false},
    };
    for (const auto& row : rows) {
        auto r = parse_qr(row.text);
        if (row.ok) {
            ASSERT_TRUE(r.ok()) << row.text;
            EXPECT_EQ(r->public_b64, row.public_b64);
        } else {
            EXPECT_EQ(refusal(r), "not a WEXA link code") << row.text;
        }
    }
}

TEST(LinkQr, DeviceIdEndsAtTheNextColon) {
    // "ann@x.org/lap:top" is cut to "ann@x.org/lap", which is a device id; the rest is the key text.
    auto r = parse_qr("wexa-link:v1:" + kLink + ":ann@x.org/lap:top:KEY");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->device, "ann@x.org/lap");
    EXPECT_EQ(r->public_b64, "top:KEY");
    // Here the cut comes sooner: the device text is just "ann@x", which is not a device id, so the
    // code is refused instead of looking for a later colon.
    EXPECT_EQ(refusal(parse_qr("wexa-link:v1:" + kLink + ":ann@x:org/laptop:KEY")), "not a WEXA link code");
}

wexa_proto::SignedAttestation att(std::string body, std::string kid, std::string sig) {
    return {std::move(body), std::move(kid), std::move(sig)};
}

TEST(LinkCode, FieldsKidAndUpperCaseLinkId) {
    const auto a = att(R"({"device":"ann@x.org/laptop"})", "k1", "c2lnQQ==");
    const auto b = att(R"({"device":"ann@x.org/phone"})", "k1", "c2lnQg==");
    const std::string link = kLinkMixed;
    std::string lower = link;
    // std::tolower is undefined for negative values other than EOF, hence the cast to unsigned
    // char first.
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

    // The digest by hand: eight length-prefixed fields.
    wexa_crypto::Sha256 h;
    // The order of the fields is part of the format. The big-endian length before each one keeps
    // their borders apart: without it "AB","C" and "A","BC" would hash the same bytes.
    for (std::string_view f : {std::string_view("WEXA-LINK-CODE-v1"), std::string_view(lower),
                               std::string_view(a.body), std::string_view(a.sig), std::string_view(b.body),
                               std::string_view(b.sig), std::string_view("APUB"), std::string_view("BPUB")}) {
        wexa_base::Bytes len;
        wexa_base::put_u32be(len, static_cast<std::uint32_t>(f.size()));
        h.update(len).update(wexa_base::as_bytes(f));
    }
    auto d = h.finish();
    // The first four digest bytes are read as a big-endian number. They are widened before the
    // shift because a byte of 0x80 or more, promoted to int, would reach the sign bit when moved
    // by 24.
    std::uint32_t n =
        (std::uint32_t{d[0]} << 24) | (std::uint32_t{d[1]} << 16) | (std::uint32_t{d[2]} << 8) | d[3];
    const std::string on_a = code(lower, a, b, "APUB", "BPUB");
    EXPECT_EQ(on_a, code_digits(n));
    EXPECT_EQ(on_a.size(), 6u);
    // The kid is outside the digest, so changing it leaves the code alone. Order does count:
    // swapping the public keys or the attestations gives another code, so both devices must agree
    // on which side comes first.
    EXPECT_EQ(code(lower, att(a.body, "other", a.sig), att(b.body, "", b.sig), "APUB", "BPUB"), on_a);
    EXPECT_NE(code(lower, a, b, "BPUB", "APUB"), on_a);
    EXPECT_NE(code(lower, b, a, "APUB", "BPUB"), on_a);

    // A link id upper-cased on the way gives back the offer's id, chunk ids and code.
    auto pasted = parse_qr("wexa-link:v1:" + link + ":ann@x.org/laptop:APUB").value();
    // parse_qr lower-cases the link id. The id is hashed as text, so a capital left in it would
    // give the two sides different chunk ids.
    EXPECT_EQ(pasted.link_id, lower);
    EXPECT_EQ(code(pasted.link_id, a, b, pasted.public_b64, "BPUB"), on_a);
    EXPECT_EQ(chunk_id(pasted.link_id, 3), chunk_id(lower, 3));

    EXPECT_EQ(code_digits(1), "000001");
    // The code is the number modulo 1,000,000, padded with zeros to six digits: 4294967295 leaves
    // 967295.
    EXPECT_EQ(code_digits(0xFFFFFFFFu), "967295");
    EXPECT_EQ(code_digits(0), "000000");
}

TEST(LinkChunks, IdsAndFraming) {
    auto hashed = [](const std::string& text) {
        return wexa_base::hex(wexa_crypto::sha256(wexa_base::as_bytes(text)));
    };
    // The index is hashed as decimal text without padding, so chunk 10 ends in ":10".
    EXPECT_EQ(chunk_id(kLink, 0), hashed("WEXA-LINK-BUNDLE-v1:" + kLink + ":0"));
    EXPECT_EQ(chunk_id(kLink, 10), hashed("WEXA-LINK-BUNDLE-v1:" + kLink + ":10"));
    EXPECT_EQ(chunk_id(kLink, 63).size(), 64u);
    EXPECT_NE(chunk_id(kLink, 1), chunk_id(kLink, 10));

    struct Row {
        wexa_base::Bytes bytes;
        std::uint16_t expected;
        std::string error;  // empty: accepted
        std::uint16_t total;
        std::size_t slice;
    };
    // The header is two big-endian 16-bit numbers, index then total, and the slice follows: {0, 2,
    // 0, 64, 'a', 'b'} is index 2 of 64 with two bytes. The index must equal the expected one and
    // lie below the total, which may be at most 64, so 0x41 (65) is refused. Four bytes alone are
    // a valid empty slice; fewer give the other error.
    const Row rows[] = {
        {{0, 0, 0, 1}, 0, "", 1, 0},
        {{0, 2, 0, 64, 'a', 'b'}, 2, "", 64, 2},
        {{0, 1, 0, 1}, 1, "protocol: link bundle order", 0, 0},
        {{0, 0, 0, 0x41}, 0, "protocol: link bundle order", 0, 0},
        {{0, 0, 0, 0}, 0, "protocol: link bundle order", 0, 0},
        {{0, 0, 0, 2}, 1, "protocol: link bundle order", 0, 0},
        {{0, 0, 0}, 0, "protocol: link bundle chunk", 0, 0},
        {{}, 0, "protocol: link bundle chunk", 0, 0},
    };
    for (const auto& row : rows) {
        auto r = parse_chunk(row.bytes, row.expected);
        if (row.error.empty()) {
            ASSERT_TRUE(r.ok());
            EXPECT_EQ(r->total, row.total);
            EXPECT_EQ(r->slice.size(), row.slice);
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().to_string(), row.error);
        }
    }
}

TEST(LinkRecords, WritersKeepTableOrder) {
    LinkState s;
    EXPECT_EQ(json::write(s), R"({"offer":null,"jobs":[],"incoming":null})");
    s.offer = Offer{"l", "s", "p", 7, std::nullopt};
    // A job's sealed flag and given_up list keep their defaults here and are absent from the text
    // below, unlike the unset optionals, which are written as null.
    s.jobs.push_back(Job{"d", "bp", "l", {"c1"}, 1, false});
    s.incoming = Incoming{"l", "s", "p", "ad", 9};
    EXPECT_EQ(
        json::write(s),
        R"({"offer":{"link_id":"l","secret":"s","public":"p","expires":7,"request":null},)"
        R"("jobs":[{"device":"d","b_public":"bp","link_id":"l","todo":["c1"],"total":1,"bundle_sent":false}],)"
        R"("incoming":{"link_id":"l","secret":"s","public":"p","a_device":"ad","expires":9}})");
    EXPECT_EQ(json::read<LinkState>(json::write(s)).value(), s);
    s.offer->request = Pending{"d", "123456", "bp", "ak"};
    EXPECT_EQ(json::write(*s.offer->request),
              R"({"device":"d","code":"123456","b_public":"bp","auth_key":"ak"})");
    EXPECT_EQ(json::read<LinkState>(json::write(s)).value(), s);

    const Request req{1, "l", att("B", "K", "S"), "bp"};
    EXPECT_EQ(json::write(req),
              R"({"v":1,"link_id":"l","attestation":{"body":"B","kid":"K","sig":"S"},"b_public":"bp"})");
    EXPECT_EQ(json::read<Request>(json::write(req)).value(), req);
    EXPECT_EQ(json::write(LinkOffer{"q", 5}), R"({"qr":"q","expires":5})");
    EXPECT_EQ(json::write(LinkRequest{"d", "000001"}), R"({"device":"d","code":"000001"})");

    // The same counts are passed for each state, but they are written just for Done.
    EXPECT_EQ(write_status({LinkStatus::State::Waiting, 4, 5}), R"({"state":"waiting"})");
    EXPECT_EQ(write_status({LinkStatus::State::Expired, 4, 5}), R"({"state":"expired"})");
    EXPECT_EQ(write_status({LinkStatus::State::Done, 4, 5}),
              R"({"state":"done","conversations":4,"messages":5})");
}

TEST(LinkRecords, ReadersAreStrict) {
    struct Row {
        std::string text;
        std::string error;  // empty: reads
    };
    const std::string att_text = R"({"body":"B","kid":"K","sig":"S"})";
    // Unknown fields are skipped, even nested ones, while a missing or repeated known field is an
    // error that names it. An absent request is no error and reads as unset.
    const Row offers[] = {
        {R"({"link_id":"l","secret":"s","public":"p","expires":1})", ""},
        {R"({"link_id":"l","secret":"s","public":"p","expires":1,"extra":[1,{}]})", ""},
        {R"({"link_id":"l","secret":"s","public":"p"})", "missing field `expires`"},
        {R"({"link_id":"l","link_id":"m","secret":"s","public":"p","expires":1})",
         "duplicate field `link_id`"},
    };
    for (const auto& row : offers) {
        auto r = json::read<Offer>(row.text);
        if (row.error.empty()) {
            ASSERT_TRUE(r.ok()) << row.text;
            EXPECT_FALSE(r->request.has_value());
        } else {
            ASSERT_FALSE(r.ok()) << row.text;
            EXPECT_NE(r.error().find(row.error), std::string::npos) << r.error();
        }
    }
    EXPECT_EQ(json::read<LinkState>("{}").value(), LinkState{});
    // The version must fit in eight bits, so 255 reads and 256 does not. The reader does not
    // insist on 1; that check is left to its caller.
    EXPECT_TRUE(
        json::read<Request>(R"({"v":255,"link_id":"l","attestation":)" + att_text + R"(,"b_public":"b"})"));
    EXPECT_FALSE(
        json::read<Request>(R"({"v":256,"link_id":"l","attestation":)" + att_text + R"(,"b_public":"b"})"));
    EXPECT_FALSE(json::read<Request>(R"({"v":1,"link_id":"l","b_public":"b"})"));
    // This job lacks bundle_sent; the two records after it lack expires and auth_key.
    EXPECT_FALSE(json::read<Job>(R"({"device":"d","b_public":"b","link_id":"l","todo":[],"total":0})"));
    EXPECT_FALSE(json::read<Incoming>(R"({"link_id":"l","secret":"s","public":"p","a_device":"a"})"));
    EXPECT_FALSE(json::read<Pending>(R"({"device":"d","code":"c","b_public":"b"})"));
}

}  // namespace
TEST(LinkRecords, AJobKeepsItsSealingAndGivenUpConversations) {
    Job job{"d", "bp", "l", {}, 2, false};
    job.sealed = true;
    job.given_up.push_back(GivenUp{"c1", "not found"});
    const std::string text = json::write(job);
    EXPECT_EQ(text, R"({"device":"d","b_public":"bp","link_id":"l","todo":[],"total":2,"bundle_sent":false,)"
                    R"("sealed":true,"given_up":[{"conversation":"c1","error":"not found"}]})");
    EXPECT_EQ(json::read<Job>(text).value(), job);
}

TEST(LinkRecords, KeptChunksReadBackOrFail) {
    // Chunks of different lengths and fill bytes, so that a mixed-up length or order shows in the
    // comparison.
    const std::vector<wexa_base::Bytes> chunks{wexa_base::Bytes(3, 1), wexa_base::Bytes(5, 2)};
    const auto bytes = encode_kept(chunks);
    EXPECT_EQ(wexa_base::as_text(wexa_base::ByteView(bytes).first(8)), "WEXALK01");
    EXPECT_EQ(decode_kept(bytes).value(), chunks);
    auto cut = bytes;
    cut.pop_back();
    auto longer = bytes;
    longer.push_back(0);
    // An empty list can be encoded but does not decode: kept data must hold at least one chunk.
    auto none = encode_kept({});
    auto magic = bytes;
    magic[0] = 'X';
    auto huge = bytes;
    huge[10] = 0x7f;  // a length past the largest envelope
    // Truncation, a trailing byte, no chunks, a wrong magic, an oversized length and empty input
    // end in the same storage error, so a caller cannot tell them apart by its text.
    for (const auto& bad : {cut, longer, none, magic, huge, wexa_base::Bytes{}}) {
        auto r = decode_kept(bad);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().to_string(), "storage: kept link chunks");
    }
}

}  // namespace wexa_client::link
