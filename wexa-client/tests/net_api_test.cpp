/*
 * Runs the client's Api and its answer decoding against a scripted server and checks each request
 * as it arrived. A test queues replies with answer(), makes a call through api(), reads the
 * request back with last() and checks it with expect_signed(), which rebuilds the signed text and
 * verifies it under the key made from the shared seed. Replies go out in order and the last one
 * repeats, so a test that swaps the queue after earlier calls also sets the index back to zero.
 * The NetApi tests need no server: they hand ready-made responses straight to the readers.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdlib>
#include <fstream>

#include "wexa-base/src/encoding.hpp"
#include "wexa-base/src/json.hpp"
#include "wexa-client/src/net/login_answer.hpp"
#include "wexa-client/src/net/net.hpp"
#include "wexa-client/tests/raw_server.hpp"
#include "wexa-crypto/src/ed25519.hpp"
#include "wexa-proto/src/encoding.hpp"
#include "wexa-proto/src/wire.hpp"

namespace wexa_client::net {
namespace {

using testing::RawReply;
using testing::RawRequest;
using testing::RawServer;
using testing::reply;

constexpr std::string_view kDevice = "ann@x.org/laptop";
// SHA-256 of zero bytes in hex, which ends the signed text when a request has no body.
constexpr std::string_view kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// Listed in the order they are sent, because own_headers() keeps arrival order and the tests
// compare whole lists.
const std::vector<std::string> kSignatureHeaders = {"x-wexa-device", "x-wexa-time", "x-wexa-nonce",
                                                    "x-wexa-sig"};

// A server answering each request from a queue of replies (the last one repeats).
class ApiTest : public ::testing::Test {
  protected:
    // Swaps the queue under the lock, since the server's handler reads it too. next_ stays where
    // it was: a single reply is found whatever the index, as it is clamped to 0, but a queue of
    // several starts at its first reply only if next_ is 0.
    void answer(std::vector<RawReply> replies) {
        std::lock_guard l(mu_);
        replies_ = std::move(replies);
    }
    // Builds a new Api on each call, with the key taken from seed_ so that expect_signed() can
    // derive the same one. An empty base means the scripted server's own address.
    Api api(std::string base = {}) {
        return Api(base.empty() ? server_.base() : base, std::string(kDevice), http(),
                   wexa_proto::DeviceKey::from_secret(seed_).value());
    }
    // Valid only after a request has arrived, as back() needs a list that is not empty.
    RawRequest last() { return server_.requests().back(); }

    // Names of the headers after the library's own (Host, User-Agent, Accept).
    static std::vector<std::string> own_headers(const RawRequest& r) {
        // Content-Length is dropped too, so the lists hold just the headers the client sets
        // itself, in arrival order.
        std::vector<std::string> out;
        for (const auto& [n, v] : r.headers)
            if (n != "Host" && n != "User-Agent" && n != "Accept" && n != "Content-Length") out.push_back(n);
        return out;
    }

    // Checks the signature headers against the key over the request as it arrived.
    void expect_signed(const RawRequest& r, std::string_view signed_path) {
        // An ASSERT in a helper leaves only the helper: a missing time header ends this check but
        // not the calling test.
        ASSERT_NE(r.header("x-wexa-time"), nullptr);
        // Time, nonce and device come from the headers that arrived, since time and nonce change
        // from call to call. The path is a separate argument because the signed path and the
        // request target can differ, as they do for a base ending in a slash.
        auto text = wexa_proto::request_message(*r.header("x-wexa-device"), r.method, signed_path,
                                                std::stoull(*r.header("x-wexa-time")),
                                                *r.header("x-wexa-nonce"), wexa_base::as_bytes(r.body));
        auto sig = wexa_proto::unb64(*r.header("x-wexa-sig"));
        ASSERT_TRUE(sig.ok());
        auto key = wexa_proto::DeviceKey::from_secret(seed_).value();
        EXPECT_TRUE(wexa_crypto::ed25519::verify(key.public_key(), wexa_base::as_bytes(text), *sig)) << text;
    }

    // Parentheses give 32 bytes of value 7; braces would give the two bytes 32 and 7.
    wexa_base::Bytes seed_ = wexa_base::Bytes(32, 7);
    std::mutex mu_;
    std::vector<RawReply> replies_ = {reply(200, "{}")};
    std::size_t next_ = 0;
    // Declared last, so the members its handler uses are built before it and destroyed after it.
    // The index is clamped to the last reply: with two replies, requests one, two and three get
    // replies 0, 1 and 1.
    RawServer server_{[this](const RawRequest&) {
        std::lock_guard l(mu_);
        auto r = replies_[std::min(next_, replies_.size() - 1)];
        ++next_;
        return r;
    }};
};

TEST_F(ApiTest, SignedGetCarriesTheFourHeadersAndNoBody) {
    auto r = api().signed_get<wexa_base::json::Value>("/v1/inbox?wait=50");
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    auto req = last();
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.target, "/v1/inbox?wait=50");
    EXPECT_EQ(own_headers(req), kSignatureHeaders);
    // A request without a body must not claim a content type or a length.
    EXPECT_EQ(req.header("content-type"), nullptr);
    EXPECT_EQ(req.header("content-length"), nullptr);
    EXPECT_EQ(req.body, "");
    EXPECT_EQ(*req.header("x-wexa-device"), kDevice);
    EXPECT_EQ(req.header("x-wexa-nonce")->size(), 32u);
    // An Ed25519 signature has 64 bytes; base64 turns each started group of 3 into 4 characters,
    // so 22 groups give 88.
    EXPECT_EQ(req.header("x-wexa-sig")->size(), 88u);
    expect_signed(req, "/v1/inbox?wait=50");
    // Time 1 and nonce "n" are arbitrary here, as only the end of the text, the digest of the
    // body, is checked.
    auto text = wexa_proto::request_message(kDevice, "GET", "/v1/inbox?wait=50", 1, "n", {});
    EXPECT_TRUE(text.ends_with("\n" + std::string(kEmptySha)));
}

TEST_F(ApiTest, BodyAddsContentTypeAndAnEmptyBodyIsNoBody) {
    auto a = api();
    auto body = wexa_base::to_bytes(R"({"x":1})");
    ASSERT_TRUE(a.call<wexa_base::json::Value>("POST", "/v1/x", body).ok());
    auto with = last();
    // The content type follows the four signature headers, so the expected list is theirs with one
    // more at the end.
    auto want = kSignatureHeaders;
    want.push_back("content-type");
    EXPECT_EQ(own_headers(with), want);
    EXPECT_EQ(*with.header("content-type"), "application/json");
    EXPECT_EQ(with.body, R"({"x":1})");
    expect_signed(with, "/v1/x");

    // With an empty body and with none, the requests differ only in the signature values.
    auto masked = [](RawRequest r) {
        std::string out;
        for (auto& [n, v] : r.headers) {
            if (n == "x-wexa-time" || n == "x-wexa-nonce" || n == "x-wexa-sig") v = "*";
            out += n + ": " + v + "\r\n";
        }
        return r.method + " " + r.target + "\r\n" + out + "\r\n" + r.body;
    };
    ASSERT_TRUE(a.call<wexa_base::json::Value>("POST", "/v1/x", wexa_base::Bytes{}).ok());
    auto empty = last();
    ASSERT_TRUE(a.call<wexa_base::json::Value>("POST", "/v1/x").ok());
    auto none = last();
    EXPECT_EQ(masked(empty), masked(none));
    EXPECT_EQ(empty.header("content-type"), nullptr);
    EXPECT_EQ(empty.body, "");
    expect_signed(none, "/v1/x");
    // Each call draws its own nonce, even for the same method and path on the same Api.
    EXPECT_NE(*empty.header("x-wexa-nonce"), *none.header("x-wexa-nonce"));
}

TEST_F(ApiTest, PathIsAppendedToTheBaseUnchanged) {
    struct Row {
        std::string base_suffix;
        std::string path;
        std::string target;
    };
    // The base and path are joined as plain text: a slash at the end of the base gives a double
    // slash, and dot segments, escapes and a bare question mark are kept as they are.
    const Row rows[] = {
        {"/", "/v1/send", "//v1/send"},
        {"", "/v1/a/../b?x=%2F&y", "/v1/a/../b?x=%2F&y"},
        {"", "/v1/keys?", "/v1/keys?"},
    };
    for (const auto& r : rows) {
        ASSERT_TRUE(api(server_.base() + r.base_suffix).call<wexa_base::json::Value>("POST", r.path).ok());
        auto req = last();
        EXPECT_EQ(req.target, r.target);
        // The signature covers the path given to call(), not the joined target: for the first row
        // that is /v1/send although //v1/send was requested.
        expect_signed(req, r.path);
    }
}

TEST_F(ApiTest, AnswersBecomeRecordsOrErrors) {
    struct Row {
        RawReply answer;
        std::string error;  // empty: success
    };
    // Both 200 and 201 are read as a record, and a 204 fails here because send() needs one. For
    // error statuses the server's "error" text is appended where there is one: an HTML body leaves
    // nothing after the colon, an error that is an object is shown as JSON, and 409 becomes a
    // plain conflict without the text.
    const Row rows[] = {
        {reply(200, R"({"queued":3})"), ""},
        {reply(201, R"({"queued":3})"), ""},
        {reply(200, "{}"), "protocol: bad response: error decoding response body"},
        {reply(200, ""), "protocol: bad response: error decoding response body"},
        {reply(204, ""), "protocol: bad response: error decoding response body"},
        {reply(429, R"({"error":"slow down"})"), "server error 429: slow down"},
        {reply(503, "<html>busy</html>"), "server error 503: "},
        {reply(401, R"({"error":"bad signature"})"), "not authorized: bad signature"},
        {reply(409, R"({"error":"epoch"})"), "conflict"},
        // The server's text loses what would hide or reorder it on the screen.
        {reply(500, R"({"error":"no\u0000 \u202ecod.exe\u2066\u0007 x"})"), "server error 500: no cod.exe x"},
        {reply(401, R"({"error":{"why":"\u200fa"}})"), "not authorized: {\"why\":\"a\"}"},
    };
    auto a = api();
    for (const auto& r : rows) {
        answer({r.answer});
        // Done between calls, when no request is under way, so the new queue starts at its first
        // reply.
        next_ = 0;
        auto sent = a.send({"bob@x.org/phone"}, wexa_base::to_bytes("hi"));
        if (r.error.empty()) {
            ASSERT_TRUE(sent.ok()) << sent.error().to_string();
            EXPECT_EQ(sent->queued, 3u);
        } else {
            ASSERT_FALSE(sent.ok());
            EXPECT_EQ(sent.error().to_string(), r.error);
        }
    }
}

TEST_F(ApiTest, SendBodies) {
    answer({reply(200, R"({"queued":1})")});
    auto a = api();
    ASSERT_TRUE(a.send({"b@x.org/p", "c@x.org/q"}, wexa_base::to_bytes("hi")).ok());
    // The payload travels as base64: "hi" becomes aGk=. Without a commit the member is left out,
    // not sent as null.
    EXPECT_EQ(last().body, R"({"to":["b@x.org/p","c@x.org/q"],"payload":"aGk="})");
    EXPECT_EQ(last().target, "/v1/send");
    wexa_proto::CommitSeq seq{wexa_base::to_bytes("g1"), 7};
    ASSERT_TRUE(a.send({"b@x.org/p"}, wexa_base::to_bytes("hi"), seq).ok());
    EXPECT_EQ(last().body, R"({"to":["b@x.org/p"],"payload":"aGk=","commit":{"group":"ZzE=","epoch":7}})");
    // No recipients and no payload still make a full body with an empty list and an empty string.
    ASSERT_TRUE(a.send({}, {}).ok());
    EXPECT_EQ(last().body, R"({"to":[],"payload":""})");
    expect_signed(last(), "/v1/send");
}

TEST_F(ApiTest, UploadKeysAndCallToken) {
    // One reply for each of the three calls below, in order: the key upload, the granted token and
    // an empty 204.
    answer({reply(200, R"({"device":"ann@x.org/laptop","available":12})"),
            reply(200, R"({"url":"wss://c","token":"t","expires":99})"), reply(204, "")});
    auto a = api();
    // An upload of no packages still sends the empty list and gets the count back.
    auto up = a.upload_keys({});
    ASSERT_TRUE(up.ok()) << up.error().to_string();
    EXPECT_EQ(last().body, R"({"key_packages":[]})");
    EXPECT_EQ(up->device, "ann@x.org/laptop");
    EXPECT_EQ(up->available, 12u);

    auto tok = a.call_token("room1", "ann", true);
    ASSERT_TRUE(tok.ok());
    EXPECT_EQ(last().body, R"({"room":"room1","identity":"ann","start":true})");
    EXPECT_EQ(*tok, (wexa_proto::CallToken{"wss://c", "t", 99}));
    // The third reply has no body, so there is no token to read and the call must fail instead of
    // returning an empty one.
    auto none = a.call_token("room1", "ann", false);
    ASSERT_FALSE(none.ok());
    EXPECT_TRUE(none.error().to_string().starts_with("protocol: bad response: "));
}

TEST_F(ApiTest, DevicesPathSegment) {
    answer({reply(200, R"({"devices":[]})")});
    struct Row {
        std::string account;
        std::string path;
    };
    // Characters that would end or split the path segment are percent-encoded: ? as %3F, # as %23
    // and / as %2F. The @, dots and dashes stay as they are.
    const Row rows[] = {
        {"a?b#c@x.org", "/v1/accounts/a%3Fb%23c@x.org/devices"},
        {"ann.b-1@x.org", "/v1/accounts/ann.b-1@x.org/devices"},
        {"a/b@x.org", "/v1/accounts/a%2Fb@x.org/devices"},
    };
    for (const auto& r : rows) {
        auto d = api().devices(r.account);
        ASSERT_TRUE(d.ok()) << d.error().to_string();
        EXPECT_TRUE(d->empty());
        auto req = last();
        EXPECT_EQ(req.target, r.path);
        EXPECT_EQ(req.method, "GET");
        EXPECT_EQ(req.header("content-type"), nullptr);
        // The signature is over the encoded path, the same text as the request target.
        expect_signed(req, r.path);
    }
}

TEST_F(ApiTest, PushRegister) {
    auto a = api();
    answer({reply(204, "")});
    // No registration means removal: the call becomes a DELETE without a body or content type.
    ASSERT_TRUE(a.push_register(std::nullopt).ok());
    auto del = last();
    EXPECT_EQ(del.method, "DELETE");
    EXPECT_EQ(del.target, "/v1/push/register");
    EXPECT_EQ(del.body, "");
    EXPECT_EQ(del.header("content-type"), nullptr);
    EXPECT_EQ(own_headers(del), kSignatureHeaders);
    expect_signed(del, "/v1/push/register");

    // A success status is enough for push_register(), which does not read the body, so text that
    // is not JSON does no harm.
    answer({reply(200, "not json")});
    next_ = 0;
    ASSERT_TRUE(a.push_register(wexa_proto::PushRegister{"unifiedpush", "https://p/x"}).ok());
    auto post = last();
    EXPECT_EQ(post.method, "POST");
    EXPECT_EQ(post.body, R"({"provider":"unifiedpush","target":"https://p/x"})");
    EXPECT_EQ(*post.header("content-type"), "application/json");
    expect_signed(post, "/v1/push/register");

    // Error statuses are still mapped to errors with the server's text, although a success body is
    // ignored.
    answer({reply(401, R"({"error":"unknown device"})")});
    next_ = 0;
    auto refused = a.push_register(std::nullopt);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().to_string(), "not authorized: unknown device");
}

TEST_F(ApiTest, BlobExpire) {
    struct Row {
        RawReply answer;
        std::optional<std::uint64_t> expires;
        std::string error;
    };
    // "expires" must be a whole number from 0 to 18446744073709551615, the largest 64-bit unsigned
    // value; one more, a fraction, a negative number, a string or null is refused. Other members
    // are ignored. "5 x" is no JSON at all and so fails earlier, with the decoder's error.
    const Row rows[] = {
        {reply(200, R"({"expires":5,"x":[]})"), 5, ""},
        {reply(200, R"({"expires":18446744073709551615})"), 18446744073709551615u, ""},
        {reply(200, R"({"expires":"5"})"), std::nullopt, "protocol: blob expire"},
        {reply(200, R"({"expires":5.5})"), std::nullopt, "protocol: blob expire"},
        {reply(200, R"({"expires":-1})"), std::nullopt, "protocol: blob expire"},
        {reply(200, R"({"expires":null})"), std::nullopt, "protocol: blob expire"},
        {reply(200, R"({"expires":18446744073709551616})"), std::nullopt, "protocol: blob expire"},
        {reply(200, R"({})"), std::nullopt, "protocol: blob expire"},
        {reply(200, R"([5])"), std::nullopt, "protocol: blob expire"},
        {reply(200, "5 x"), std::nullopt, "protocol: bad response: error decoding response body"},
        {reply(404, R"({"error":"no blob"})"), std::nullopt, "not found"},
    };
    auto a = api();
    for (const auto& r : rows) {
        answer({r.answer});
        next_ = 0;
        auto e = a.blob_expire("b/1", 1700000000);
        // The request is checked before the outcome, since it must be the same whatever the server
        // answers. The slash in the blob id is escaped, so b/1 stays one path segment.
        EXPECT_EQ(last().body, R"({"at":1700000000})");
        EXPECT_EQ(last().target, "/v1/blobs/b%2F1/expire");
        if (r.expires) {
            ASSERT_TRUE(e.ok()) << e.error().to_string();
            EXPECT_EQ(*e, *r.expires);
        } else {
            ASSERT_FALSE(e.ok());
            EXPECT_EQ(e.error().to_string(), r.error);
        }
    }
}

TEST_F(ApiTest, EachCallHasItsAnswerCap) {
    // Just over the JSON cap: a signed call refuses it, a call with a larger bound reads it.
    std::string big = "[\"" + std::string(kJsonAnswerLimit, 'x') + "\"]";
    // Brackets and quotes add four bytes to the string, so the body is kJsonAnswerLimit + 4 bytes
    // long.
    answer({reply(200, big)});
    auto a = api();
    auto refused = a.call<wexa_base::json::Value>("GET", "/v1/accounts/x/devices");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().to_string(), "protocol: answer too large");
    auto sent = a.send({"bob@x.org/phone"}, wexa_base::to_bytes("hi"));
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error().to_string(), "protocol: answer too large");
    // The same body passes here because the caller gives the larger inbox limit; the bound belongs
    // to the call, not to the Api.
    auto batch = a.signed_get<wexa_base::json::Value>("/v1/inbox?wait=0", kInboxAnswerLimit);
    ASSERT_TRUE(batch.ok()) << batch.error().to_string();
    EXPECT_EQ(batch->as_array()[0].as_string().size(), kJsonAnswerLimit);
}

TEST_F(ApiTest, DropPutIsUnsigned) {
    // A zero byte, a byte that is not valid UTF-8 and a line ending show that the body is sent
    // raw, neither cut short nor re-encoded.
    const wexa_base::Bytes bytes = {0, 1, 2, 0xff, '\r', '\n'};
    // Either success status will do, and the body of the answer is not read.
    for (auto reply_ : {reply(204, ""), reply(201, "not json")}) {
        answer({reply_});
        next_ = 0;
        ASSERT_TRUE(drop_put(server_.base(), "0a1b2c", bytes, 600).ok());
        auto req = last();
        EXPECT_EQ(req.method, "PUT");
        EXPECT_EQ(req.target, "/v1/drops/0a1b2c");
        EXPECT_EQ(own_headers(req), (std::vector<std::string>{"x-wexa-ttl", "content-type"}));
        EXPECT_EQ(*req.header("x-wexa-ttl"), "600");
        EXPECT_EQ(*req.header("content-type"), "application/octet-stream");
        EXPECT_EQ(req.body, wexa_base::to_string(bytes));
        // A drop carries no device, time, nonce or signature, so the request does not tell which
        // device sent it.
        for (const auto& h : kSignatureHeaders) EXPECT_EQ(req.header(h), nullptr);
    }
    answer({reply(409, R"({"error":"exists"})")});
    next_ = 0;
    auto dup = drop_put(server_.base(), "a?b", bytes, 86400);
    ASSERT_FALSE(dup.ok());
    EXPECT_EQ(dup.error().to_string(), "conflict");
    EXPECT_EQ(last().target, "/v1/drops/a%3Fb");

    auto before = server_.requests().size();
    // Passes a failed result in place of a client: its error must come back unchanged, and the
    // request count must stay the same.
    auto unbuilt = drop_put_on(fail(Error::Network{"no client"}), server_.base(), "x", bytes, 600);
    ASSERT_FALSE(unbuilt.ok());
    EXPECT_EQ(unbuilt.error().to_string(), "network: no client");
    EXPECT_EQ(server_.requests().size(), before);
}

TEST(NetApi, CreatedReadsStrictly) {
    struct Row {
        std::string body;
        bool ok;
    };
    // Member order and unknown members do not matter. A missing or repeated member, a wrong type,
    // a fraction, a negative number or null fails the whole record, with one shared error text.
    const Row rows[] = {
        {R"({"id":"b1","expires":10,"chunk":4096})", true},
        {R"({"chunk":4096,"zz":{"a":[1]},"id":"b1","expires":10})", true},
        {R"({"id":"b1","expires":10})", false},
        {R"({"id":"b1","id":"b2","expires":10,"chunk":1})", false},
        {R"({"id":"b1","expires":1.5,"chunk":1})", false},
        {R"({"id":"b1","expires":"10","chunk":1})", false},
        {R"({"id":"b1","expires":10,"chunk":-1})", false},
        {R"({"id":7,"expires":10,"chunk":1})", false},
        {R"({"id":"b1","expires":null,"chunk":1})", false},
        {R"(["b1",10,4096])", false},
    };
    for (const auto& r : rows) {
        auto c = decode<Created>(Response{200, {}, wexa_base::to_bytes(r.body), std::nullopt});
        EXPECT_EQ(c.ok(), r.ok) << r.body;
        if (!r.ok) {
            EXPECT_EQ(c.error().to_string(), "protocol: bad response: error decoding response body");
        }
    }
    auto c = decode<Created>(Response{201, {}, wexa_base::to_bytes(rows[1].body), std::nullopt});
    EXPECT_EQ(*c, (Created{"b1", 10, 4096}));
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Taken from the macros the compiler sets for address and thread sanitizer builds; the memory test
// skips itself when this is true.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Virtual size of this process in KiB, the quantity RLIMIT_AS bounds. "VmSize:" is 7 characters
// long; stol skips the blanks after it and stops at the unit, so "VmSize:   1234 kB" gives 1234.
// Without such a line the result is -1.
long vm_size_kib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmSize:")) return std::stol(line.substr(7));
    return -1;
}

// An answer well within the cap that grows many times over as a record, decoded with little memory
// to spare: the answer fails as a protocol error and the process goes on, whichever reader reads it.
TEST(NetApi, MemoryRunningOutOnAnAnswerFailsTheAnswer) {
    if (kSanitized) GTEST_SKIP() << "the sanitizers' allocator ends the process when memory runs out";
    // Makes 8,000,001 empty arrays in 24,000,004 bytes of text: 1 + 8,000,000 * 3 + 3. With the
    // usual 24 bytes for an empty vector on 64-bit platforms, the decoded record needs about 192
    // MB, well over the 64 MiB left spare below.
    std::string body = "[";
    for (int i = 0; i < 8'000'000; ++i) body += "[],";
    body += "[]]";
    const Response r{200, {}, wexa_base::to_bytes(body), std::nullopt};
    // Swapping with a temporary frees the buffer; clear() would keep its capacity.
    std::string().swap(body);
    // Runs in a child process, so neither the lowered limit nor _Exit touches the other tests. The
    // response is copied before the limit is set, so the copy does not use up the spare memory.
    // Exit code 2 means the limit could not be set, 1 that decode() gave the wrong result, 3 the
    // same for login_answer(), 4 that error_detail() returned text, and 0 that all of them held.
    EXPECT_EXIT(
        {
            Response login = r;
            rlimit lim{};
            ::getrlimit(RLIMIT_AS, &lim);
            lim.rlim_cur = static_cast<rlim_t>(vm_size_kib() + (64 << 10)) << 10;
            if (::setrlimit(RLIMIT_AS, &lim) != 0) std::_Exit(2);
            auto decoded = decode<std::vector<std::vector<std::string>>>(r);
            if (decoded || decoded.error().to_string() != "protocol: bad response: too large to decode")
                std::_Exit(1);
            auto token = login_answer(login);
            if (token || token.error().to_string() != "protocol: home login: too large to decode")
                std::_Exit(3);
            std::_Exit(error_detail(r).empty() ? 0 : 4);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace wexa_client::net
