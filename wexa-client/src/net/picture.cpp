/*
 * Picks a picture URL out of an account answer and decides whether a URL may be fetched at
 * sign-in. The two functions share nothing: the first returns whatever text the answer holds, so
 * its result has to pass the second before a request is made.
 */
#include <array>

#include "wexa-base/src/json_value.hpp"
#include "wexa-client/src/net/net.hpp"

namespace wexa_client::net {

std::optional<std::string> avatar_url(const wexa_base::json::Value& avatar) {
    if (avatar.is_string()) return avatar.as_string();
    if (!avatar.is_object()) return std::nullopt;
    static constexpr std::array<std::string_view, 8> kSizes = {"origin",  "1024", "500x500", "400x400",
                                                               "200x200", "240",  "120x120", "50x50"};
    for (auto name : kSizes) {
        const auto* v = avatar.find(name);
        if (v && v->is_string() && !v->as_string().empty()) return v->as_string();
    }
    auto sorted = avatar.normalized();
    for (const auto& m : sorted.as_object()) {
        if (!m.value.is_string()) continue;
        const auto& s = m.value.as_string();
        if (s.size() >= 4 && s.starts_with("http")) return s;
    }
    return std::nullopt;
}

bool home_picture_url(std::string_view url, std::string_view home_base, std::string_view home) {
    // A home that is no host name could place a path, port or fragment inside its own base URL.
    if (!is_dns_host(home)) return false;
    if (url.size() > home_base.size() && url.starts_with(home_base) && url[home_base.size()] == '/')
        return true;
    auto parts = parse_url(url);
    if (!parts || parts->scheme != "https") return false;
    const std::string& host = parts->host;
    if (host == home) return true;
    // For the home "a.example", "img.a.example" passes and "bada.example" does not.
    return host.size() > home.size() && host.ends_with(home) && host[host.size() - home.size() - 1] == '.';
}

}  // namespace wexa_client::net
