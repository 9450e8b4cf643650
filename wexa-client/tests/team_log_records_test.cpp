// The signed records of a team log: signed text, ids, team ids, the writer form and strict reading.
#include <gtest/gtest.h>

#include <string>

#include "wexa-base/src/encoding.hpp"
#include "wexa-base/src/json.hpp"
#include "wexa-client/src/records/team/log_records.hpp"
#include "wexa-client/tests/team_log_fixture.hpp"
#include "wexa-crypto/src/ed25519.hpp"

namespace wexa_client::team_log {
namespace {

namespace json = wexa_base::json;

// Builds signed team log records and raw body texts by hand, then checks how they are signed,
// hashed, written and read back. A body is JSON text: the signature and the record id are both
// taken over that exact text, while reading turns it into a Body that drops what it does not know.
// The tests therefore compare the two views, since one changed byte matters to the first and may
// mean nothing to the second. Most cases splice an operation into one fixed body, so a refusal can
// be traced to the spliced part.
const std::string kAtt = R"({"body":"b","kid":"k1","sig":"s"})";

// The op goes in as raw JSON, so a test can pass malformed or positional forms the writer would
// not produce. The extra text lands between att and ts and has to bring its own leading comma.
std::string body_text(std::string_view op, std::string_view extra = "") {
    return std::string(R"({"v":1,"team":"t1","prev":"","by":"alice@example.org/laptop","att":)") + kAtt +
           std::string(extra) + R"(,"ts":5,"op":)" + std::string(op) + "}";
}

// The placeholder signature does no harm here: reading a body does not check it, which is left to
// signature_ok.
std::optional<Body> read(std::string text) {
    return body_of(SignedRecord{std::move(text), "sig"});
}

TEST(LogRecords, SignedTextAndSignature) {
    auto rec = testing::log_record("t1", "", "alice@example.org/laptop", Op{Op::Transfer{"bob@example.org"}});
    auto text = signed_text(rec.body);
    // The signed text is a 17-byte prefix, 16 characters and a newline, followed by the body
    // unchanged.
    ASSERT_EQ(text.size(), rec.body.size() + 17);
    EXPECT_EQ(wexa_base::as_text(text).substr(0, 17), std::string_view("QGGZ-DLKP-SYN-h7\x0a", 17));
    EXPECT_EQ(wexa_base::as_text(text).substr(17), rec.body);
    // An Ed25519 signature is 64 bytes, which padded base64 writes as 22 groups of 4, so 88
    // characters.
    EXPECT_EQ(rec.sig.size(), 88u);

    // The attested key verifies it, through the record and directly.
    auto body = body_of(rec);
    ASSERT_TRUE(body);
    EXPECT_TRUE(signature_ok(rec, *body));
    auto pub = wexa_crypto::ed25519::from_seed(testing::kLogSeed)->pub;
    EXPECT_TRUE(wexa_crypto::ed25519::verify(pub, text, *wexa_base::unb64(rec.sig)));

    // The flipped bit is only in the record's text. The Body parsed from the untouched record is
    // still passed in, so the failure comes from the signature and not from reading.
    SignedRecord changed = rec;
    changed.body[changed.body.size() - 3] ^= 1;
    EXPECT_FALSE(signature_ok(changed, *body));
    SignedRecord other =
        testing::log_record("t1", "", "alice@example.org/laptop", Op{Op::Transfer{"bob@example.org"}}, 1000,
                            wexa_base::Bytes(32, 9));
    EXPECT_FALSE(signature_ok(other, *body));  // signed by a key the attestation does not name
    // Valid base64, but it decodes to 3 bytes instead of 64, so a signature of the wrong length is
    // a plain refusal.
    EXPECT_FALSE(signature_ok(SignedRecord{rec.body, "AAAA"}, *body));
}

TEST(LogRecords, RecordIdIsTheHashOfTheCarriedText) {
    // The well-known SHA-256 digest of "abc" pins both the hash and its lowercase hex form.
    EXPECT_EQ(rec_hash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    const std::string plain = body_text(R"({"op":"transfer","to":"bob@example.org"})");
    const std::string extra =
        body_text(R"({"op":"transfer","to":"bob@example.org"})", R"(,"new":[1,{"x":2}])");
    auto a = read(plain), b = read(extra);
    ASSERT_TRUE(a && b);
    // The unknown field "new" is skipped, so the two bodies compare equal although their ids
    // differ. An id must be taken from the carried text, since writing a parsed body again would
    // lose such fields.
    EXPECT_EQ(*a, *b);
    EXPECT_NE(rec_hash(plain), rec_hash(extra));
    EXPECT_EQ(rec_hash(extra).size(), 64u);
}

TEST(LogRecords, TeamIdsAreDerived) {
    // Computed outside the code under test: SHA-256 of the four lines, first 16 bytes.
    const std::string device = "alice@example.org/laptop",
                      key = "O2onvM62pC1io6jQKm8Nc2UyFXcd4kOmOsBIoYtZ2ik=",
                      nonce = "00112233445566778899aabbccddeeff";
    EXPECT_EQ(wexa_base::hex(team_id_for(device, key, nonce)), "b36d62477d8823c3ea76f60d6c499915");
    // A single trailing space in one part gives an unrelated id, so the parts are hashed as given,
    // without trimming.
    EXPECT_EQ(wexa_base::hex(team_id_for(device + " ", key, nonce)), "4d676a3faa4570f5a6fcb6f8621f8159");
    EXPECT_EQ(wexa_base::hex(team_id_for(device, key + " ", nonce)), "0f948f369b387d397448d36cbb1dc56d");
    EXPECT_EQ(wexa_base::hex(team_id_for(device, key, nonce + " ")), "cf69a59b03c4d9d37e71d0b5195ad565");
}

TEST(LogRecords, WriterForm) {
    Body b;
    b.team = "t1";
    b.by = "alice@example.org/laptop";
    b.att = {"b", "k1", "s"};
    b.ts = 5;
    b.op = Op{Op::Set{}};
    // v and prev are not set above, so this also pins their defaults, 1 and empty. Unset optional
    // fields are written as null, not left out.
    EXPECT_EQ(write_body(b), body_text(R"({"op":"set","name":null,"topic":null,"settings":null})"));
    b.op = Op{Op::Channel{.id = "c1", .created = true, .public_ = true}};
    EXPECT_EQ(json::write(b.op),
              R"({"op":"channel","id":"c1","created":true,"public":true,"archived":null,"posting":null})");
    b.op = Op{Op::Genesis{"n", "Caf\xc3\xa9 \"x\"", ""}};
    EXPECT_EQ(json::write(b.op),
              "{\"op\":\"genesis\",\"nonce\":\"n\",\"name\":\"Caf\xc3\xa9 \\\"x\\\"\",\"topic\":\"\"}");
    // The body travels as a JSON string, so its quotes are escaped and its exact bytes survive the
    // outer record.
    EXPECT_EQ(json::write(SignedRecord{R"({"a":1})", "c2ln"}), R"({"body":"{\"a\":1}","sig":"c2ln"})");
}

TEST(LogRecords, StrictReading) {
    const std::string transfer = R"({"op":"transfer","to":"bob@example.org"})";
    const std::string good = body_text(transfer);
    struct Case {
        std::string text;
        bool reads;
    };
    // Replaces the five characters of the version field with a raw JSON value, so swap_v("1.0")
    // yields "v":1.0 and leaves the rest as it was.
    auto swap_v = [&](std::string v) {
        std::string t = good;
        t.replace(t.find("\"v\":1"), 5, "\"v\":" + v);
        return t;
    };
    const Case cases[] = {
        {good, true},
        {swap_v("256"), false},
        {swap_v("1.0"), false},
        {swap_v("-1"), false},
        {swap_v("\"1\""), false},
        {swap_v("2"), true},
        {body_text(transfer, R"(,"ts":6)"), false},
        {body_text(R"({"op":"transfer","op":"transfer","to":"bob@example.org"})"), false},
        {body_text(R"({"to":"bob@example.org"})"), false},
        {body_text(R"({"op":7,"to":"bob@example.org"})"), false},
        {body_text(R"({"op":"genesis","nonce":"n","name":"A","topic":null})"), false},
        {body_text(R"({"op":"nope","to":"bob@example.org"})"), false},
        {body_text(R"({"op":"role","account":"bob@example.org","role":"owners"})"), false},
        {body_text(R"({"op":"ban","account":"bob@example.org","on":1})"), false},
        {body_text(R"({"op":"channel","id":"c","posting":"owners"})"), false},
        {body_text(transfer, R"(,"att":{})"), false},
        {good + " x", false},
        {good + "  \n", true},
        {R"({"body":"x"})", false},
        {"[1,\"t1\",\"\",\"alice@example.org/laptop\"," + kAtt + ",5," + transfer + "]", true},
    };
    for (const auto& c : cases) EXPECT_EQ(read(c.text).has_value(), c.reads) << c.text;

    auto v2 = read(swap_v("2"));
    EXPECT_EQ(v2->v, 2);
    auto genesis = read(body_text(R"({"op":"genesis","nonce":"n","name":"A"})"));
    ASSERT_TRUE(genesis);
    // A topic left out reads as empty, while the table above refuses an explicit null for it.
    EXPECT_EQ(std::get<Op::Genesis>(genesis->op.value).topic, "");
    auto channel = read(body_text(R"({"public":null,"id":"c","op":"channel"})"));
    ASSERT_TRUE(channel);
    const auto& ch = std::get<Op::Channel>(channel->op.value);
    EXPECT_FALSE(ch.created);
    // This tests that the optional holds no value: a stored false would make the check fail. The
    // op tag may also come last among the fields.
    EXPECT_FALSE(ch.public_);
    auto set = read(body_text(R"({"op":"set"})"));
    ASSERT_TRUE(set);
    EXPECT_EQ(std::get<Op::Set>(set->op.value), Op::Set{});
    auto role = read(body_text(R"(["role","bob@example.org","admin"])"));
    ASSERT_TRUE(role);
    EXPECT_EQ(role->op, (Op{Op::Role{"bob@example.org", TeamRole::admin}}));
    // An array is read by position, so a surplus element is an error, unlike an unknown field in
    // an object.
    EXPECT_FALSE(read(body_text(R"(["role","bob@example.org","admin","x"])")));

    // Records themselves: both texts required, the sig at most read as it stands.
    EXPECT_FALSE(json::read<SignedRecord>(R"({"body":"x"})"));
    EXPECT_FALSE(json::read<SignedRecord>(R"({"body":"x","sig":"y","sig":"z"})"));
    // "y" is not valid base64, yet the record reads: decoding the signature is left to whoever
    // verifies it.
    EXPECT_TRUE(json::read<SignedRecord>(R"(["x","y"])"));
}

TEST(LogRecords, SizeCapAndSigner) {
    const std::string op = R"({"op":"transfer","to":"bob@example.org"})";
    std::string padded = body_text(op, ",\"pad\":\"\"");
    // The offset 7 is the length of "pad":" with its quotes, so the filler lands inside the string
    // value and the text stays valid JSON. The body is then exactly kMaxBody bytes, and one more
    // is refused.
    padded.insert(padded.find("\"pad\":\"") + 7, kMaxBody - padded.size(), 'x');
    ASSERT_EQ(padded.size(), kMaxBody);
    EXPECT_TRUE(read(padded));
    padded.insert(padded.find("\"pad\":\"") + 7, "x");
    EXPECT_FALSE(read(padded));

    Body b;
    b.by = "alice@example.org";
    // An address without a device part after a slash gives no account at all, instead of the
    // address itself.
    EXPECT_EQ(signer_account(b), "");
    b.by = "alice@example.org/laptop";
    EXPECT_EQ(signer_account(b), "alice@example.org");
}

}  // namespace
}  // namespace wexa_client::team_log
