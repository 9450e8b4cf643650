/*
 * Checks signed attestations from end to end: a Body is rendered to JSON text, sign() wraps that
 * text with a kid and an Ed25519 signature, and verify() runs against a set of home keys at a
 * given time. The signature covers the exact body text, so rows about the body's content sign the
 * edited text anew, while rows about the signature set it by hand. Expected results are full error
 * texts, which also pins the order of the checks. The later tests cover the key accessors, the
 * unverified home and the JSON forms.
 */
#include "wexa-proto/src/attestation.hpp"
#include "wexa-base/src/json.hpp"

#include <gtest/gtest.h>

#include <functional>

#include <fmt/format.h>

#include "wexa-proto/src/encoding.hpp"
#include "wexa-proto/src/wire.hpp"

namespace wexa_proto {
namespace {

// Fixed verification time in seconds, so the expiry rows do not depend on the system clock; the
// default body dates are offsets from it.
constexpr std::uint64_t kNow = 1'700'000'000;

// The pair that signs by default, listed as k1 in home_keys(). The fixed seed makes the keys, and
// with Ed25519's deterministic signing the signatures too, the same on each run. The local static
// is built on the first call and lives on, so the returned reference stays valid.
const wexa_crypto::ed25519::KeyPair& home_pair() {
    static const auto pair = wexa_crypto::ed25519::from_seed(wexa_base::Bytes(32, 0x07)).value();
    return pair;
}
// A second valid pair from another seed, for keys that decode properly but must not verify what
// home_pair() signed.
const wexa_crypto::ed25519::KeyPair& other_pair() {
    static const auto pair = wexa_crypto::ed25519::from_seed(wexa_base::Bytes(32, 0x08)).value();
    return pair;
}
// Base64 of a third public key, so the attested key differs from both home keys. It has to be a
// real curve point, because verify() refuses an auth key that is none.
std::string auth_b64() {
    static const auto pair = wexa_crypto::ed25519::from_seed(wexa_base::Bytes(32, 0x09)).value();
    return b64(pair.pub);
}
// Wraps text as a JSON string without escaping, so pass only text that holds no quote, backslash
// or control character.
std::string q(std::string_view s) {
    return fmt::format("\"{}\"", s);
}
// 32 bytes that are no curve point (y = 2).
std::string not_a_point_b64() {
    // Thirty-two bytes in valid base64 pass the encoding and length checks, so a refusal can only
    // come from the curve check.
    wexa_base::Bytes b(32, 0);
    b[0] = 2;
    return b64(b);
}

// Body members as raw JSON values; an empty drop_key is left out.
struct Body {
    // Members hold JSON source text and not typed values, so a test can put in a wrong type, null
    // or a number out of range, such as 256 for v.
    std::string v = "1";
    std::string home = q("acme.org");
    std::string user = q("ann");
    // Negative, so reading it back also shows that the id is signed.
    std::string user_id = "-42";
    std::string device = q("laptop");
    std::string auth_key = q(auth_b64());
    std::string mls_key = q(b64(wexa_base::Bytes(32, 0x05)));
    std::string drop_key;
    // Valid from 10 seconds before kNow until an hour after it, so an unedited body passes the
    // time check.
    std::string issued = std::to_string(kNow - 10);
    std::string expires = std::to_string(kNow + 3600);
    std::string extra;  // appended before the closing brace

