/*
 * Encodes values for use in URLs and takes hosts and URLs apart. Both encoders run the same loop
 * and differ only in the set of bytes they keep. URLs are parsed by libcurl, the library that also
 * sends the requests, so a check on the parsed host sees the host a request would go to.
 */
#include <curl/curl.h>

#include <algorithm>
#include <memory>

#include "wexa-client/src/net/net.hpp"

namespace wexa_client::net {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

bool segment_char(unsigned char c) {
    static constexpr std::string_view kSubDelims = "!$&'()*+,;=";
    return unreserved(c) || kSubDelims.find(static_cast<char>(c)) != std::string_view::npos || c == ':' ||
           c == '@';
}

// Works byte by byte, so a multi-byte UTF-8 character becomes several escapes: C3 A9 gives
// "%C3%A9". A "%" is not kept by either set, so text that is already encoded gets encoded again.
template <class Keep>
std::string percent_encode(std::string_view value, Keep keep) {
    std::string out;
    out.reserve(value.size());
    for (char ch : value) {
        // Where char is signed, a byte from 0x80 up would be negative and index kHex out of range.
        auto c = static_cast<unsigned char>(ch);
        if (keep(c)) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0F]);
        }
    }
    return out;
}

}  // namespace

std::string path_segment(std::string_view value) {
    return percent_encode(value, segment_char);
}

std::string urlenc(std::string_view value) {
    return percent_encode(value, unreserved);
}

bool is_dns_host(std::string_view home) {
    // 253 and, below, 63 are the DNS limits for a name and a label.
    if (home.empty() || home.size() > 253) return false;
    std::size_t start = 0;
    while (true) {
        auto dot = home.find('.', start);
        auto label = home.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (char ch : label) {
            auto c = static_cast<unsigned char>(ch);
            bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
            if (!alnum && c != '-') return false;
        }
        if (dot == std::string_view::npos) return true;
        // After a trailing dot the next label is empty, so "a.example." is refused.
        start = dot + 1;
    }
}

std::optional<UrlParts> parse_url(std::string_view url) {
    struct Del {
        void operator()(CURLU* u) const { curl_url_cleanup(u); }
    };
    std::unique_ptr<CURLU, Del> u(curl_url());
    if (!u) return std::nullopt;
    std::string text(url);
    // The flag lets schemes libcurl can't fetch parse too, so callers must check the scheme
    // themselves.
    if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;
    auto part = [&](CURLUPart which, unsigned flags) -> std::optional<std::string> {
        char* s = nullptr;
        if (curl_url_get(u.get(), which, &s, flags) != CURLUE_OK) return std::nullopt;
        std::string out = s;
        curl_free(s);
        return out;
    };
    auto scheme = part(CURLUPART_SCHEME, 0);
    auto host = part(CURLUPART_HOST, 0);
    if (!scheme || !host) return std::nullopt;
    auto lower = [](std::string s) {
        std::transform(s.begin(), s.end(), s.begin(),
                       [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
        return s;
    };
    UrlParts p{lower(*scheme), lower(*host), 0};
    // The flag supplies the scheme's own port when the URL names none, 443 for https; where
    // libcurl knows none, the port stays 0.
    if (auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT)) {
        unsigned v = 0;
        // libcurl has already refused ports that are not digits or exceed 65535, so the narrowing
        // loses nothing.
        for (char c : *port) v = v * 10 + static_cast<unsigned>(c - '0');
        p.port = static_cast<std::uint16_t>(v);
    }
    return p;
}

}  // namespace wexa_client::net
