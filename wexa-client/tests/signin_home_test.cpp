// Signing in new devices against the test home: the home login, naming, attesters, the attestation
// check, enrolment, the home's picture, the first key packages and the state file.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <regex>

#include "wexa-client/src/net/net.hpp"
#include "wexa-client/src/state/saved.hpp"
#include "wexa-client/src/state/signin.hpp"
#include "wexa-client/tests/home_clients.hpp"
#include "wexa-client/tests/save_watch.hpp"
#include "wexa-core/src/conversation.hpp"
#include "wexa-proto/src/encoding.hpp"

namespace wexa_client::testing {
namespace {

namespace fs = std::filesystem;
using wexa_home::Fault;

// Counts saves and notes how many key requests the server had seen at each; can refuse them.
struct SaveLog : SaveWatch {
    // Must be set before the first save that is let through, as finishing() calls it without a
    // check. A log that refuses every save can leave it empty, because the refusal returns first.
    std::function<std::size_t()> keys_seen;
    std::vector<std::size_t> saves;
    bool refuse = false;
    bool finishing() override {
        if (refuse) return false;
        saves.push_back(keys_seen());
        return true;
    }
};

// With the default `times` a fault stays for later requests too. A test that needs the real server
// after the first answer passes 1, as stock() does.
Fault answer(int status, std::string body, int times = -1) {
    Fault f;
    f.status = status;
    f.body = std::move(body);
    f.times = times;
    return f;
}

// Answers one key request only. The first request of a sign-in just learns the stock, so it gets
// this number, while the upload that may follow reaches the real server and is counted there.
Fault stock(std::uint64_t available) {
    return answer(200, R"({"device":"x","available":)" + std::to_string(available) + "}", 1);
}

class SignIn : public HomeClients {
  protected:
    // A failed login is recorded as a test failure and yields an empty buffer, so the caller still
    // runs on. The login is a request like any other and shows up in server().requests().
    wexa_crypto::SecretBuffer token(const std::string& user = "alice") {
        auto t = net::home_login(net::http(), endpoints(), kHomeName, user, kUserPassword);
        EXPECT_TRUE(t.ok()) << t.error().to_string();
        return t.ok() ? std::move(t).value() : wexa_crypto::SecretBuffer();
    }
    // Names a path without creating it: the first call gives root()/dir-1/data. The extra level
    // lets a test check that not even the parent was made.
    fs::path fresh_dir() { return root() / ("dir-" + std::to_string(++dirs_)) / "data"; }

    Result<Client> sign_in_to(const fs::path& dir, net::Endpoints e, vault::FileOps* ops = nullptr,
                              std::string_view home = kHomeName) {
        // Logs in at the fixture's own home whatever `e` and `home` say, so a bad home name or
        // attester list is first met by the sign-in under test and not by this login.
        auto t = token();
        return Client::sign_in_with_token(std::move(e), dir, home, t, "laptop", key_,
                                          ops ? ops : &vault::system_file_ops());
    }
    Result<Client> sign_in_to(const fs::path& dir) { return sign_in_to(dir, endpoints()); }

    // Key packages need no making where they are not the point.
    void full_stock() {
        // 50 is above the level at which new packages are made, so the sign-in sends one key
        // request and uploads nothing.
        server().set_fault("POST /v1/keys", answer(200, R"({"device":"x","available":50})"));
    }

