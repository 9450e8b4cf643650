/*
 * Checks two pure functions behind pictures: avatar_url picks one URL out of a loosely shaped JSON
 * value, and home_picture_url decides whether a URL belongs to the user's home server. Both are
 * driven by tables and need no server.
 */
#include <gtest/gtest.h>

#include "wexa-base/src/json.hpp"
#include "wexa-client/src/net/net.hpp"

namespace wexa_client::net {
namespace {

TEST(NetPicture, AvatarUrl) {
    struct Row {
        const char* avatar;
        std::optional<std::string> url;
    };
    const Row rows[] = {
        {R"("https://home.org/a.png")", "https://home.org/a.png"},
        {R"("")", ""},
        {R"({"origin":"","1024":"https://h/a"})", "https://h/a"},
        {R"({"50x50":"https://h/s","240":"https://h/m"})", "https://h/m"},
        {R"({"origin":5,"500x500":"https://h/l"})", "https://h/l"},
        {R"({"zz":"http://b","aa":"http://a"})", "http://a"},
        {R"({"aa":"htt","ab":"ftp://x","b":"https://c"})", "https://c"},
        {R"({"x":"data:image/png;base64,AAAA"})", std::nullopt},
        {R"({"origin":""})", std::nullopt},
        {"5", std::nullopt},
        {"null", std::nullopt},
        {"true", std::nullopt},
        {R"(["https://h/a"])", std::nullopt},
    };
    for (const auto& r : rows)
        EXPECT_EQ(avatar_url(wexa_base::json::parse(r.avatar).value()), r.url) << r.avatar;
}

TEST(NetPicture, HomePictureUrl) {
    struct Row {
        const char* url;
        const char* base;
        bool accept;
    };
    // The host must be the home or end in a dot and the home, so cdn.home.org passes and
    // evilhome.org fails. Plain http passes only under an http base, where a slash must follow the
    // base: port 80801 does not match 8080.
    const Row rows[] = {
        {"https://home.org/a.png", "https://home.org", true},
        {"https://home.org:8443/a.png", "https://home.org", true},
        {"https://cdn.home.org/a", "https://home.org", true},
        {"https://HOME.org/a", "https://home.org", true},
        {"https://evilhome.org/a", "https://home.org", false},
        {"https://evil.example#.home.org/a.png", "https://home.org", false},
        {"https://evil.example?.home.org/a.png", "https://home.org", false},
        {"https://home.org@evil.example/", "https://home.org", false},
        {"https://evil.example/home.org", "https://home.org", false},
        {"http://home.org/a", "https://home.org", false},
        {"http://home.org/a", "http://home.org", true},
        {"http://127.0.0.1:8080/pic/a", "http://127.0.0.1:8080", true},
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080", false},
        {"http://127.0.0.1:80801/a", "http://127.0.0.1:8080", false},
        {"https://home.org.evil.example/a", "https://home.org", false},
        {"not a url", "https://home.org", false},
        {"", "https://home.org", false},
    };
    for (const auto& r : rows) EXPECT_EQ(home_picture_url(r.url, r.base, "home.org"), r.accept) << r.url;
    // A home that is no host name is never trusted, not even under its own base.
    EXPECT_FALSE(home_picture_url("https://a#b.org/x", "https://a#b.org", "a#b.org"));
}

}  // namespace
}  // namespace wexa_client::net
