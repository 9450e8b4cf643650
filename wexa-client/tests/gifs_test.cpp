/*
 * Exercises the client's GIF handling on fixed inputs: cleaning a page of results, checking media
 * paths, telling a file type from its leading bytes, JSON reading and writing, and building
 * request paths. Most cases sit on either side of a limit, so a changed limit shows up as a failed
 * pair. The page tests start from one valid item and spoil a single property at a time, so that a
 * dropped result points to the rule that dropped it.
 */
#include <gtest/gtest.h>

#include "wexa-base/src/json.hpp"
#include "wexa-client/src/later/gif_search.hpp"
#include "wexa-client/src/later/gifs.hpp"

namespace wexa_client::gifs {
namespace {

namespace json = wexa_base::json;

GifItem item(std::string id) {
    return GifItem{.id = std::move(id),
                   .w = 480,
                   .h = 270,
                   .preview = "/v1/gifs/media/p.0a",
                   .mp4 = "/v1/gifs/media/m.1b",
                   .title = "t"};
}

TEST(Gifs, CleanPage) {
    GifPage page;
    // Sixty valid items against a cap of 50: g0 to g49 stay, in order.
    for (int i = 0; i < 60; ++i) page.results.push_back(item("g" + std::to_string(i)));
    auto clean = clean_page(page);
    ASSERT_EQ(clean.results.size(), 50u);
    EXPECT_EQ(clean.results.back().id, "g49");

    // Bad items go before the cap counts: 60 less 20 leaves 40. Capping first would leave only 30.
    for (int i = 0; i < 20; ++i) page.results[static_cast<std::size_t>(i)].preview = "/elsewhere";
    clean = clean_page(page);
    ASSERT_EQ(clean.results.size(), 40u);
    EXPECT_EQ(clean.results.front().id, "g20");

    // An item needs a playable file besides its preview, and one malformed path drops it even when
    // its gif path is valid. Ids may have 64 characters, not 65.
    auto only_preview = item("a");
    only_preview.mp4.reset();
    auto bad_mp4 = item("b");
    bad_mp4.gif = "/v1/gifs/media/g.2c";
    bad_mp4.mp4 = "/v1/gifs/media/nodot";
    auto long_id = item(std::string(65, 'x'));
    auto ok_id = item(std::string(64, 'x'));
    // The newline, the tab and U+0085 (bytes c2 85) are removed, then the title is cut to 140
    // characters: "abc" and 137 of the 200 z's.
    ok_id.title = "a\nb\tc\xc2\x85" + std::string(200, 'z');
    clean = clean_page(GifPage{{only_preview, bad_mp4, long_id, ok_id}, "1234567"});
    ASSERT_EQ(clean.results.size(), 1u);
    EXPECT_EQ(clean.results[0].title, "abc" + std::string(137, 'z'));
    EXPECT_FALSE(clean.next);
    for (auto [next, kept] : {std::pair{"12a", false}, {"123456", true}, {"", true}})
        EXPECT_EQ(clean_page(GifPage{{}, next}).next.has_value(), kept) << next;
}

TEST(Gifs, MediaPathsAndMime) {
    EXPECT_TRUE(valid_media_path("/v1/gifs/media/a-b_9.Fe0"));
    for (const char* bad :
         {"/v1/gifs/media/ab", "/v1/gifs/media/.0a", "/v1/gifs/media/ab.", "/v1/gifs/media/ab.0g",
          "/v1/gifs/media/a b.0a", "/v1/gifs/media/a.b.0a", "/v1/gifs/media/", "/v1/gifs/medi"})
        EXPECT_FALSE(valid_media_path(bad)) << bad;
    const std::string prefix(kMediaPrefix);
    // The limit covers what follows the prefix: 4094 + 2 = 4096 characters pass, 4097 do not.
    EXPECT_TRUE(valid_media_path(prefix + std::string(4094, 'a') + ".0"));
    EXPECT_FALSE(valid_media_path(prefix + std::string(4095, 'a') + ".0"));

    auto mime = [](std::string_view s) { return gif_mime(wexa_base::as_bytes(s)); };
    EXPECT_EQ(mime("GIF89a"), "image/gif");
    EXPECT_FALSE(mime("GIF89"));
    EXPECT_FALSE(mime("RIFF\0\0\0\0WEB"));
    // The explicit length keeps the leading NULs, and the split literal stops \x18 from taking the
    // "f" as another hex digit.
    EXPECT_EQ(mime(std::string_view("\0\0\0\x18"
                                    "ftypmp42",
                                    12)),
              "video/mp4");
    EXPECT_EQ(mime(std::string_view("RIFF\0\0\0\0WEBPVP8 ", 16)), "image/webp");
}

TEST(Gifs, RecordJson) {
    auto g = json::read<GifItem>(R"({"id":"a","w":1,"h":2,"preview":"p"})");
    ASSERT_TRUE(g.ok());
    EXPECT_EQ(json::write(*g), R"({"id":"a","w":1,"h":2,"preview":"p","mp4":null,"gif":null,"title":""})");
    // A record also reads from an array, its values in field order and trailing optional fields
    // left out.
    EXPECT_TRUE(json::read<GifItem>(R"(["a",1,2,"p"])").ok());
    EXPECT_FALSE(json::read<GifPage>(R"({"results":[{"id":"a","id":"b","w":1,"h":2,"preview":"p"}]})").ok());
    EXPECT_FALSE(json::read<GifPage>(R"({"results":[],"next":5})").ok());
    EXPECT_EQ(json::write(GifService{true, std::nullopt}), R"({"enabled":true,"provider":null})");
}

TEST(Gifs, SearchPaths) {
    EXPECT_EQ(trending_path(std::nullopt, 24).value(), "/v1/gifs/trending?limit=24");
    EXPECT_EQ(trending_path(std::string("123456"), 0).value(), "/v1/gifs/trending?limit=1&pos=123456");
    EXPECT_EQ(trending_path(std::string("12a"), 24).error().to_string(), "bad page position");
    // Runs of whitespace shrink to one space, an empty position adds no pos parameter, and 99 is
    // clamped to 50, as 0 became 1 above.
    EXPECT_EQ(search_path(" cat \t  dance ", std::string(""), 99).value(),
              "/v1/gifs/search?q=cat%20dance&limit=50");
    EXPECT_EQ(search_path("x", std::string("12a"), 24).error().to_string(), "bad page position");
    std::string hundred;
    // Each é is two bytes, so 200 bytes pass: the limit counts characters.
    for (int i = 0; i < 100; ++i) hundred += "\xc3\xa9";
    EXPECT_TRUE(search_path(hundred, std::nullopt, 24).ok());
    EXPECT_EQ(search_path(hundred + "e", std::nullopt, 24).error().to_string(),
              "searches are at most 100 characters");
}

}  // namespace
}  // namespace wexa_client::gifs