    // One key for all directories of a test, so that a test can reopen what sign_in_to() wrote
    // with Client::open(dir, key_).
    wexa_base::Bytes key_ = wexa_crypto::random(32);
    int dirs_ = 0;
};

TEST(DeviceName, FromLabel) {
    const std::regex suffix("-[0-9a-f]{6}$");
    struct Case {
        std::string label;
        // Letters are lowered, hyphens and digits kept, and blanks, punctuation and non-ASCII
        // bytes dropped. If nothing is left the stem is "device", and a long one is cut to 24
        // characters, here after the "x".
        std::string stem;
    } cases[] = {
        {"My Laptop!", "mylaptop"},
        {"   ", "device"},
        {"\xc3\xa9\xc3\xa8\xe2\x82\xac", "device"},
        {"", "device"},
        {"abcdefghijklmnopqrstuvwxyz1234", "abcdefghijklmnopqrstuvwx"},
        {"Work-PC 2", "work-pc2"},
    };
    for (const auto& c : cases) {
        std::string name = device_name(c.label);
        // The suffix is a hyphen and six hex digits, so the last 7 characters come off to leave
        // the stem.
        EXPECT_EQ(name.substr(0, name.size() - 7), c.stem) << c.label;
        EXPECT_TRUE(std::regex_search(name, suffix)) << name;
    }
    // The suffix does not follow from the label: two devices with the same label must still get
    // different names.
    EXPECT_NE(device_name("x"), device_name("x"));
}

TEST_F(SignIn, SetsUpTheWholeDevice) {
    SaveLog log;
    log.keys_seen = [this] { return requests_to("POST /v1/keys"); };
    fs::path dir = fresh_dir();
    auto c = sign_in_to(dir, endpoints(), &log);
    ASSERT_TRUE(c.ok()) << c.error().to_string();
    EXPECT_TRUE(std::regex_match(c->device_id(), std::regex("alice@wexa\\.test/laptop-[0-9a-f]{6}")));
    EXPECT_EQ(server().stored_key_packages(c->device_id()), 50u);
    // Saved once before the upload and once at the end.
    EXPECT_EQ(log.saves, (std::vector<std::size_t>{1, 2}));
    {
        auto inner = c->lock();
        EXPECT_EQ(inner->api.device_id(), c->device_id());
        EXPECT_EQ(inner->home_keys.count("wexa.test"), 1u);
        EXPECT_EQ(inner->attestation.verify(inner->home_keys.at("wexa.test"), wexa_proto::now())->device_id(),
                  c->device_id());
        EXPECT_FALSE(inner->rich.profile.from_home);
        // Packages wait in `unpublished` until the server has them; one left here after the upload
        // would count as still to be sent.
        EXPECT_TRUE(inner->rich.key_packages.unpublished.empty());
        EXPECT_NE(inner->rich.key_packages.last_upload, 0u);
    }
    // The file opens as the same device, its MLS identity the attested id.
    std::string id = c->device_id();
    // A directory can be open only once, so this client has to go before the open below. The id
    // was copied first because `c` holds no client after this.
    c = Result<Client>(fail(Error::NotFound{}));  // drops the handle
    auto opened = Client::open(dir, key_);
    ASSERT_TRUE(opened.ok()) << opened.error().to_string();
    EXPECT_EQ(opened->device_id(), id);
    EXPECT_EQ(opened->lock()->device.identity(), id);
    // A second sign-in into the same directory is refused before any request.
    server().clear_requests();
    // `opened` still holds the directory in this process, yet the answer is that the device is
    // signed in, not that the directory is in use.
    auto again = sign_in_to(dir);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().to_string(), "this device is already signed in; sign out first");
    EXPECT_EQ(server().requests().size(), 1u);  // the test's own login

