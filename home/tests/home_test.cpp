// The home's own routes (login, account, pictures, attester, key document) and the small stores.
#include "home/src/call_token.hpp"
#include "home/tests/fixture.hpp"
#include "wexa-base/src/json.hpp"
#include "wexa-proto/src/attestation.hpp"
#include "wexa-proto/src/error.hpp"

namespace wexa_home::testing {
namespace {

class Home : public HomeTest {
  protected:
    void customise(Config& c) override {
        // The two PNGs are exactly 4 MiB (4 x 1024 x 1024 bytes) and one byte more, so a client
        // can be tried on both sides of that size. The home serves both in full.
        for (auto [name, format, size] : {std::tuple{"exact.png", "png", 4194304},
                                          {"over.png", "png", 4194305},
                                          {"anim.gif", "gif", 1024}})
            c.pictures.push_back(*synthetic_picture(name, format, static_cast<std::size_t>(size)));
        // Only alice gets a picture. A later test relies on bob having none.
        for (auto& a : c.accounts)
            if (a.user == "alice") a.avatar = "exact.png";
    }

    Reply get(const std::string& path, const httplib::Headers& h = {}) {
        return reply(client()->Get(path, h));
    }
};

TEST_F(Home, LoginGivesATokenOrTheHomesErrorForm) {
    auto ok = post_json("/api/v1/user/login", {{"password", passwords_["bob"]}, {"username", "bob"}});
    ASSERT_EQ(ok.status, 200);
    EXPECT_FALSE(ok.j()["data"]["access_token"].get<std::string>().empty());

    // A wrong password and an unknown user have to give the same status and message, so the answer
    // does not tell whether the account exists. A request with no password at all is a 400
    // instead.
    for (auto body : {json{{"password", "wrong"}, {"username", "bob"}},
                      json{{"password", passwords_["bob"]}, {"username", "nobody"}}}) {
        auto bad = post_json("/api/v1/user/login", body);
        EXPECT_EQ(bad.status, 401);
        // The error member is a string that holds JSON with a message.
        auto inner = json::parse(bad.j()["error"].get<std::string>());
        EXPECT_EQ(inner["message"], "Invalid credentials");
    }
    EXPECT_EQ(post_json("/api/v1/user/login", {{"username", "bob"}}).status, 400);
}

TEST_F(Home, AccountAnswerOffersPicturesUnderTheHome) {
    std::string token = login("alice");
    auto me = get("/api/v1/me", {{"Authorization", "Bearer " + token}});
    ASSERT_EQ(me.status, 200) << me.body;
    EXPECT_EQ(me.j()["data"]["username"], "alice");
    std::string url = me.j()["data"]["avatar"];
    // The config holds just the file name; the answer turns it into a full URL under the home's
    // base address, which depends on the port.
    EXPECT_EQ(url, server_->base_url() + "/pictures/exact.png");

    auto pic = reply(client()->Get("/pictures/exact.png"));
    EXPECT_EQ(pic.status, 200);
    EXPECT_EQ(pic.body.size(), 4194304u);
    auto over = client()->Get("/pictures/over.png");
    EXPECT_EQ(over->body.size(), 4194305u);
    // Uses the raw httplib result because Reply keeps only the status and the body, not the
    // headers.
    auto gif = client()->Get("/pictures/anim.gif");
    EXPECT_EQ(gif->get_header_value("Content-Type"), "image/gif");
    EXPECT_EQ(get("/pictures/none.png").status, 404);

    // An avatar given as JSON text comes back as an object, not as one URL string, and {base} in
    // its values is replaced by the home's address. The change shows at the next request, with the
    // same token.
    server_->set_avatar("alice", R"({"origin":"","1024":"{base}/pictures/anim.gif"})");
    me = get("/api/v1/me", {{"Authorization", "Bearer " + token}});
    EXPECT_EQ(me.j()["data"]["avatar"]["1024"], server_->base_url() + "/pictures/anim.gif");

    // Bob has no picture; a bad token is refused.
    me = get("/api/v1/me", {{"Authorization", "Bearer " + login("bob")}});
    EXPECT_FALSE(me.j()["data"].contains("avatar"));
    EXPECT_EQ(get("/api/v1/me", {{"Authorization", "Bearer nope"}}).status, 401);
}

TEST_F(Home, AttesterSignsWhatTheKeyDocumentVerifies) {
    auto doc = get("/.well-known/wexa-home.json");
    ASSERT_EQ(doc.status, 200);
    json doc_j = doc.j();
    // The keys come from the published document alone, so the check below works with just what a
    // client could fetch.
    wexa_proto::HomeKeys keys{doc_j["home"], {}};
    for (const auto& k : doc_j["keys"]) keys.keys.push_back({k["kid"], k["ed25519"]});
    EXPECT_EQ(keys.home, kHome);

    TestDevice d;
    json env = attest(login("alice"), d, "laptop-000001");
    wexa_proto::SignedAttestation sa{env["body"], env["kid"], env["sig"]};
    // Verified at the manual clock's time, the same time the home signed with.
    auto att = sa.verify(keys, clock_.now_s());
    ASSERT_TRUE(att.ok()) << att.error().to_string();
    EXPECT_EQ(att->device_id(), "alice@wexa.test/laptop-000001");
    EXPECT_EQ(att->auth_key, d.auth_key);
    EXPECT_EQ(att->mls_key, d.mls_key);
    EXPECT_EQ(att->user_id, 1);
    EXPECT_FALSE(att->drop_key.has_value());

    // No token, or keys of the wrong size, or a device name with a slash: refused.
    EXPECT_EQ(
        post_json("/api/wexa/attest", {{"device", "x"}, {"auth_key", d.auth_key}, {"mls_key", d.mls_key}})
            .status,
        401);
    // With a good token the refusals turn from 401 to 400. The text "short" decodes to 5 bytes
    // where a key has 32. A slash in the name would clash with the one that separates account and
    // device in a device id.
    httplib::Headers bearer{{"Authorization", "Bearer " + login("alice")}};
    EXPECT_EQ(post_json("/api/wexa/attest",
                        {{"device", "x"}, {"auth_key", b64_text("short")}, {"mls_key", d.mls_key}}, bearer)
                  .status,
              400);
    EXPECT_EQ(post_json("/api/wexa/attest",
                        {{"device", "a/b"}, {"auth_key", d.auth_key}, {"mls_key", d.mls_key}}, bearer)
                  .status,
              400);
}

// Replaces a device's MLS key on the server side and checks that other devices see the new
// attestation, while the device's request key stays as it was.
TEST_F(Home, ReattestChangesTheMlsKeyThatListingsShow) {
    TestDevice alice = enrol("alice", "laptop-000001");
    TestDevice bob = enrol("bob", "phone-000002");
    auto list = call(bob, "GET", "/v1/accounts/alice@wexa.test/devices");
    ASSERT_EQ(list.status, 200);
    ASSERT_EQ(list.j()["devices"].size(), 1u);
    EXPECT_EQ(list.j()["devices"][0]["attestation"], alice.record["attestation"]);

    std::string new_key = codec::b64(random_bytes(32));
    // Called on the server directly, not through a route. It returns the new envelope as JSON
    // text, which has to equal what the listing shows from then on.
    auto env = server_->reattest(alice.id, new_key);
    ASSERT_TRUE(env.ok()) << env.error();
    list = call(bob, "GET", "/v1/accounts/alice@wexa.test/devices");
    json shown = list.j()["devices"][0]["attestation"];
    EXPECT_EQ(shown, json::parse(*env));
    // The envelope's body is itself a string of JSON, so it takes a second parse to reach the
    // keys.
    EXPECT_EQ(json::parse(shown["body"].get<std::string>())["mls_key"], new_key);
    EXPECT_EQ(json::parse(shown["body"].get<std::string>())["auth_key"], alice.auth_key);
    // The device keeps signing with its old request key.
    EXPECT_EQ(call(alice, "GET", "/v1/inbox?wait=0").status, 200);

    // A device that is not enrolled cannot be attested again. In the listings, an unknown account
    // on this home and a known name under another domain both give 404.
    EXPECT_FALSE(server_->reattest("carol@wexa.test/x-000003", new_key).ok());
    EXPECT_EQ(call(bob, "GET", "/v1/accounts/carol@wexa.test/devices").status, 404);
    EXPECT_EQ(call(bob, "GET", "/v1/accounts/alice@other.test/devices").status, 404);
}

TEST_F(Home, PushRegistrationAndCallTokens) {
    TestDevice alice = enrol("alice", "laptop-000001");
    // Removing a registration that does not exist is a 404; after the POST the same request gives
    // 200 and the registration is gone.
    EXPECT_EQ(call(alice, "DELETE", "/v1/push/register").status, 404);
    ASSERT_EQ(
        call(alice, "POST", "/v1/push/register", {{"provider", "unifiedpush"}, {"target", "https://p/1"}})
            .status,
        200);
    auto reg = server_->push_registration(alice.id);
    ASSERT_TRUE(reg.has_value());
    EXPECT_EQ(reg->target, "https://p/1");
    EXPECT_EQ(call(alice, "DELETE", "/v1/push/register").status, 200);
    EXPECT_FALSE(server_->push_registration(alice.id).has_value());

    // The accepted forms: 64 characters for the room and 32 for the identity. The refused pairs at
    // the end of the test are small departures from these.
    const std::string room(64, 'a'), pid(32, 'b');
    auto t = call(alice, "POST", "/v1/calls/token", {{"room", room}, {"identity", pid}, {"start", true}});
    ASSERT_EQ(t.status, 200) << t.body;
    EXPECT_EQ(t.j()["url"], server_->config().calls_url);
    const auto& config = server_->config();
    // Reads the token with the secret from the home's own config, so it has to be signed with that
    // one.
    auto claims = read_call_token(t.j()["token"].get<std::string>(), config.calls_secret);
    ASSERT_TRUE(claims.ok()) << claims.error();
    const auto c = nlohmann::json::parse(*claims);
    EXPECT_EQ(c["iss"], config.calls_key);
    EXPECT_EQ(c["sub"], pid);
    // Exact equality holds because the manual clock does not move between the request and this
    // check. The end is that same time plus the configured lifetime.
    EXPECT_EQ(c["nbf"], clock_.now_s());
    EXPECT_EQ(c["exp"], clock_.now_s() + config.call_token_lifetime_s);
    EXPECT_EQ(t.j()["expires"], c["exp"]);
    // Compares the whole object, so a grant too many fails the test as much as a missing one.
    EXPECT_EQ(c["video"], (nlohmann::json{{"room", room},
                                          {"roomJoin", true},
                                          {"roomCreate", true},
                                          {"canPublish", true},
                                          {"canSubscribe", true},
                                          {"canPublishData", true}}));
    auto joined =
        call(alice, "POST", "/v1/calls/token", {{"room", room}, {"identity", pid}, {"start", false}});
    ASSERT_EQ(joined.status, 200);
    auto joiner = read_call_token(joined.j()["token"].get<std::string>(), config.calls_secret);
    ASSERT_TRUE(joiner.ok());
    // Someone who joins gets no roomCreate member at all, not one set to false. Leaving start out
    // of the request is a 400; there is no default for it.
    EXPECT_FALSE(nlohmann::json::parse(*joiner)["video"].contains("roomCreate"));
    EXPECT_EQ(call(alice, "POST", "/v1/calls/token", {{"room", room}, {"identity", pid}}).status, 400);
    // In turn: a room one character short, a room of the right length with a capital letter, an
    // identity one character too long, and a device id used as the identity.
    for (auto [r, i] : {std::pair{std::string(63, 'a'), pid},
                        {std::string(63, 'a') + "A", pid},
                        {room, std::string(33, 'b')},
                        {room, alice.id}}) {
        EXPECT_EQ(
            call(alice, "POST", "/v1/calls/token", {{"room", r}, {"identity", i}, {"start", true}}).status,
            400)
            << r << " " << i;
    }
}

TEST_F(Home, DropsKeepTheirTtlAndRefuseReuse) {
    // Drops are put and fetched without a signature or a token. The TTL is passed as text so that
    // malformed values can be sent too.
    auto put = [&](const std::string& id, const std::string& body, const std::string& ttl) {
        return reply(
            client()->Put("/v1/drops/" + id, {{"x-wexa-ttl", ttl}}, body, "application/octet-stream"));
    };
    // The length is given because the text starts with a zero byte, where a plain C string would
    // end. It counts 2 + 6 + 1 = 9 bytes, and the last is not valid UTF-8, so the drop has to be
    // kept as raw bytes.
    const std::string bytes("\x00\x01sealed\xff", 9);
    EXPECT_EQ(put("a1b2", bytes, "600").status, 201);
    // The second put is refused and changes nothing: the read after it still gives the first
    // bytes.
    EXPECT_EQ(put("a1b2", "other", "600").status, 409);
    auto got = get("/v1/drops/a1b2");
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, bytes);
    EXPECT_EQ(get("/v1/drops/c3d4").status, 404);

    // With a TTL of 600 the drop is still there after 599 s and gone at exactly 600 s. From then
    // on its id is free, and a new put gets 201.
    clock_.advance_ms(599'000);
    EXPECT_EQ(get("/v1/drops/a1b2").status, 200);
    clock_.advance_ms(1'000);
    EXPECT_EQ(get("/v1/drops/a1b2").status, 404);
    EXPECT_EQ(put("a1b2", "again", "600").status, 201);

    // Refused values: empty, zero, negative, a leading zero, a word, and 604801, which is one
    // second more than seven days (7 x 86,400 = 604,800). Leaving the header out is a 400 as well.
    for (const char* ttl : {"", "0", "-5", "06", "604801", "ten"})
        EXPECT_EQ(put("e5", "x", ttl).status, 400) << ttl;
    EXPECT_EQ(reply(client()->Put("/v1/drops/e5", "x", "application/octet-stream")).status, 400);
    // The %20 is an encoded space. The TTL of 60 is in order, so it is the id that gets refused.
    EXPECT_EQ(put("bad%20id", "x", "60").status, 400);
}

}  // namespace
}  // namespace wexa_home::testing
