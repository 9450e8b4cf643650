/*
 * Pins the JSON form of the request and answer records: exact text for what is written, acceptance
 * or refusal for what is read. Writing emits compact objects in a fixed member order with bytes as
 * base64. Reading also takes members in another order or a positional array, but refuses a missing
 * required member, a wrong type or trailing text, and a fault in a nested record fails the whole
 * read.
 */
#include "wexa-proto/src/wire.hpp"
#include "wexa-base/src/json.hpp"

#include <gtest/gtest.h>

namespace wexa_proto {
namespace {

wexa_base::Bytes bytes(std::string_view s) {
    return wexa_base::to_bytes(s);
}

// Reports only whether the text parses as T; tests that need the value call read_json themselves.
template <class T>
bool reads(std::string_view text) {
    return read_json<T>(text).ok();
}

TEST(WireTest, RequestRecordsAreWrittenCompactInDeclaredOrder) {
    // An empty optional leaves its member out instead of writing null, as with commit in the first
    // case, while an empty list or empty bytes still appear as [] or "". Strings escape quotes,
    // backslashes and control characters below 0x20; 0x7f, the slash and other UTF-8 text pass
    // through unchanged.
    const std::pair<std::string, std::string> cases[] = {
        {write_json(Send{{"ann@acme.org/a/", "bob@x.org/\x01"}, bytes("hi"), std::nullopt}),
         R"({"to":["ann@acme.org/a/","bob@x.org/\u0001"],"payload":"aGk="})"},
        {write_json(Send{{}, {}, CommitSeq{bytes("g"), 18446744073709551615u}}),
         R"({"to":[],"payload":"","commit":{"group":"Zw==","epoch":18446744073709551615}})"},
        {write_json(AttestRequest{"laptop", bytes("a"), bytes("m"), std::nullopt}),
         R"({"device":"laptop","auth_key":"YQ==","mls_key":"bQ=="})"},
        {write_json(AttestRequest{"l\"\\", bytes("a"), bytes("m"), bytes("d")}),
         R"({"device":"l\"\\","auth_key":"YQ==","mls_key":"bQ==","drop_key":"ZA=="})"},
        {write_json(Enroll{{"{\"v\":1}", "k", "s"}}),
         R"({"attestation":{"body":"{\"v\":1}","kid":"k","sig":"s"}})"},
        {write_json(UploadKeys{{bytes("a"), bytes("bc")}}), R"({"key_packages":["YQ==","YmM="]})"},
        {write_json(SealedSend{{{"a@b.c/d", bytes("c")}}, bytes("p")}),
         R"({"to":[{"device":"a@b.c/d","cap":"Yw=="}],"payload":"cA=="})"},
        {write_json(SealedCaps{{}}), R"({"caps":[]})"},
        {write_json(Ack{{-1, 9223372036854775807}}), R"({"ids":[-1,9223372036854775807]})"},
        {write_json(CallTokenRequest{"room", "ann", true}),
         R"({"room":"room","identity":"ann","start":true})"},
        {write_json(CallTokenRequest{"r\b\f\n\r\t", "\xc3\xa9", false}),
         R"({"room":"r\b\f\n\r\t","identity":")"
         "\xc3\xa9"
         R"(","start":false})"},
        {write_json(PushRegister{"\x1f\x7f", "/"}), "{\"provider\":\"\\u001f\x7f\",\"target\":\"/\"}"},
        {write_json(PushRegister{"unifiedpush", "https://p.example/x?y"}),
         R"({"provider":"unifiedpush","target":"https://p.example/x?y"})"},
    };
    for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(WireTest, SentReadsStrictly) {
    // Unknown members are skipped, even when they hold nested values.
    EXPECT_EQ(read_json<Sent>(std::string_view(R"({"queued":3,"x":{"y":[1,{}]}})")).value().queued, 3u);
    EXPECT_EQ(read_json<Sent>(std::string_view("[3]")).value().queued, 3u);
    EXPECT_EQ(read_json<Sent>(std::string_view(" \t\r\n{\"queued\":3} \n")).value().queued, 3u);
    EXPECT_EQ(read_json<Sent>(wexa_base::as_bytes(R"({"queued":3})")).value().queued, 3u);
    // The count must be a plain non-negative integer that fits 64 bits, so 3.0 and 3e0 fail
    // although they equal 3, and 18446744073709551616 is one past the maximum. A repeated member,
    // an array of the wrong length, a second value after the first and a leading byte order mark
    // fail too.
    for (const char* bad : {R"({"queued":3,"queued":3})", "{}", R"({"queued":-1})", R"({"queued":3.0})",
                            R"({"queued":3e0})", R"({"queued":"3"})", R"({"queued":null})",
                            R"({"queued":3}x)", R"({"queued":3}{})", R"({"queued":3} 4)", "[]", "[3,4]", "3",
                            "null", "", R"({"queued":18446744073709551616})", "\xef\xbb\xbf{\"queued\":3}"}) {
        EXPECT_FALSE(reads<Sent>(bad)) << bad;
    }
}

