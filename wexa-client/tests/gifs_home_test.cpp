// GIF search, media and sending against the test home's catalogue, its scripted faults included.
#include <gtest/gtest.h>

#include "home_clients.hpp"
#include "wexa-client/src/later/gif_search.hpp"
#include "wexa-client/src/records/ui_event.hpp"
#include "wexa-client/src/state/inner.hpp"

namespace wexa_client::gifs {
namespace {

// With the two fixed entries this makes 32 items, so both trending and a search matching only the
// cats overflow a page of 24.
constexpr std::size_t kCats = 30;
constexpr std::string_view kMediaRoute = "GET /v1/gifs/media/{name}";

wexa_home::GifFile file(std::string type, std::string_view bytes) {
    return {std::move(type), wexa_base::to_bytes(bytes)};
}

// The lengths are explicit because the data contains zero bytes, where a plain C string would end.
const std::string kGif("GIF89a\x01\x00\x01\x00", 10);
// The literal is split after \x18 because the f that follows is a hex digit and would be read as
// part of the escape.
const std::string kMp4(
    "\0\0\0\x18"
    "ftypmp42....",
    16);
const std::string kWebp("RIFF\x08\0\0\0WEBPVP8 ", 16);

// Signs two clients in to a home whose catalogue is filled here. Tests act through the first
// client's API, then compare what the client returns with the requests the home recorded.
class GifHome : public testing::HomeClients {
  protected:
    wexa_home::Config home_config() override {
        auto c = HomeClients::home_config();
        c.gifs.enabled = true;
        c.gifs.provider = "demo";
        wexa_home::GifEntry wave{"wave",
                                 "Waving hello",
                                 480,
                                 270,
                                 file("image/gif", kGif),
                                 file("video/mp4", kMp4),
                                 file("image/gif", kGif)};
        // Has no MP4, holds WebP data in its GIF slot, and has a zero width and a huge height, to
        // exercise the fallback and size handling.
        wexa_home::GifEntry spin{"spin",       "Spinning square",        0, 20000, file("image/webp", kWebp),
                                 std::nullopt, file("image/webp", kWebp)};
        c.gifs.items = {wave, spin};
        for (std::size_t i = 0; i < kCats; ++i)
            c.gifs.items.push_back({"cat-" + std::to_string(i), "Cat dance " + std::to_string(i), 10, 10,
                                    file("image/gif", kGif), std::nullopt, file("image/gif", kGif)});
        return c;
    }
    // The base set-up comes first because sign-in needs a running home.
    void SetUp() override {
        HomeClients::SetUp();
        c_ = sign_in({"alice", "bob"});
    }
    // Clients are destroyed before the base fixture tears down what they talk to.
    void TearDown() override {
        c_.clear();
        HomeClients::TearDown();
    }
    const net::Api& api() { return c_[0].api(); }
    // Returns matching request targets in the order they were recorded, so tests can check both
    // what was sent and what was not.
    std::vector<std::string> targets(std::string_view prefix) {
        std::vector<std::string> out;
        for (const auto& r : server().requests())
            if (r.target.starts_with(prefix)) out.push_back(r.target);
        return out;
    }
    // Any kind other than mp4 or gif selects the preview. The item must have the requested file,
    // since the optional is dereferenced unchecked: item 1 has no mp4.
    std::string path_of(std::size_t item, std::string_view kind) {
        const auto& e = server().config().gifs.items[item];
        const auto& f = kind == "mp4" ? *e.mp4 : kind == "gif" ? *e.gif : e.preview;
        return wexa_home::Server::gif_media_path(e, kind, f);
    }
    // Syncs until a round brings nothing, for at most six rounds. Reaching the limit is not
    // reported as a failure.
    void drain(const Client& c) {
        for (int i = 0; i < 6; ++i) {
            auto r = c.sync(0);
            ASSERT_TRUE(r.ok()) << r.error().to_string();
            if (r->empty()) return;
        }
    }

