// Sealed drops stored at and fetched from the test home.
#include <gtest/gtest.h>

#include "home/src/config.hpp"
#include "home/src/server.hpp"
#include "wexa-base/src/encoding.hpp"
#include "wexa-base/src/runtime.hpp"
#include "wexa-client/src/net/net.hpp"
#include "wexa-drop/src/drop.hpp"

namespace wexa_client::net {
namespace {

// Each test gets its own running home. The home and the client runtime read the same manual clock,
// so time moves only when a test advances it.
class DropHome : public ::testing::Test {
  protected:
    void SetUp() override {
        wexa_home::Options o;
        o.clock = &clock_;
        auto s = wexa_home::Server::start(wexa_home::test_config("wexa.test", {}), o);
        ASSERT_TRUE(s.ok()) << s.error();
        server_ = std::move(*s);
        wexa_base::rt::set_clock(&clock_);
    }
    // The runtime holds a bare pointer to the fixture's clock, so it has to be cleared before the
    // fixture is destroyed or it would dangle.
    void TearDown() override {
        server_->stop();
        wexa_base::rt::set_clock(nullptr);
    }
    // Envelope expiry is in whole seconds while the clock counts milliseconds; the division rounds
    // down, so 61,999 ms gives 61.
    std::uint64_t now_s() const { return clock_.now_ms() / 1000; }
    static std::string id() { return wexa_base::hex(wexa_drop::drop_id()); }

    // Declared before the server, and so destroyed after it, because the server was given a
    // pointer to this clock.
    wexa_base::rt::ManualClock clock_;
    std::unique_ptr<wexa_home::Server> server_;
};

TEST_F(DropHome, SealedDropRoundTripOnlyForItsHolderUntilExpiry) {
    auto key = wexa_drop::DropKey::generate().value();
    auto other = wexa_drop::DropKey::generate().value();
    const auto message = wexa_base::to_bytes(R"({"v":1})");
    // The expiry sealed into the envelope is separate from the lifetime passed to the put below,
    // though both come to 600 seconds here.
    const auto envelope = wexa_drop::seal(key.public_key(), message, now_s() + 600).value();
    const std::string drop = id();
    ASSERT_TRUE(drop_put(server_->base_url(), drop, envelope, 600).ok());
    // Copied before the next request, because back() is whichever request came last.
    const auto put = server_->requests().back();
    EXPECT_EQ(put.headers.find("x-wexa-ttl")->second, "600");
    EXPECT_EQ(put.headers.find("content-type")->second, "application/octet-stream");

    // The outer result reports transport or server failure and the inner optional reports absence,
    // hence the double dereference below.
    auto got = drop_get(server_->base_url(), drop);
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(**got, envelope);
    EXPECT_EQ(wexa_drop::open(key, **got, now_s()).value(), message);
    EXPECT_EQ(wexa_drop::open(other, **got, now_s()).error().to_string(),
              "cannot open: wrong key or tampered envelope");
    // The clock stays put; open() takes the time as an argument, and 601 is one second past the
    // sealed expiry of now + 600.
    EXPECT_EQ(wexa_drop::open(key, **got, now_s() + 601).error().to_string(), "drop expired");

    // A tampered copy on the server is refused.
    auto bad = envelope;
    // One flipped bit is enough. The index relies on the envelope being far longer than its 7-byte
    // message.
    bad[2000] ^= 1;
    ASSERT_TRUE(server_->replace_drop(drop, bad));
    auto tampered = drop_get(server_->base_url(), drop).value();
    // The fetch succeeds and the home holds the altered bytes as they are, so it is open() that
    // detects the change.
    EXPECT_EQ(*server_->stored_drop(drop), bad);
    EXPECT_EQ(wexa_drop::open(key, *tampered, now_s()).error().to_string(),
              "cannot open: wrong key or tampered envelope");

    // The largest envelope goes through.
    const auto big =
        wexa_drop::seal(key.public_key(), wexa_base::Bytes(wexa_drop::kMaxMessage, 7), now_s() + 60).value();
    const std::string big_id = id();
    ASSERT_TRUE(drop_put(server_->base_url(), big_id, big, 60).ok());
    EXPECT_EQ(drop_get(server_->base_url(), big_id).value(), std::optional(big));
}

TEST_F(DropHome, ConflictsAbsenceAndFailures) {
    const std::string drop = id();
    ASSERT_TRUE(drop_put(server_->base_url(), drop, wexa_base::to_bytes("x"), 60).ok());
    // A different body under a live id is refused instead of replacing the first.
    auto again = drop_put(server_->base_url(), drop, wexa_base::to_bytes("y"), 60);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().to_string(), "conflict");

    auto unknown = drop_get(server_->base_url(), id());
    ASSERT_TRUE(unknown.ok());
    EXPECT_FALSE(unknown->has_value());
    // 61 seconds is past the 60-second lifetime, after which the drop reads like an id that was
    // never stored: success with an empty optional.
    clock_.advance_ms(61'000);
    auto expired = drop_get(server_->base_url(), drop);
    ASSERT_TRUE(expired.ok());
    EXPECT_FALSE(expired->has_value());

    wexa_home::Fault f;
    f.status = 500;
    f.body = R"({"error":"disk full"})";
    // The fault is keyed by route pattern, so it applies whatever id is requested.
    server_->set_fault("GET /v1/drops/{id}", f);
    auto failed = drop_get(server_->base_url(), id());
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().to_string(), "server error 500: disk full");

    wexa_home::Fault closed;
    closed.close = true;
    server_->set_fault("GET /v1/drops/{id}", closed);
    auto cut = drop_get(server_->base_url(), id());
    ASSERT_FALSE(cut.ok());
    const std::string text = cut.error().to_string();
    EXPECT_TRUE(text.starts_with("network: ")) << text;
    // The error text must not reveal the server address or the request path, which contains the
    // drop id.
    EXPECT_EQ(text.find("127.0.0.1"), std::string::npos);
    EXPECT_EQ(text.find("/v1/drops"), std::string::npos);
}

}  // namespace
}  // namespace wexa_client::net
