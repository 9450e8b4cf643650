/*
 * Pins the text a device signs for a request and the headers that carry the result. sign_request()
 * signs the request_message() built with the current time and a new nonce; a verifier rebuilds the
 * same text from the headers, method, path and body and checks it with the device's public key. A
 * changed text format would go unnoticed by such a round trip, so the expected text is also
 * spelled out in full.
 */
#include "wexa-proto/src/request.hpp"

#include <gtest/gtest.h>

#include "wexa-base/src/encoding.hpp"
#include "wexa-crypto/src/ed25519.hpp"
#include "wexa-proto/src/encoding.hpp"

namespace wexa_proto {
namespace {

constexpr std::string_view kDevice = "ann@acme.org/laptop";
// SHA-256 of zero bytes in hex, the last line of the signed text when the body is empty.
constexpr std::string_view kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(RequestTest, SignedTextIsSevenLinesWithoutFinalLineFeed) {
    const std::string nonce = "00112233445566778899aabbccddeeff";
    // The method comes in as get and is signed as GET, and the query belongs to the signed path.
    EXPECT_EQ(request_message(kDevice, "get", "/v1/inbox?wait=50", 1700000000, nonce, {}),
              "WEXA-REQ-v1\nann@acme.org/laptop\nGET\n/v1/inbox?wait=50\n1700000000\n" + nonce + "\n" +
                  std::string(kEmptySha));
    // One byte of body changes only the last line.
    const auto with_body =
        request_message(kDevice, "get", "/v1/inbox?wait=50", 1700000000, nonce, wexa_base::as_bytes("a"));
    EXPECT_EQ(with_body.substr(0, with_body.rfind('\n')),
              "WEXA-REQ-v1\nann@acme.org/laptop\nGET\n/v1/inbox?wait=50\n1700000000\n" + nonce);
    EXPECT_EQ(with_body.substr(with_body.rfind('\n') + 1),
              "ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb");
    // Paths are signed character for character; only ASCII letters of the method are upper-cased.
    EXPECT_EQ(
        request_message(kDevice, "dElete\xc3\xa9", "/v1/keys/a%40b?", 0, "n", {}),
        "WEXA-REQ-v1\nann@acme.org/laptop\nDELETE\xc3\xa9\n/v1/keys/a%40b?\n0\nn\n" + std::string(kEmptySha));
}

TEST(RequestTest, SignRequestGivesFreshVerifiableHeaders) {
    const auto key = DeviceKey::generate();
    const auto body = wexa_base::as_bytes("{\"ids\":[1]}");
    const auto a = key.sign_request(kDevice, "post", "/v1/inbox/ack", body);
    const auto b = key.sign_request(kDevice, "post", "/v1/inbox/ack", body);
    EXPECT_NE(a.nonce, b.nonce);
    // Ed25519 signing is deterministic, so the signatures differ because the nonce is part of the
    // signed text.
    EXPECT_NE(a.signature, b.signature);
    for (const auto& h : {a, b}) {
        EXPECT_EQ(h.device, kDevice);
        ASSERT_EQ(h.nonce.size(), 32u);
        EXPECT_EQ(h.nonce.find_first_not_of("0123456789abcdef"), std::string::npos);
        // 64 bytes are 21 groups of three with one byte over, so 22 * 4 = 88 characters that end
        // in two padding signs.
        ASSERT_EQ(h.signature.size(), 88u);
        EXPECT_EQ(h.signature.substr(86), "==");
        EXPECT_LE(h.time, now());
        // Allows five seconds for a slow run.
        EXPECT_GE(h.time + 5, now());
        const auto text = request_message(h.device, "POST", "/v1/inbox/ack", h.time, h.nonce, body);
        EXPECT_TRUE(wexa_crypto::ed25519::verify(key.public_key(), wexa_base::as_bytes(text),
                                                 unb64(h.signature).value()));
        // Even a bare trailing ? makes a different text, so a path must not be normalised before
        // verification.
        const auto other = request_message(h.device, "POST", "/v1/inbox/ack?", h.time, h.nonce, body);
        EXPECT_FALSE(wexa_crypto::ed25519::verify(key.public_key(), wexa_base::as_bytes(other),
                                                  unb64(h.signature).value()));
    }
}

TEST(RequestTest, HeaderPairs) {
    const SignedHeaders h{"ann@acme.org/laptop", 1700000000, "ab", "c2ln"};
    const auto pairs = h.header_pairs();
    // The order is part of the expectation, since the pairs are compared by index.
    const std::pair<std::string_view, std::string> want[] = {{"x-wexa-device", "ann@acme.org/laptop"},
                                                             {"x-wexa-time", "1700000000"},
                                                             {"x-wexa-nonce", "ab"},
                                                             {"x-wexa-sig", "c2ln"}};
    ASSERT_EQ(pairs.size(), std::size(want));
    for (std::size_t i = 0; i < pairs.size(); ++i) EXPECT_EQ(pairs[i], want[i]);
    EXPECT_EQ((SignedHeaders{"d", 0, "", ""}).header_pairs()[1].second, "0");
}

TEST(RequestTest, KeyFromSecret) {
    const auto key = DeviceKey::generate();
    const auto pub = key.public_b64();
    // 32 bytes leave two over after ten groups of three, so the text has 11 * 4 = 44 characters
    // with exactly one padding sign.
    EXPECT_EQ(pub.size(), 44u);
    EXPECT_EQ(pub.back(), '=');
    EXPECT_NE(pub[42], '=');
    const auto again = DeviceKey::from_secret(key.secret());
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->public_b64(), pub);

    // RFC 8032 section 7.1, test 1.
    const auto rfc = DeviceKey::from_secret(
        wexa_base::unhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60").value());
    ASSERT_TRUE(rfc.ok());
    EXPECT_EQ(wexa_base::hex(rfc->public_key()),
              "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");

    // An empty secret and the lengths next to 32 are refused with an error; nothing is padded or
    // cut to fit.
    for (std::size_t n : {0, 31, 33}) {
        const auto r = DeviceKey::from_secret(wexa_base::Bytes(n, 1));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().to_string(), "bad encoding: expected 32-byte key");
    }
}

}  // namespace
}  // namespace wexa_proto