    // Builds the JSON by hand in a fixed member order, so the signed text is known to the byte and
    // can hold oddities such as a repeated member. Doubled braces in the format strings stand for
    // one literal brace.
    std::string text() const {
        std::string s =
            fmt::format(R"({{"v":{},"home":{},"user":{},"user_id":{},"device":{},"auth_key":{},"mls_key":{})",
                        v, home, user, user_id, device, auth_key, mls_key);
        // Leaving the member out differs from giving it the text null; verify() has to accept
        // both.
        if (!drop_key.empty()) s += fmt::format(R"(,"drop_key":{})", drop_key);
        // extra lands right after the expires value, so added members must bring their own leading
        // comma. A lone space gives a body that parses the same but has other bytes.
        s += fmt::format(R"(,"issued":{},"expires":{}{}}})", issued, expires, extra);
        return s;
    }
};

// Signs the labelled bytes of body and packs body, kid and signature into an envelope. The kid
// does not select the key here: "k0" with the default key gives an envelope whose named key cannot
// verify it.
SignedAttestation sign(std::string body, std::string kid = "k1",
                       const wexa_crypto::ed25519::KeyPair& key = home_pair()) {
    // Sign before the return statement moves body away, or the signature would cover a moved-from
    // string.
    const auto sig = wexa_crypto::ed25519::sign(key.seed, attestation_signed_bytes(body)).value();
    return {std::move(body), std::move(kid), b64(sig)};
}

// Lists the wrong key first and the signing key second, so a default envelope that verifies shows
// that the key is chosen by kid and not by position.
HomeKeys home_keys() {
    return {"acme.org", {{"k0", b64(other_pair().pub)}, {"k1", b64(home_pair().pub)}}};
}

TEST(AttestationTest, VerifiesAndReturnsTheStatement) {
    Body b;
    // Fills the optional member with the exact size verify() wants, so the path with a drop key is
    // covered too.
    b.drop_key = q(b64(wexa_base::Bytes(kDropKeySize, 0x06)));
    const auto att = sign(b.text()).verify(home_keys(), kNow);
    ASSERT_TRUE(att.ok()) << att.error().to_string();
    EXPECT_EQ(att->v, 1);
    EXPECT_EQ(att->user_id, -42);
    EXPECT_EQ(att->device_id(), "ann@acme.org/laptop");
    EXPECT_EQ(att->account(), "ann@acme.org");
    EXPECT_EQ(att->issued, kNow - 10);
    EXPECT_EQ(att->drop_key, b64(wexa_base::Bytes(kDropKeySize, 0x06)));
    // The attestation stores the keys as base64; the accessors decode them, so the raw bytes must
    // match what went into the body.
    EXPECT_EQ(b64(att->auth_public_key().value()), auth_b64());
    EXPECT_EQ(att->mls_key_bytes().value(), wexa_base::Bytes(32, 0x05));
}

TEST(AttestationTest, SignedBytesAreLabelZeroAndBody) {
    const auto bytes = attestation_signed_bytes("{}");
    // The explicit length keeps the embedded zero: 14 label characters, 1 zero byte and 2 body
    // characters make 17. Without it the string would end at the zero.
    EXPECT_EQ(wexa_base::to_string(bytes), std::string("WEXA-ATTEST-v1\0{}", 17));
}

// Walks verify() through its checks, which run in this order: find the kid, decode the home key,
// decode the signature, verify it, parse the body, then version, home, identity, times, auth key,
// mls key and drop key. Rows that say "before" carry two faults and expect the text of the earlier
// check, so moving a check in verify() breaks a row here even if the check itself still works.
TEST(AttestationTest, ChecksInOrderWithTheirTexts) {
    // Applies one edit to a fresh valid Body and renders it, so a row differs from the good body
    // only in what the edit sets.
    const auto with = [](std::function<void(Body&)> edit) {
        Body b;
        edit(b);
        return b.text();
    };
    // One envelope with its own keys and time; what names the row in failure output.
    struct Case {
        const char* what;
        SignedAttestation envelope;
        HomeKeys keys;
        std::uint64_t time;
        std::string text;  // empty: verifies
    };
    const std::string good = Body{}.text();
    // Keeps the good body and kid and takes the signature as given, for rows about how the
    // signature is encoded and which bytes it covers.
    auto unsigned_sig = [&](std::string sig) { return SignedAttestation{good, "k1", std::move(sig)}; };
    // Valid base64 of one byte less than an Ed25519 signature, so the length check is what refuses
    // it.
    const std::string sig63 = b64(wexa_base::Bytes(63, 1));
    // Time bounds are inclusive: issued may lie up to 300 seconds ahead and expires may equal the
    // time, so kNow + 300 and kNow pass while kNow + 301 and kNow - 1 fail. The UINT64_MAX row
    // guards against adding the allowance to the time, which would wrap to 299 and make issued
    // look far ahead. In the array form the values follow the order of the object members, with
    // drop_key as the eighth slot; null fills it, and leaving it out shifts the later values so
    // that parsing fails.
    const Case cases[] = {
        {"kid matches no key", sign(good, "k9"), home_keys(), kNow, "unknown home key \"k9\""},
        {"kid of another key that would verify", sign(good, "k0"), home_keys(), kNow,
         "signature does not verify"},
        {"no keys at all", sign(good), {"acme.org", {}}, kNow, "unknown home key \"k1\""},
        {"only the first of two equal kids is tried",
         sign(good),
         {"acme.org", {{"k1", b64(other_pair().pub)}, {"k1", b64(home_pair().pub)}}},
         kNow,
         "signature does not verify"},
        {"home key not base64", sign(good), {"acme.org", {{"k1", "AAAA!"}}}, kNow, "bad encoding: base64"},
        {"home key of 31 bytes",
         sign(good),
         {"acme.org", {{"k1", b64(wexa_base::Bytes(31, 0))}}},
         kNow,
         "bad encoding: expected 32-byte key"},
        {"home key no point",
         sign(good),
         {"acme.org", {{"k1", not_a_point_b64()}}},
         kNow,
         "bad encoding: home key"},
        {"home key checked before the signature",
         unsigned_sig("!"),
         {"acme.org", {{"k1", not_a_point_b64()}}},
         kNow,
         "bad encoding: home key"},
        {"signature not base64", unsigned_sig("AA=A"), home_keys(), kNow, "bad encoding: base64"},
        {"signature of 63 bytes", unsigned_sig(sig63), home_keys(), kNow, "bad encoding: signature"},
        {"signed without the zero byte",
         unsigned_sig(
             b64(wexa_crypto::ed25519::sign(home_pair().seed, wexa_base::as_bytes("WEXA-ATTEST-v1" + good))
                     .value())),
         home_keys(), kNow, "signature does not verify"},
        {"re-serialised body",
         {with([](Body& b) { b.extra = " "; }), "k1", sign(good).sig},
         home_keys(),
         kNow,
         "signature does not verify"},
        {"signature checked before the body",
         {"not json", "k1", sign(good).sig},
         home_keys(),
         kNow,
         "signature does not verify"},
        {"body not JSON", sign("not json"), home_keys(), kNow, "bad encoding: attestation json"},
        {"home twice", sign(with([](Body& b) { b.extra = R"(,"home":"acme.org")"; })), home_keys(), kNow,
         "bad encoding: attestation json"},
        {"mls_key missing",
         sign(R"({"v":1,"home":"acme.org","user":"ann","user_id":1,"device":"d","auth_key":"",)"
              R"("issued":1,"expires":2})"),
         home_keys(), kNow, "bad encoding: attestation json"},
        {"v above 255", sign(with([](Body& b) { b.v = "256"; })), home_keys(), kNow,
         "bad encoding: attestation json"},
        {"negative issued", sign(with([](Body& b) { b.issued = "-1"; })), home_keys(), kNow,
         "bad encoding: attestation json"},
        {"user_id as text", sign(with([](Body& b) { b.user_id = q("1"); })), home_keys(), kNow,
         "bad encoding: attestation json"},
        {"text after the body", sign(good + "x"), home_keys(), kNow, "bad encoding: attestation json"},
        {"version 2", sign(with([](Body& b) { b.v = "2"; })), home_keys(), kNow,
         "bad encoding: attestation version"},
        {"version before home", sign(with([](Body& b) { b.v = "0", b.home = q("evil.example"); })),
         home_keys(), kNow, "bad encoding: attestation version"},
        {"other home", sign(with([](Body& b) { b.home = q("evil.example"); })), home_keys(), kNow,
         "attestation is for evil.example, expected acme.org"},
        {"slash in the device part", sign(with([](Body& b) { b.device = q("lap/top"); })), home_keys(), kNow,
         "invalid identity \"ann@acme.org/lap/top\""},
        {"empty user", sign(with([](Body& b) { b.user = q(""); })), home_keys(), kNow,
         "invalid identity \"@acme.org/laptop\""},
        {"identity before time", sign(with([](Body& b) { b.user = q(""), b.expires = "0"; })), home_keys(),
         kNow, "invalid identity \"@acme.org/laptop\""},
        {"issued 300 s ahead", sign(with([](Body& b) { b.issued = std::to_string(kNow + 300); })),
         home_keys(), kNow, ""},
        {"issued 301 s ahead", sign(with([](Body& b) { b.issued = std::to_string(kNow + 301); })),
         home_keys(), kNow, "attestation expired or not yet valid"},
        {"expires now", sign(with([](Body& b) { b.expires = std::to_string(kNow); })), home_keys(), kNow, ""},
        {"expired a second ago", sign(with([](Body& b) { b.expires = std::to_string(kNow - 1); })),
         home_keys(), kNow, "attestation expired or not yet valid"},
        {"time at the end of the range", sign(with([](Body& b) { b.expires = "18446744073709551615"; })),
         home_keys(), UINT64_MAX, ""},
        {"time before auth key", sign(with([](Body& b) { b.expires = "0", b.auth_key = q("!"); })),
         home_keys(), kNow, "attestation expired or not yet valid"},
        {"auth key not base64", sign(with([](Body& b) { b.auth_key = q("!"); })), home_keys(), kNow,
         "bad encoding: base64"},
        {"auth key of 33 bytes", sign(with([](Body& b) { b.auth_key = q(b64(wexa_base::Bytes(33, 0))); })),
         home_keys(), kNow, "bad encoding: expected 32-byte key"},
        {"auth key no point", sign(with([](Body& b) { b.auth_key = q(not_a_point_b64()); })), home_keys(),
         kNow, "bad encoding: auth key"},
        {"auth key before mls key",
         sign(with([](Body& b) { b.auth_key = q(not_a_point_b64()), b.mls_key = q(""); })), home_keys(), kNow,
         "bad encoding: auth key"},
        {"mls key not base64", sign(with([](Body& b) { b.mls_key = q("YQ"); })), home_keys(), kNow,
         "bad encoding: base64"},
        {"mls key of 33 bytes", sign(with([](Body& b) { b.mls_key = q(b64(wexa_base::Bytes(33, 0))); })),
         home_keys(), kNow, "bad encoding: mls key"},
        {"mls key before drop key",
         sign(with([](Body& b) { b.mls_key = q(""), b.drop_key = q(b64(wexa_base::Bytes(1184, 0))); })),
         home_keys(), kNow, "bad encoding: mls key"},
        {"drop key null", sign(with([](Body& b) { b.drop_key = "null"; })), home_keys(), kNow, ""},
        {"drop key not base64", sign(with([](Body& b) { b.drop_key = q("=="); })), home_keys(), kNow,
         "bad encoding: base64"},
        {"drop key of 1184 bytes",
         sign(with([](Body& b) { b.drop_key = q(b64(wexa_base::Bytes(1184, 0))); })), home_keys(), kNow,
         "bad encoding: drop key"},
        {"drop key as a number", sign(with([](Body& b) { b.drop_key = "5"; })), home_keys(), kNow,
         "bad encoding: attestation json"},
        {"unknown member ignored", sign(with([](Body& b) { b.extra = R"(,"x":{"y":[1,{"home":2}]})"; })),
         home_keys(), kNow, ""},
        {"white space after the body", sign(good + " \n\t\r"), home_keys(), kNow, ""},
        {"array form",
         sign(fmt::format(R"([1,"acme.org","ann",7,"laptop","{}","{}",null,1,{}])", auth_b64(),
                          b64(wexa_base::Bytes(32, 0x05)), kNow)),
         home_keys(), kNow, ""},
        {"array form without the drop key slot",
         sign(fmt::format(R"([1,"acme.org","ann",7,"laptop","{}","{}",1,{}])", auth_b64(),
                          b64(wexa_base::Bytes(32, 0x05)), kNow)),
         home_keys(), kNow, "bad encoding: attestation json"},
    };
    for (const auto& c : cases) {
        const auto r = c.envelope.verify(c.keys, c.time);
        // The streamed message is evaluated only when the expectation fails, so error() is not
        // called on a result that is ok.
        if (c.text.empty()) {
            EXPECT_TRUE(r.ok()) << c.what << ": " << r.error().to_string();
        } else {
            // ASSERT ends the test here, because the next line reads an error that a success does
            // not have.
            ASSERT_FALSE(r.ok()) << c.what;
            EXPECT_EQ(r.error().to_string(), c.text) << c.what;
        }
    }
}

// Compares error values and not just their texts. WrongHome holds the home from the body first and
// the expected home second.
TEST(AttestationTest, ErrorsCarryTheirPayloads) {
    Body b;
    b.home = q("evil.example");
    const auto wrong = sign(b.text()).verify(home_keys(), kNow);
    ASSERT_FALSE(wrong.ok());
    EXPECT_EQ(wrong.error(), Error(Error::WrongHome{"evil.example", "acme.org"}));
    // The line feed in the kid stays raw in the error value and is escaped only by to_string().
    const auto unknown = sign(Body{}.text(), "k\n").verify(home_keys(), kNow);
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error(), Error(Error::UnknownHomeKey{"k\n"}));
    EXPECT_EQ(unknown.error().to_string(), "unknown home key \"k\\n\"");
}

// Fills an Attestation by hand, since the accessors decode the current text on each call and do
// not rely on verify() having run.
TEST(AttestationTest, KeyAccessorsDecode) {
    Attestation att;
    // Each text gets one step further than the one before: base64, then the 32-byte length, then
    // the curve point.
    const std::pair<std::string, std::string> auth_cases[] = {
        {"!", "bad encoding: base64"},
        {b64(wexa_base::Bytes(31, 1)), "bad encoding: expected 32-byte key"},
        {not_a_point_b64(), "bad encoding: auth key"},
    };
    for (const auto& [text, error] : auth_cases) {
        att.auth_key = text;
        ASSERT_FALSE(att.auth_public_key().ok()) << text;
        EXPECT_EQ(att.auth_public_key().error().to_string(), error);
    }
    att.mls_key = b64(wexa_base::Bytes(33, 1));  // the length is verify's concern
    EXPECT_EQ(att.mls_key_bytes().value().size(), 33u);
    // Two characters without their padding, which the strict decoder refuses.
    att.mls_key = "YQ";
    EXPECT_FALSE(att.mls_key_bytes().ok());
    // Neither builder validates.
    att.user = "a/b", att.home = "X", att.device = "";
    // The joined ids are well formed only once verify() has checked the parts; here the empty
    // device leaves a trailing slash.
    EXPECT_EQ(att.account(), "a/b@X");
    EXPECT_EQ(att.device_id(), "a/b@X/");
}

// The kid and signature in the first two rows could not pass verify(), which shows that neither is
// looked at. The home must still follow the home rule, so capitals are refused, and the error then
// quotes the home alone and not a whole identity.
TEST(AttestationTest, UnverifiedHomeReadsTheBodyOnly) {
    Body upper;
    upper.home = q("ACME.org");
    const std::pair<SignedAttestation, std::string> cases[] = {
        {{Body{}.text(), "none", "!"}, "acme.org"},
        {{upper.text(), "none", "!"}, "invalid identity \"ACME.org\""},
        {{"{", "k1", ""}, "bad encoding: attestation json"},
    };
    for (const auto& [envelope, want] : cases) {
        const auto r = envelope.unverified_home();
        // Folds both outcomes into one string, so a row can expect either a home or an error text.
        EXPECT_EQ(r.ok() ? *r : r.error().to_string(), want);
    }
}

TEST(AttestationTest, EnvelopeAndKeyDocumentJson) {
    // Mixes characters that JSON must escape, the quotes and byte 1, with a slash that may stay
    // plain; the expected text pins that it does.
    const SignedAttestation env{R"({"a":"b"}/)"
                                "\x01",
                                "k/1", "c2ln"};
    const std::string text = R"({"body":"{\"a\":\"b\"}/\u0001","kid":"k/1","sig":"c2ln"})";
    EXPECT_EQ(write_json(env), text);
    // Reading must restore the body byte for byte, as the signature covers exactly those bytes.
    EXPECT_EQ(read_json<SignedAttestation>(text).value(), env);
    // A missing member and a null one are both refused, so an envelope without a signature does
    // not parse.
    EXPECT_FALSE(read_json<SignedAttestation>(std::string_view(R"({"body":"b","kid":"k"})")).ok());
    EXPECT_FALSE(read_json<SignedAttestation>(std::string_view(R"({"body":"b","kid":"k","sig":null})")).ok());
    // The positional form takes the values in the order body, kid, sig.
    EXPECT_EQ(read_json<SignedAttestation>(std::string_view(R"(["b","k","s"])")).value(),
              (SignedAttestation{"b", "k", "s"}));