TEST(WireTest, IntegerBoundsOfAnswerMembers) {
    struct Case {
        std::string text;
        bool ok;
    };
    // The id is a signed 64-bit integer: both ends of its range read, and one step beyond either
    // end fails instead of wrapping. YQ fails because its padding is missing; YQ== is the full
    // form of the letter a.
    const Case items[] = {
        {R"({"id":-5,"payload":""})", true},
        {R"({"id":9223372036854775807,"payload":""})", true},
        {R"({"id":-9223372036854775808,"payload":""})", true},
        {R"({"id":9223372036854775808,"payload":""})", false},
        {R"({"id":-9223372036854775809,"payload":""})", false},
        {R"({"id":1,"payload":"YQ"})", false},  // payload is strict base64
        {R"({"id":1,"payload":null})", false},
    };
    for (const auto& c : items) EXPECT_EQ(reads<InboxItem>(c.text), c.ok) << c.text;
    EXPECT_EQ(read_json<InboxItem>(std::string_view(R"({"payload":"YQ==","id":-5})")).value(),
              (InboxItem{-5, bytes("a")}));
    // The sender is written only when the home names one.
    const InboxItem named{3, bytes("a"), "alice@wexa.test/laptop"};
    EXPECT_EQ(write_json(named), R"({"id":3,"payload":"YQ==","from":"alice@wexa.test/laptop"})");
    EXPECT_EQ(write_json(InboxItem{3, bytes("a")}), R"({"id":3,"payload":"YQ=="})");
    EXPECT_EQ(read_json<InboxItem>(write_json(named)).value(), named);
    // The sender may be absent, but a present one of the wrong type fails the item instead of
    // counting as absent.
    EXPECT_FALSE(reads<InboxItem>(R"({"id":1,"payload":"","from":7})"));

    // Unlike id, expires is unsigned, so it reaches 18446744073709551615 and refuses -1.
    const Case tokens[] = {
        {R"({"url":"u","token":"t","expires":18446744073709551615})", true},
        {R"({"url":"u","token":"t","expires":18446744073709551616})", false},
        {R"({"url":"u","token":"t","expires":-1})", false},
    };
    for (const auto& c : tokens) EXPECT_EQ(reads<CallToken>(c.text), c.ok) << c.text;
    EXPECT_EQ(read_json<CallToken>(std::string_view(R"(["u","t",18446744073709551615])")).value().expires,
              UINT64_MAX);
}

TEST(WireTest, NestedRecordsAndListsFailAsAWhole) {
    const std::string env = R"({"body":"b","kid":"k","sig":"s"})";
    const std::string no_sig = R"({"body":"b","kid":"k"})";
    // The expected result is ok and the actual one is got. Both are bool, so swapping them in a
    // row would still compile.
    struct Case {
        const char* what;
        bool ok;
        bool got;
    };
    const Case cases[] = {
        {"empty inbox", true, reads<Inbox>(R"({"items":[]})")},
        {"inbox with one bad item", false,
         reads<Inbox>(R"({"items":[{"id":1,"payload":""},{"id":"2","payload":""}]})")},
        {"inbox items null", false, reads<Inbox>(R"({"items":null})")},
        {"inbox items a boolean", false, reads<Inbox>(R"({"items":true})")},
        {"device record", true, reads<DeviceRecord>(R"({"device":"a@b.c/d","attestation":)" + env + "}")},
        {"device record without sig", false,
         reads<DeviceRecord>(R"({"device":"a@b.c/d","attestation":)" + no_sig + "}")},
        {"devices holding it", false,
         reads<Devices>(R"({"devices":[{"device":"a@b.c/d","attestation":)" + env +
                        R"(},{"device":"a@b.c/e","attestation":)" + no_sig + "}]}")},
        {"claimed", true,
         reads<Claimed>(R"({"devices":[{"device":"d","key_package":"YQ==","attestation":)" + env + "}]}")},
        {"claimed with a bad key package", false,
         reads<Claimed>(R"({"devices":[{"device":"d","key_package":"Y","attestation":)" + env + "}]}")},
        {"claimed in array form", true, reads<Claimed>(R"([[["d","YQ==",["b","k","s"]]]])")},
        {"uploaded", true, reads<Uploaded>(R"({"device":"a@b.c/d","available":10})")},
        {"uploaded with a short array", false, reads<Uploaded>(R"(["a@b.c/d"])")},
        {"text not valid UTF-8", false, reads<Uploaded>("{\"device\":\"\xff\",\"available\":1}")},
        {"lone surrogate", false, reads<Uploaded>(R"({"device":"\ud800","available":1})")},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.ok) << c.what;

    // From the outside in, the brackets are the Claimed record, its device list, one device and
    // that device's attestation, because nested records may take the array form too.
    const auto claimed = read_json<Claimed>(std::string_view(R"([[["d","YQ==",["b","k","s"]]]])"));
    // Ends the test on failure, because the next line dereferences the result.
    ASSERT_TRUE(claimed.ok());
    EXPECT_EQ(claimed->devices.at(0), (ClaimedDevice{"d", bytes("a"), {"b", "k", "s"}}));
}

TEST(WireTest, SealedSentListsRejectedPositions) {
    const auto r = read_json<SealedSent>(std::string_view(R"({"queued":1,"rejected":[0,7]})"));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->rejected, (std::vector<std::uint64_t>{0, 7}));
    // Unlike the sender of an inbox item, rejected is required, and its entries are unsigned, so
    // -1 fails the whole answer.
    EXPECT_FALSE(reads<SealedSent>(R"({"queued":1})"));
    EXPECT_FALSE(reads<SealedSent>(R"({"queued":1,"rejected":[-1]})"));
}

}  // namespace
}  // namespace wexa_proto
