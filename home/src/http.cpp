/*
 * Turns raw request targets into decoded segments, parameters and query values, and builds JSON
 * answers. A path is cut at its slashes and then decoded piece by piece, after which match
 * compares it with a pattern's segments. Malformed input comes back as nullopt, leaving the answer
 * to the caller.
 */
#include "home/src/http.hpp"

#include "wexa-base/src/ascii.hpp"

#include <nlohmann/json.hpp>

namespace wexa_home::http {
namespace {

using wexa_base::ascii::hex_value;

std::optional<std::string> percent_decode(std::string_view s, bool plus_is_space) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%') {
            // Both hex digits must be present: "%4" at the end is refused, while "%41" gives "A".
            if (i + 2 >= s.size()) return std::nullopt;
            int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else if (plus_is_space && s[i] == '+') {
            out.push_back(' ');
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

}  // namespace

std::optional<std::uint64_t> parse_decimal(std::string_view s) {
    // Twenty digits is the length of the largest 64-bit value; a lone "0" passes, "007" does not.
    if (s.empty() || s.size() > 20 || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        // Checked before multiplying, as unsigned arithmetic would wrap silently: after
        // 1844674407370955161 a last digit of 5 still fits and 6 is refused.
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

Reply json_reply(int status, std::string body) {
    return Reply{status, std::move(body), "application/json", false};
}

Reply error(int status, std::string_view message) {
    nlohmann::json j = {{"error", message}};
    // Invalid UTF-8 in the message is replaced, where the default handler would throw while an
    // error is being reported.
    return json_reply(status, j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string lower(std::string_view s) {
    return wexa_base::ascii::lower(s);
}

// Empty segments are kept: "/a//b" gives "a", "" and "b", and a trailing slash adds an empty last
// segment, so such a path has a different length for match.
std::vector<std::string> split_path(std::string_view p) {
    std::vector<std::string> out;
    if (!p.empty() && p[0] == '/') p.remove_prefix(1);
    while (true) {
        auto slash = p.find('/');
        out.emplace_back(p.substr(0, slash));
        if (slash == std::string_view::npos) break;
        p.remove_prefix(slash + 1);
    }
    return out;
}

std::optional<std::vector<std::string>> decode_segments(std::string_view raw) {
    if (raw.empty() || raw[0] != '/') return std::nullopt;
    std::vector<std::string> out;
    for (const auto& s : split_path(raw)) {
        // Decoding after the split keeps an escaped slash inside its segment: "/v1/a%2Fb" gives
        // "v1" and "a/b". A plus stays a plus in a path.
        auto d = percent_decode(s, false);
        if (!d) return std::nullopt;
        out.push_back(std::move(*d));
    }
    return out;
}

std::optional<std::map<std::string, std::string>> match(const std::vector<std::string>& pattern,
                                                        const std::vector<std::string>& segments) {
    if (pattern.size() != segments.size()) return std::nullopt;
    std::map<std::string, std::string> params;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const auto& p = pattern[i];
        if (p.size() > 2 && p.front() == '{' && p.back() == '}') {
            if (segments[i].empty()) return std::nullopt;
            params[p.substr(1, p.size() - 2)] = segments[i];
        } else if (p != segments[i]) {
            return std::nullopt;
        }
    }
    return params;
}

std::optional<std::map<std::string, std::string>> decode_query(std::string_view q) {
    std::map<std::string, std::string> out;
    while (!q.empty()) {
        auto amp = q.find('&');
        std::string_view pair = q.substr(0, amp);
        auto eq = pair.find('=');
        auto k = percent_decode(pair.substr(0, eq), true);
        auto v = percent_decode(eq == std::string_view::npos ? "" : pair.substr(eq + 1), true);
        if (!k || !v) return std::nullopt;
        // A repeated key keeps its last value; a key without "=" gets an empty one.
        out[*k] = *v;
        if (amp == std::string_view::npos) break;
        q.remove_prefix(amp + 1);
    }
    return out;
}

}  // namespace wexa_home::http