    // Another WEXA process that has the directory open is named as such.
    opened = Result<Client>(fail(Error::NotFound{}));
    // The child reports on `ready` whether it got the lock, and waits on `done` until the parent
    // has tried its sign-in. Without both, the attempt could run before the lock is taken or after
    // it is gone.
    int ready[2];
    int done[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(done), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child leaves through _exit, so it runs neither the fixture's teardown nor the remaining
    // tests on its copy of the parent's state.
    if (pid == 0) {
        vault::Vault other(dir, key_);
        const char ok = other.lock() ? 1 : 0;
        char go = 0;
        const bool told = ::write(ready[1], &ok, 1) == 1 && ::read(done[0], &go, 1) == 1;
        ::_exit(told ? 0 : 1);
    }
    char held = 0;
    ASSERT_EQ(::read(ready[0], &held, 1), 1);
    ASSERT_EQ(held, 1);
    // Only kept for now: the checks on it come after the child has been released and reaped, so
    // that a failing one leaves no process waiting on the pipe.
    auto elsewhere = sign_in_to(dir);
    const char go = 1;
    EXPECT_EQ(::write(done[1], &go, 1), 1);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
    ASSERT_FALSE(elsewhere.ok());
    EXPECT_EQ(elsewhere.error().to_string(),
              "storage: this data directory is in use by another WEXA process");
}

TEST_F(SignIn, RefusesAnInvalidHomeBeforeTouchingTheDisk) {
    fs::path dir = fresh_dir();
    auto c = sign_in_to(dir, endpoints(), nullptr, "Example.org");
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().to_string(), "\"Example.org\" is not a home domain");
    // The parent is checked because creating the data directory would have needed it too.
    EXPECT_FALSE(fs::exists(dir.parent_path()));
}

TEST_F(SignIn, AttesterFailover) {
    // A second attester of the same home, with the same keys.
    auto second = wexa_home::Server::start(server().config(), home_options());
    ASSERT_TRUE(second.ok());
    full_stock();
    net::Endpoints e = endpoints();
    // The list is tried in order, so the second server is asked first and the home's own base only
    // if that one fails over.
    e.attesters["wexa.test"] = {(*second)->base_url(), base()};

    (*second)->set_fault("POST /api/wexa/attest", answer(503, R"({"error":"busy"})"));
    auto c = sign_in_to(fresh_dir(), e);
    EXPECT_TRUE(c.ok()) << c.error().to_string();
    EXPECT_EQ(requests_to("POST /api/wexa/attest"), 1u);

    (*second)->set_fault("POST /api/wexa/attest", answer(401, R"({"error":"token expired"})"));
    // Unlike the 503, a 401 is a final answer about the token: its text is what the caller sees,
    // and the next attester is not tried.
    c = sign_in_to(fresh_dir(), e);
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().to_string(), "not authorized: token expired");
    EXPECT_EQ(requests_to("POST /api/wexa/attest"), 1u);  // never asked

    // An empty list means the home itself.
    full_stock();
    e.attesters["wexa.test"] = {};
    c = sign_in_to(fresh_dir(), e);
    EXPECT_TRUE(c.ok()) << c.error().to_string();
    // The counts run on through the whole test, so this is one more request than before, not two
    // for this sign-in.
    EXPECT_EQ(requests_to("POST /api/wexa/attest"), 2u);

    // Nothing answers: the last base's network error.
    (*second)->stop();
    // The order is turned round: the home answers 502 first, then the stopped server cannot be
    // reached. The error must be the latter's, and the count of 3 shows that the home was asked
    // before it.
    e.attesters["wexa.test"] = {base(), (*second)->base_url()};
    server().set_fault("POST /api/wexa/attest", answer(502, R"({"error":"gateway"})"));
    c = sign_in_to(fresh_dir(), e);
    ASSERT_FALSE(c.ok());
    EXPECT_TRUE(c.error().to_string().starts_with("network: ")) << c.error().to_string();
    EXPECT_EQ(requests_to("POST /api/wexa/attest"), 3u);
    server().clear_faults();
}

TEST_F(SignIn, RefusesAttestationsOfOtherKeys) {
    full_stock();
    const std::string other_key = wexa_proto::DeviceKey::generate().public_b64();  // a valid point
    struct Case {
        const char* what;
        std::function<void(wexa_proto::Attestation&)> change;
    } cases[] = {
        {"device", [](wexa_proto::Attestation& a) { a.device += "x"; }},
        {"auth_key", [&](wexa_proto::Attestation& a) { a.auth_key = other_key; }},
        {"mls_key", [&](wexa_proto::Attestation& a) { a.mls_key = other_key; }},
        {"home", [](wexa_proto::Attestation& a) { a.home = "other.test"; }},
    };
    for (const auto& c : cases) {
        server().tamper_attestations(c.change);
        net::Endpoints e = endpoints();
        // Keys that verify an attestation naming the other home.
        auto published = net::home_keys(net::http(), e, "wexa.test");
        ASSERT_TRUE(published.ok());
        published->home = "other.test";
        // Only the "home" case needs the pin: with keys that name other.test the attestation
        // verifies, which leaves the comparison with the requested home to refuse it. The
        // string_view makes this compare text and not pointers.
        if (std::string_view(c.what) == "home") e.pins["wexa.test"] = *published;
        fs::path dir = fresh_dir();
        auto r = sign_in_to(dir, e);
        ASSERT_FALSE(r.ok()) << c.what;
        EXPECT_EQ(r.error().to_string(), "security: home attested different keys than requested") << c.what;
        EXPECT_FALSE(has_account(dir));
    }
    // Covers all four cases: the attestation is compared before the device is enrolled, so a
    // refused one leaves nothing on the server either.
    EXPECT_EQ(requests_to("POST /v1/devices"), 0u);
    // Untouched attestations still pass with the pinned keys of the home itself.
    server().tamper_attestations(nullptr);
    auto ok = sign_in_to(fresh_dir());
    EXPECT_TRUE(ok.ok()) << ok.error().to_string();
}