    const HomeKeys keys{"acme.org", {{"k1", "AAAA"}, {"k2", "BBBB"}}};
    const std::string keys_text =
        R"({"home":"acme.org","keys":[{"kid":"k1","ed25519":"AAAA"},{"kid":"k2","ed25519":"BBBB"}]})";
    // The order of the list matters, since verify() tries only the first entry with a matching
    // kid.
    EXPECT_EQ(write_json(keys), keys_text);
    EXPECT_EQ(read_json<HomeKeys>(keys_text).value(), keys);
    EXPECT_FALSE(read_json<HomeKeys>(std::string_view(R"({"home":"acme.org","keys":[{"kid":"k1"}]})")).ok());

    // The saved state's cache: any member name is a home, a later duplicate wins, no array form.
    const auto cache = read_json<HomeKeysCache>(std::string_view(
        R"({"acme.org":{"home":"acme.org","keys":[]},"acme.org":{"home":"acme.org","keys":[{"kid":"k","ed25519":""}]}})"));
    ASSERT_TRUE(cache.ok());
    ASSERT_EQ(cache->size(), 1u);
    // The winning entry has an empty ed25519 text, which is accepted because reading the document
    // does not decode keys; verify() does that.
    EXPECT_EQ(cache->at("acme.org").keys.size(), 1u);
    EXPECT_FALSE(read_json<HomeKeysCache>(std::string_view(R"([{"home":"a.b","keys":[]}])")).ok());
}

}  // namespace
}  // namespace wexa_proto