    std::vector<Client> c_;
};

TEST_F(GifHome, ServiceTrendingSearchAndPages) {
    auto service_answer = service(api());
    ASSERT_TRUE(service_answer.ok()) << service_answer.error().to_string();
    EXPECT_EQ(*service_answer, (GifService{true, "demo"}));

    // A query of only blanks is served from trending, as the request list at the end shows.
    auto first = search(api(), "  ", std::nullopt);
    ASSERT_TRUE(first.ok()) << first.error().to_string();
    ASSERT_EQ(first->results.size(), kPageSize);
    EXPECT_EQ(first->results[0].id, "wave");
    EXPECT_EQ(first->results[0].title, "Waving hello");
    EXPECT_EQ(first->results[0].mp4, path_of(0, "mp4"));
    EXPECT_FALSE(first->results[1].mp4);
    EXPECT_EQ(first->next, "24");
    auto rest = search(api(), "", first->next);
    ASSERT_TRUE(rest.ok());
    // The second page holds the remainder: 30 + 2 - 24 = 8 items, with no further position.
    EXPECT_EQ(rest->results.size(), kCats + 2 - kPageSize);
    EXPECT_FALSE(rest->next);

    // Outer blanks are dropped and inner runs collapse to one space, but letter case is sent
    // unchanged; "DANCE" still matches "Cat dance 0".
    auto cats = search(api(), " cat   DANCE ", std::nullopt);
    ASSERT_TRUE(cats.ok()) << cats.error().to_string();
    EXPECT_EQ(cats->results.size(), kPageSize);
    EXPECT_EQ(cats->results[0].id, "cat-0");
    // Each word matches some entry, but no single title has both, so the result is empty.
    auto none = search(api(), "hello cat", std::nullopt);
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->results.empty());