TEST_F(SignIn, TopsUpFromTheServersStock) {
    struct Case {
        // Below 20 the stock is filled up to 50: 5 gives 45 new packages and 19 gives 31. From 20
        // on none are made, and with no upload there is one save instead of two.
        std::uint64_t available;
        std::size_t made;
        std::vector<std::size_t> saves;  // key requests seen at each save
    } cases[] = {{5, 45, {1, 2}}, {19, 31, {1, 2}}, {20, 0, {1}}, {60, 0, {1}}};
    for (const auto& c : cases) {
        // The log counts all key requests seen so far, so without this the second case would start
        // at 2 and its saves would read 3 and 4.
        server().clear_requests();
        server().set_fault("POST /v1/keys", stock(c.available));
        SaveLog log;
        log.keys_seen = [this] { return requests_to("POST /v1/keys"); };
        auto r = sign_in_to(fresh_dir(), endpoints(), &log);
        ASSERT_TRUE(r.ok()) << r.error().to_string();
        // The stock was only claimed by the canned answer, so what the server really stores for
        // this new device is just what was made and uploaded.
        EXPECT_EQ(server().stored_key_packages(r->device_id()), c.made) << c.available;
        EXPECT_EQ(log.saves, c.saves) << c.available;
    }
}

TEST_F(SignIn, FailedSaveUploadsNothing) {
    SaveLog log;
    // Each save now fails at its finishing step, which has to stop the sign-in before any package
    // leaves the device.
    log.refuse = true;
    fs::path dir = fresh_dir();
    auto r = sign_in_to(dir, endpoints(), &log);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().to_string().starts_with("storage: ")) << r.error().to_string();
    std::vector<std::string> bodies;
    for (const auto& q : server().requests())
        if (q.route == "POST /v1/keys") bodies.push_back(q.body);
    // The one request is the question about the stock, with an empty list. A second body here
    // would mean packages were uploaded whose private keys were not saved.
    EXPECT_EQ(bodies, (std::vector<std::string>{R"({"key_packages":[]})"}));
    EXPECT_FALSE(has_account(dir));
}

TEST_F(SignIn, ConflictingEnrolmentWritesNoState) {
    server().set_fault("POST /v1/devices", answer(409, R"({"error":"taken"})"));
    fs::path dir = fresh_dir();
    auto r = sign_in_to(dir);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "conflict");
    EXPECT_FALSE(has_account(dir));
    // Enrolment comes before both the key packages and the state file, so a conflict leaves the
    // directory free for another sign-in.
    EXPECT_EQ(requests_to("POST /v1/keys"), 0u);
}