    // A malformed position is refused before any request, for trending and search alike; neither
    // attempt appears in the list below.
    for (const char* q : {"", "cat"})
        EXPECT_EQ(search(api(), q, std::string("12a")).error().to_string(), "bad page position");
    EXPECT_EQ(targets("/v1/gifs/"),
              (std::vector<std::string>{
                  "/v1/gifs/config", "/v1/gifs/trending?limit=24", "/v1/gifs/trending?limit=24&pos=24",
                  "/v1/gifs/search?q=cat%20DANCE&limit=24", "/v1/gifs/search?q=hello%20cat&limit=24"}));
}

TEST_F(GifHome, MediaAndItsFaults) {
    auto got = media(api(), path_of(0, "mp4"));
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    EXPECT_EQ(got->bytes, wexa_base::to_bytes(kMp4));
    EXPECT_EQ(got->mime, "video/mp4");
    // The type follows the file served, not the kind asked for: this item's GIF slot holds WebP.
    EXPECT_EQ(media(api(), path_of(1, "gif"))->mime, "image/webp");

    // A path outside the GIF media route is rejected without contacting the home, whereas the
    // well-formed unknown path below gets the home's "not found".
    EXPECT_EQ(media(api(), "/v1/blobs/x.0a").error().to_string(), "not a GIF media path");
    EXPECT_TRUE(targets("/v1/blobs").empty());
    EXPECT_EQ(media(api(), "/v1/gifs/media/gone.0a").error().to_string(), "not found");

    struct Case {
        const char* what;
        std::optional<wexa_home::Fault> fault;
        wexa_home::GifFaults gif;
        std::string error;  // empty: the bytes arrive
    };
    const std::size_t limit = kMaxMedia;
    // The size rows sit on either side of the boundary: exactly the limit arrives whole and one
    // byte more is refused, whether the length is declared up front or only emerges from the
    // chunks.
    const Case cases[] = {
        {"502", wexa_home::Fault{.status = 502}, {}, "server error 502: GIF media unavailable"},
        {"html",
         wexa_home::Fault{.non_json = true},
         {},
         "protocol: the GIF service sent something that is not a GIF"},
        {"302 unfollowed", std::nullopt, {.redirect = true}, "server error 302: GIF media unavailable"},
        {"declared, then a stall", std::nullopt, {.declared_stall = limit + 1}, "that GIF is too large"},
        {"chunked at the limit", std::nullopt, {.chunked = limit}, ""},
        {"chunked past the limit", std::nullopt, {.chunked = limit + 1}, "that GIF is too large"},
    };
    for (const auto& c : cases) {
        server().clear_faults();
        if (c.fault) server().set_fault(std::string(kMediaRoute), *c.fault);
        // Set on every row, so a row with default GIF faults also overwrites those of the row
        // before.
        server().set_gif_faults(c.gif);
        // Starts the request count afresh, so the check at the end of the loop sees only this
        // row's traffic.
        server().clear_requests();
        auto r = media(api(), path_of(0, "gif"));
        if (c.error.empty()) {
            ASSERT_TRUE(r.ok()) << c.what << ": " << r.error().to_string();
            EXPECT_EQ(r->bytes.size(), limit) << c.what;
            EXPECT_EQ(r->mime, "image/gif") << c.what;
        } else {
            ASSERT_FALSE(r.ok()) << c.what;
            EXPECT_EQ(r.error().to_string(), c.error) << c.what;
        }
        // Exactly one media request per row, so a failure is not retried.
        EXPECT_EQ(targets("/v1/gifs/media/").size(), 1u) << c.what;
    }
}

TEST_F(GifHome, SendingFallsBackFromTheMp4ToTheGif) {
    auto conv = c_[0].start_conversation({"bob@wexa.test"}, "");
    ASSERT_TRUE(conv.ok()) << conv.error().to_string();
    // Lets the second client take in the new conversation before any message is sent to it.
    drain(c_[1]);
    std::size_t told = 0;
    auto send = [&](GifItem item) {
        // The callback only counts calls; the test needs to know that progress was reported at
        // all, not the amounts.
        return send_gif(c_[0], *conv, item, std::nullopt, [&](std::uint64_t, std::uint64_t) { ++told; });
    };
    // The MP4 path is well formed but names nothing, so sending has to move on to the GIF. The
    // attachment's name and type then come from the GIF.
    GifItem wave{"wave", 480, 270, path_of(0, "preview"), "/v1/gifs/media/gone.0a", path_of(0, "gif"), "t"};
    auto sent = send(wave);
    ASSERT_TRUE(sent.ok()) << sent.error().to_string();
    ASSERT_TRUE(sent->att);
    EXPECT_EQ(sent->att->name, "gif.gif");
    EXPECT_EQ(sent->att->mime, "image/gif");
    EXPECT_EQ(sent->att->note, "gif");
    EXPECT_EQ(sent->att->w, 480u);
    EXPECT_EQ(sent->att->h, 270u);
    EXPECT_GT(told, 0u);

    GifItem spin{"spin", 0, 20000, path_of(1, "preview"), std::nullopt, path_of(1, "gif"), ""};
    sent = send(spin);
    ASSERT_TRUE(sent.ok()) << sent.error().to_string();
    EXPECT_EQ(sent->att->name, "gif.webp");
    // With a width of 0 and a height of 20000, neither dimension is attached.
    EXPECT_FALSE(sent->att->w);
    EXPECT_FALSE(sent->att->h);

    drain(c_[1]);
    {
        // The block limits how long the locked state is held, releasing it before the sends that
        // follow.
        auto bob = c_[1].lock();
        const Message* got = bob->find_message(*conv, sent->id);
        ASSERT_NE(got, nullptr);
        ASSERT_TRUE(got->att);
        EXPECT_EQ(got->att->note, "gif");
    }

    // Now neither file can be fetched, so the send fails with the fetch error.
    wave.mp4 = "/v1/gifs/media/x";
    wave.gif = "/v1/gifs/media/gone.0b";
    EXPECT_EQ(send(wave).error().to_string(), "not found");
    // The preview path is still set, but it is not used as a substitute for the missing files.
    wave.mp4.reset();
    wave.gif.reset();
    EXPECT_EQ(send(wave).error().to_string(), "this GIF has no file to send");
}

}  // namespace
}  // namespace wexa_client::gifs