TEST_F(SignIn, TakesTheHomesPictureWhenItFits) {
    // Another site serving a picture, which must never be asked.
    auto elsewhere = wexa_home::Server::start(server().config(), home_options());
    ASSERT_TRUE(elsewhere.ok());
    (*elsewhere)->add_picture(*wexa_home::synthetic_picture("p", "png", 64));
    full_stock();
    struct Case {
        std::string format;
        // The limit is inclusive: a picture of exactly that size is kept and one byte more is not.
        // The small gif is turned down for its format alone.
        std::size_t size;
        bool kept;
    } cases[] = {{"png", net::kHomePictureLimit, true},
                 {"jpeg", net::kHomePictureLimit, true},
                 {"webp", net::kHomePictureLimit, true},
                 {"png", net::kHomePictureLimit + 1, false},
                 {"gif", 1000, false}};
    for (const auto& c : cases) {
        auto picture = wexa_home::synthetic_picture("me", c.format, c.size);
        ASSERT_TRUE(picture.ok());
        server().add_picture(*picture);
        server().set_avatar("alice", R"({"origin":"{base}/pictures/me"})");
        auto r = sign_in_to(fresh_dir());
        ASSERT_TRUE(r.ok()) << r.error().to_string();
        // The sign-in succeeds either way; a picture that does not fit is merely left out. The
        // value is copied, since the lock is released at the end of this statement.
        auto from_home = r->lock()->rich.profile.from_home;
        if (c.kept) {
            ASSERT_TRUE(from_home) << c.format;
            // The profile keeps the picture's bytes as base64 text, unchanged otherwise.
            EXPECT_EQ(*from_home, wexa_proto::b64(picture->data)) << c.format;
        } else {
            EXPECT_FALSE(from_home) << c.format << " " << c.size;
        }
    }
    // A picture on another site is not fetched; a failed or unreadable profile still signs in.
    server().set_avatar("alice", "\"" + (*elsewhere)->base_url() + "/pictures/p\"");
    auto r = sign_in_to(fresh_dir());
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->lock()->rich.profile.from_home);
    // The login goes to the fixture's own server, so an empty list here means the sign-in made no
    // request at all to the other site.
    EXPECT_TRUE((*elsewhere)->requests().empty());
    server().set_avatar("alice", R"("{base}/pictures/me")");
    Fault non_json;
    non_json.non_json = true;
    for (const Fault& f : {answer(500, R"({"error":"down"})"), non_json}) {
        server().set_fault("GET /api/v1/me", f);
        r = sign_in_to(fresh_dir());
        ASSERT_TRUE(r.ok()) << r.error().to_string();
        EXPECT_FALSE(r->lock()->rich.profile.from_home);
    }
}

TEST_F(SignIn, HomeLoginAnswers) {
    struct Case {
        int status;
        std::string body;
        // If `data` is present only it is searched, so "tok-3" beside it is ignored, and an empty
        // token counts as a failed sign-in despite the 200. An error message is taken from JSON
        // text inside the `error` string; an `error` that is itself an object gives the general
        // text.
        std::string outcome;  // the token, or the error text
    } cases[] = {
        {200, R"({"data":{"access_token":"tok-1"}})", "tok-1"},
        {200, R"({"access_token":"tok-2"})", "tok-2"},
        {200, R"({"data":{},"access_token":"tok-3"})", "not authorized: sign-in failed"},
        {200, R"({"data":{"access_token":""}})", "not authorized: sign-in failed"},
        {401, R"({"error":"{\"message\":\"Invalid credentials\"}"})", "not authorized: Invalid credentials"},
        {401, R"({"error":{"message":"Invalid credentials"}})", "not authorized: sign-in failed"},
    };
    for (const auto& c : cases) {
        server().set_fault("POST /api/v1/user/login", answer(c.status, c.body));
        auto t = net::home_login(net::http(), endpoints(), kHomeName, "alice", "pw");
        std::string got = t ? std::string(wexa_base::as_text(*t)) : t.error().to_string();
        EXPECT_EQ(got, c.outcome) << c.body;
    }
    Fault html;
    html.non_json = true;
    server().set_fault("POST /api/v1/user/login", html);
    auto t = net::home_login(net::http(), endpoints(), kHomeName, "alice", "pw");
    ASSERT_FALSE(t.ok());
    // An answer that is not JSON is a protocol error, not a refused login. Only the start is
    // compared, as the rest depends on the parser.
    EXPECT_TRUE(t.error().to_string().starts_with("protocol: home login: ")) << t.error().to_string();

    // The real login: the password as given, the members in key order.
    server().clear_faults();
    // Needed for at(0) below, which would otherwise be the first of the canned logins.
    server().clear_requests();
    // The spaces at both ends are part of the password: trimming them would change it, and the
    // body checked below would differ.
    auto bad = net::home_login(net::http(), endpoints(), kHomeName, "alice", " correct horse ");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().to_string(), "not authorized: Invalid credentials");
    EXPECT_EQ(server().requests().at(0).body, R"({"password":" correct horse ","username":"alice"})");
    // With the faults cleared this is a full sign-in of another user, whose label "Desk" must come
    // out in lower case in the device id.
    auto c = try_sign_in("bob", "Desk");
    ASSERT_TRUE(c.ok()) << c.error().to_string();
    EXPECT_TRUE(c->device_id().starts_with("bob@wexa.test/desk-"));
}

}  // namespace
}  // namespace wexa_client::testing
